/*
 * Starts a child process from an argument list, waits for its exit code and can end it early.
 * Starting joins the quoted arguments into one command line and keeps the process handle as an
 * integer in the caller's ChildProcess. Waiting closes that handle and sets it to 0, the mark for
 * no child, and killing ends in the same wait.
 */
#include <windows.h>

#include "os/child_process.h"
#include "os/win32/unique_handle.h"

namespace os {

namespace {
// Quotes one argument the way the C runtime's command-line parser reads it back.
void AppendQuoted(std::string& line, const std::string& arg) {
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are escapes only in front of a quote, so there the run is doubled plus one: a\"b
    // is written as "a\\\"b".
    if (c == '"')
      line.append(backslashes * 2 + 1, '\\');
    else
      line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}
}  // namespace

bool StartChildProcess(const std::vector<std::string>& argv, ChildProcess* out) {
  if (argv.empty()) return false;
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    AppendQuoted(line, argv[i]);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return false;
  UniqueHandle thread(info.hThread);
  out->handle = reinterpret_cast<intptr_t>(info.hProcess);
  return true;
}

int WaitChildProcess(ChildProcess* child) {
  if (child->handle == 0) return -1;
  UniqueHandle h(reinterpret_cast<HANDLE>(child->handle));
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(h.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(h.get(), &code))
    code = static_cast<DWORD>(-1);
  child->handle = 0;
  return static_cast<int>(code);
}

void KillChildProcess(ChildProcess* child) {
  if (child->handle == 0) return;
  TerminateProcess(reinterpret_cast<HANDLE>(child->handle), 9);
  WaitChildProcess(child);
}

}  // namespace os
