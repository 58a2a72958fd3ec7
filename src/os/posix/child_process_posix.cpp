/*
 * Runs a program through fork and execv and later waits for it or kills it, with the pid in the
 * handle linking the calls and zero meaning that no child is left.
 */
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/child_process.h"

namespace os {

bool StartChildProcess(const std::vector<std::string>& argv, ChildProcess* out) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the wait reports 127.
    _exit(127);
  }
  out->handle = pid;
  return true;
}

int WaitChildProcess(ChildProcess* child) {
  if (child->handle == 0) return -1;
  int status = 0;
  pid_t rc;
  do rc = waitpid(static_cast<pid_t>(child->handle), &status, 0);
  while (rc < 0 && errno == EINTR);
  // Cleared even when the wait failed, so a pid the system may reuse is not signalled later.
  child->handle = 0;
  if (rc < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void KillChildProcess(ChildProcess* child) {
  if (child->handle == 0) return;
  kill(static_cast<pid_t>(child->handle), SIGKILL);
  WaitChildProcess(child);
}

}  // namespace os
