/*
 * Finds the path of the running executable, deletes a file by wide path and tells whether standard
 * output is a console.
 */
#include <windows.h>

#include "os/process.h"

namespace os {

std::wstring ExecutablePath() {
  wchar_t buf[1024];
  DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
  // A result that fills the buffer was truncated, so it is refused as empty.
  if (n == 0 || n >= 1024) return {};
  return std::wstring(buf, n);
}

bool DeleteFileAt(const std::wstring& path) { return DeleteFileW(path.c_str()) != 0; }

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for files and pipes, which makes it the test.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace os
