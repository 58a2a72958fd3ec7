#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/directory.h"

namespace os {

namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;
}  // namespace

bool MakeDirectory(const char* path) { return mkdir(path, 0777) == 0; }

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ListDirectory(const char* path, const std::function<void(const char*, bool)>& visit) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return false;
  std::string base(path);
  if (!base.empty() && base.back() != '/') base += '/';
  while (dirent* entry = readdir(dir)) {
    std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    visit(name.c_str(), IsDirectory((base + name).c_str()));
  }
  closedir(dir);
  return true;
}

bool RenameFile(const char* from, const char* to) {
  struct stat st;
  if (lstat(to, &st) == 0) return false;  // as MoveFile: never replace
  return rename(from, to) == 0;
}

bool SetFileAttributesAt(const char* path, uint32_t attributes) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  if (attributes & kFileAttributeReadOnly) mode &= ~mode_t(0222);
  else mode |= S_IWUSR;
  return chmod(path, mode) == 0;
}

bool GetFileAttributesAt(const char* path, uint32_t* attributes) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  uint32_t a = (st.st_mode & S_IWUSR) ? 0 : kFileAttributeReadOnly;
  if (S_ISDIR(st.st_mode)) a |= 0x10;
  *attributes = a == 0 ? kFileAttributeNormal : a;
  return true;
}

bool SetFileTimesAt(const char* path, uint64_t file_time) {
  int64_t seconds = static_cast<int64_t>(file_time / 10000000ull) - kEpochDifference;
  long nanoseconds = static_cast<long>(file_time % 10000000ull) * 100;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool GetFileWriteTime(const char* path, uint64_t* file_time) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec) + kEpochDifference;
  if (seconds < 0) seconds = 0;
  *file_time = static_cast<uint64_t>(seconds) * 10000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  return true;
}

}  // namespace os
