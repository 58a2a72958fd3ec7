/*
 * Maps file attributes and 100-nanosecond file times since 1601 onto POSIX modes and timespecs,
 * and handles directories, moves and flushing to disk. The read-only attribute is the one
 * attribute translated, and it is carried by the write permission bits. Reading and writing times
 * go through a pair of conversions that undo each other down to 100 ns.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "os/file_info.h"

namespace os {

namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600ll;

timespec ToTimespec(uint64_t file_time) {
  timespec t;
  int64_t units = static_cast<int64_t>(file_time) - kEpochDifference * 10000000ll;
  int64_t seconds = units / 10000000ll;
  int64_t rest = units % 10000000ll;
  // Division truncates toward zero, but tv_nsec must not be negative. One unit before 1970 gives
  // seconds 0 and rest -1, corrected to seconds -1 and rest 9999999, thus 999999900 ns.
  if (rest < 0) {
    rest += 10000000ll;
    seconds -= 1;
  }
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 100);
  return t;
}

uint64_t ToFileTime(const timespec& t) {
  return static_cast<uint64_t>((static_cast<int64_t>(t.tv_sec) + kEpochDifference) * 10000000ll + t.tv_nsec / 100);
}
}  // namespace

bool SetFileAttributesAndTime(const char* path, uint32_t attributes, uint64_t file_time) {
  timespec times[2] = {ToTimespec(file_time), ToTimespec(file_time)};
  if (utimensat(AT_FDCWD, path, times, 0) != 0) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // Starts from the present permissions: read-only turns 0666 into 0444, while clearing it gives
  // only the owner write access back, so 0444 becomes 0644. A failure here leaves the new times in
  // place.
  mode_t mode = st.st_mode & 07777;
  if (attributes & kFileAttributeReadOnly)
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  else
    mode |= S_IWUSR;
  return chmod(path, mode) == 0;
}

bool GetFileAttributesAndWriteTime(const char* path, uint32_t* attributes, uint64_t* write_time) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *attributes = (st.st_mode & S_IWUSR) ? kFileAttributeNormal : kFileAttributeReadOnly;
  *write_time = ToFileTime(st.st_mtim);
  return true;
}

// An existing directory counts as success, an existing file of that name does not. Parents are not
// created.
bool CreateDirectoryAt(const char* path) { return mkdir(path, 0777) == 0 || (errno == EEXIST && IsDirectory(path)); }

bool IsDirectory(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one; a missing path gives
  // false.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool MoveFileTo(const char* from, const char* to) {
  // rename() would silently replace an existing file, so a taken target name is refused first.
  if (access(to, F_OK) == 0) return false;
  return rename(from, to) == 0;
}

namespace {
bool SyncPath(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}
}  // namespace

bool SyncFile(const char* path) { return SyncPath(path, O_RDONLY); }
// Flushing a file does not guarantee that its directory entry is on disk; after a create or rename
// the directory needs its own sync. O_DIRECTORY makes the open fail for anything else.
bool SyncDirectory(const char* path) { return SyncPath(path, O_RDONLY | O_DIRECTORY); }

}  // namespace os
