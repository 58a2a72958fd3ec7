// A helper program run through /bin/sh for as long as its owner wants it:
// the shell keeps the program in the background and ends it once a stop file
// appears (or after ten minutes at most). Used to start local peers such as a
// SOCKS5 proxy. On Windows /bin/sh is reached only under Wine, which starts
// Unix programs by their Z: path but hands them no pipes, hence the file.
#pragma once

#include <string>

#include "os/child_process.h"

namespace os {

class ShellJob {
 public:
  ShellJob() = default;
  ShellJob(const ShellJob&) = delete;
  ShellJob& operator=(const ShellJob&) = delete;
  ~ShellJob() { Stop(); }

  // Runs `command` (a Unix command line) in the background of a shell.
  bool Start(const std::string& command);
  // Creates the stop file and waits for the shell (under Wine the wait
  // returns at once: a Unix process cannot be waited for).
  void Stop();

 private:
  ChildProcess shell_;
  std::string stopFile_;  // Unix path
};

}  // namespace os
