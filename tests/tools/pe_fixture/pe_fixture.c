/* A Windows program with the loader's resource layout (pe_fixture.rc). Run
   under Wine it prints what Windows finds in it: the size of its
   configuration package and its file version, as the loader reads them. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
  HRSRC config = FindResourceA(NULL, MAKEINTRESOURCEA(133), "CONFIG");
  if (config == NULL) return 1;
  printf("CONFIG 133: %lu bytes\n", (unsigned long)SizeofResource(NULL, config));
  char path[MAX_PATH];
  GetModuleFileNameA(NULL, path, MAX_PATH);
  DWORD ignored = 0, size = GetFileVersionInfoSizeA(path, &ignored);
  void* info = size != 0 ? malloc(size) : NULL;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (info == NULL || !GetFileVersionInfoA(path, 0, size, info) ||
      !VerQueryValueA(info, "\\", (void**)&fixed, &length)) {
    return 2;
  }
  printf("file version %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
         (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS));
  return 0;
}
