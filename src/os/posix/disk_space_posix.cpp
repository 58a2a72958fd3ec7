/*
 * Reports the space an unprivileged user can still fill on the path's file system, taking an empty
 * path as the current directory.
 */
#include <sys/statvfs.h>

#include <cstdint>

#include "os/disk_space.h"

namespace os {

bool SystemFreeDiskSpace(const char* path, uint64_t* free_bytes) {
  struct statvfs s;
  if (statvfs(*path != '\0' ? path : ".", &s) != 0) return false;
  *free_bytes = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return true;
}

}  // namespace os
