#include "os/shell_job.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace os {

namespace {

// The Unix path as this program names it: under Wine the Unix root is Z:.
std::string LocalPath(const std::string& unixPath) {
#ifdef _WIN32
  std::string path = "Z:" + unixPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
#else
  return unixPath;
#endif
}

}  // namespace

bool ShellJob::Start(const std::string& command) {
  Stop();
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string stopFile = "/tmp/loader-shelljob-" + std::to_string(stamp) + "-" + std::to_string(counter++);
  std::remove(LocalPath(stopFile).c_str());
  // At most 6,000 polls of 0.1 s: a job whose owner died ends by itself.
  const std::string script = command + " & job=$!; n=0; while [ ! -e " + stopFile +
                             " ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n+1)); done; kill $job; wait $job; rm -f " +
                             stopFile;
  if (!StartChildProcess({LocalPath("/bin/sh"), "-c", script}, &shell_)) return false;
  stopFile_ = stopFile;
  return true;
}

void ShellJob::Stop() {
  if (stopFile_.empty()) return;
  if (std::FILE* f = std::fopen(LocalPath(stopFile_).c_str(), "w")) std::fclose(f);
  WaitChildProcess(&shell_);  // the shell removes the stop file itself
  stopFile_.clear();
}

}  // namespace os
