/*
 * Runs a command in the background of a shell and ends it by creating a stop file that the shell
 * polls for. A non-empty stopFile_ marks a running job, so Stop does nothing without one and Start
 * first ends any earlier job.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "os/shell_job.h"

extern char** environ;

namespace os {

std::string ShellJobScript(const std::string& command, const std::string& stopFile) {
  // $! is the pid of the background command. 6000 polls of 0.1 s bound the job to about ten
  // minutes if no stop file appears.
  return command + " & job=$!; n=0; while [ ! -e " + stopFile +
         " ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n+1)); done; kill $job; wait $job; rm -f " + stopFile;
}

bool ShellJob::Start(const std::string& command) {
  Stop();
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates jobs within one.
  stopFile_ = "/tmp/loader-shelljob-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // A leftover file of this name would end the new job at its first poll.
  std::remove(stopFile_.c_str());
  const std::string script = ShellJobScript(command, stopFile_);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    // Without this, the next Stop would take the failed job for a running one.
    stopFile_.clear();
    return false;
  }
  process_ = pid;
  return true;
}

void ShellJob::Stop() {
  if (stopFile_.empty()) return;
  // The file must exist before the wait below, or the shell would go on polling until its limit.
  if (std::FILE* f = std::fopen(stopFile_.c_str(), "w")) std::fclose(f);
  if (process_ > 0) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(process_), &status, 0);
  }
  std::remove(stopFile_.c_str());
  process_ = -1;
  stopFile_.clear();
}

}  // namespace os
