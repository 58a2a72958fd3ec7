/*
 * Passes each directory entry except "." and ".." to a callback, in the order readdir yields them,
 * with a flag telling directories apart.
 */
#include <dirent.h>

#include <string>

#include "os/directory.h"

namespace os {

bool ListDirectory(const char* path, const std::function<void(const char*, bool)>& visit) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return false;
  std::string base(path);
  if (!base.empty() && base.back() != '/') base += '/';
  while (dirent* entry = readdir(dir)) {
    std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The entry name is relative to the listed directory, so the check needs the joined path; the
    // name pointer lasts only for this call.
    visit(name.c_str(), IsDirectory((base + name).c_str()));
  }
  closedir(dir);
  return true;
}

}  // namespace os
