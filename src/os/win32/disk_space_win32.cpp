#include <windows.h>

#include <cstdint>

#include <string>
#include "os/disk_space.h"

namespace os {

bool SystemFreeDiskSpace(const char* path, uint64_t* free_bytes) {
  // The store's paths are in the ANSI code page, as every other file call
  // here takes them; the wide call is what knows volumes past 2 TiB on
  // every system the loader runs on.
  const char* directory = *path != '\0' ? path : ".";
  const int length = MultiByteToWideChar(CP_ACP, 0, directory, -1, nullptr, 0);
  if (length <= 0) return false;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, directory, -1, &wide[0], length) != length) return false;
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) return false;
  *free_bytes = available.QuadPart;
  return true;
}

}  // namespace os
