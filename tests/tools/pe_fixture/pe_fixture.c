/* A Windows program with the loader's resource layout (pe_fixture.rc). */
int main(void) { return 0; }
