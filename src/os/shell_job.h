// A helper program run through /bin/sh for as long as its owner wants it:
// the shell keeps the program in the background and ends it once a stop file
// appears (or after ten minutes at most). Used to start local peers such as a
// SOCKS5 proxy. On Windows /bin/sh is reached only under Wine, which starts
// Unix programs by their Z: path but hands them no pipes, hence the file.
#pragma once

#include <cstdint>
#include <string>

namespace os {

class ShellJob {
 public:
  ShellJob() = default;
  ShellJob(const ShellJob&) = delete;
  ShellJob& operator=(const ShellJob&) = delete;
  ~ShellJob() { Stop(); }

  // Runs `command` (a Unix command line) in the background of a shell.
  bool Start(const std::string& command);
  // Creates the stop file; waits for the shell where the platform can.
  void Stop();

 private:
  intptr_t process_ = -1;
  std::string stopFile_;  // Unix path
};

// The shell script around `command` that waits for `stopFile`.
std::string ShellJobScript(const std::string& command, const std::string& stopFile);

}  // namespace os
