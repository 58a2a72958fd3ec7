// vpak sync: runs the update engine in a store directory, as a client would.
#pragma once

// argv holds the arguments after "sync"; returns the exit code.
int SyncCommand(int argc, char** argv);
