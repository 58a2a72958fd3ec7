/*
 * Lists a directory through a wildcard search and hands the visitor each name except "." and "..",
 * with a flag for subdirectories.
 */
#include <windows.h>

#include <string>

#include "os/directory.h"
#include "os/win32/unique_handle.h"

namespace os {

bool ListDirectory(const char* path, const std::function<void(const char*, bool)>& visit) {
  std::string pattern(path);
  // An empty path becomes the pattern "*", which searches the current directory.
  if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA data;
  UniqueFindHandle find(FindFirstFileA(pattern.c_str(), &data));
  // A search without matches counts as an empty directory, while other errors, such as a missing
  // path, return false.
  if (!find) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::string name(data.cFileName);
    if (name == "." || name == "..") continue;
    visit(name.c_str(), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileA(find.get(), &data));
  return true;
}

}  // namespace os
