// Listing a directory (Windows: FindFirstFileA with "dir\*"; Linux: opendir).
// Paths are narrow bytes in the system code page (UTF-8 on Linux). Creating
// directories, renaming, attributes and times are in os/file_info.h.
#pragma once

#include <functional>

#include "os/file_info.h"

namespace os {

// Calls `visit` with each entry's name (without "." and "..") and whether it
// is a directory. False when the directory cannot be listed.
bool ListDirectory(const char* path, const std::function<void(const char* name, bool is_directory)>& visit);

}  // namespace os
