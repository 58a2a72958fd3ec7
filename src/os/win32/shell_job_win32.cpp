/*
 * Runs a Unix shell command in the background from a program under Wine and ends it through a stop
 * file. Start launches a shell that runs the command and polls for the file; Stop creates the file
 * and returns without waiting. A non-empty stopFile_ marks a job that Stop still has to end.
 */
#include <windows.h>

#include <atomic>

#include "os/shell_job.h"

namespace os {

std::string ShellJobScript(const std::string& command, const std::string& stopFile) {
  // The loop sleeps 0.1 seconds up to 6000 times, so the job is killed after roughly ten minutes
  // even if no stop file appears.
  return command + " & job=$!; n=0; while [ ! -e " + stopFile +
         " ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n+1)); done; kill $job; wait $job; rm -f " + stopFile;
}

static std::string WinePath(const std::string& unixPath) {
  // Wine maps drive Z: to the Unix root, so /tmp/x becomes Z:\tmp\x.
  std::string path = "Z:" + unixPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool ShellJob::Start(const std::string& command) {
  // An earlier job is told to stop first, since its file name is about to be replaced.
  Stop();
  static std::atomic<int> counter{0};
  stopFile_ = "/tmp/loader-shelljob-w" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount()) + "-" + std::to_string(counter++);
  // A leftover file of this name would end the new job at once.
  DeleteFileA(WinePath(stopFile_).c_str());
  std::string line = "Z:\\bin\\sh -c \"" + ShellJobScript(command, stopFile_) + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    stopFile_.clear();
    return false;
  }
  // Wine cannot wait for a Unix process; the stop file alone ends it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  process_ = 0;
  return true;
}

void ShellJob::Stop() {
  if (stopFile_.empty()) return;
  HANDLE f = CreateFileA(WinePath(stopFile_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  process_ = -1;
  stopFile_.clear();
}

}  // namespace os
