// How long StartProgram blocks its caller when the program cannot start: the
// CreateProcess attempts 100 ms apart, then the shell. Windows only; run it
// under Wine with scripts/wine-run.
//
//   start_program_bench [ATTEMPTS]     default 100, the loader's own setting
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "user/user_environment_win32.h"

int main(int argc, char** argv) {
  int attempts = argc > 1 ? std::atoi(argv[1]) : 100;
  WindowsUserEnvironment env(attempts);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring missing = std::wstring(temp) + L"no_such_loader.exe";

  auto start = std::chrono::steady_clock::now();
  bool started = env.StartProgram(missing, L"/relogin;", temp);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("StartProgram of a missing program, %d attempts: %s after %.2f s\n", attempts,
              started ? "started (unexpected)" : "gave up", seconds);
  return started ? 1 : 0;
}
