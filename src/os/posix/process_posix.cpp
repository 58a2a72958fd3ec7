/*
 * Finds the running executable through the /proc link, deletes files given by wide paths, and
 * tells whether standard output is a terminal.
 */
#include "os/process.h"

#include <unistd.h>

#include <string>

#include "os/codepage.h"

namespace os {

std::wstring ExecutablePath() {
  char buf[1024];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  // readlink does not terminate its result; the size passed above leaves room for this byte.
  buf[n] = '\0';
  std::wstring out;
  MultiByteToWide(kCodePageUtf8, buf, out);
  return out;
}

bool DeleteFileAt(const std::wstring& path) {
  std::string narrow;
  if (!WideToMultiByte(kCodePageUtf8, path.c_str(), narrow)) return false;
  // An empty path converts successfully but unlink rejects it, so the result is false.
  return unlink(narrow.c_str()) == 0;
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace os
