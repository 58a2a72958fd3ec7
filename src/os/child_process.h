// Starting another program and waiting for it or ending it (used where two
// processes must work on the same files at once).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

struct ChildProcess {
  intptr_t handle = 0;  // process handle on Windows, pid on Linux
};

// argv[0] is the program's path; arguments are narrow system code page text.
bool StartChildProcess(const std::vector<std::string>& argv, ChildProcess* out);
// Waits for the end; the exit code, or -1 when it cannot be had (killed).
int WaitChildProcess(ChildProcess* child);
// Ends the process at once (as a crash would) and reaps it.
void KillChildProcess(ChildProcess* child);

}  // namespace os
