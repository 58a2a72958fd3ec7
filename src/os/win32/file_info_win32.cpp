/*
 * Sets and reads file attributes and times, creates and moves directory entries, and flushes files
 * to disk. Times are FILETIME values carried in one 64-bit integer, and failures come back as
 * false.
 */
#include <windows.h>

#include "os/file_info.h"
#include "os/win32/unique_handle.h"

namespace os {

bool SetFileAttributesAndTime(const char* path, uint32_t attributes, uint64_t file_time) {
  // FILE_WRITE_ATTRIBUTES is granted on read-only files too.
  UniqueFileHandle h(CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  FILETIME t;
  // The time is split into halves: 0x0000000500000007 gives low 7 and high 5.
  t.dwLowDateTime = static_cast<DWORD>(file_time);
  t.dwHighDateTime = static_cast<DWORD>(file_time >> 32);
  // Creation, access and write time all get the same value. If this fails, the attributes are left
  // as they were.
  bool ok = SetFileTime(h.get(), &t, &t, &t) != 0;
  h.reset();
  return ok && SetFileAttributesA(path, attributes) != 0;
}

bool GetFileAttributesAndWriteTime(const char* path, uint32_t* attributes, uint64_t* write_time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  *attributes = data.dwFileAttributes;
  *write_time = uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
  return true;
}

bool CreateDirectoryAt(const char* path) {
  // A file of the same name gives the same error code as an existing directory, so the second
  // check tells them apart.
  return CreateDirectoryA(path, nullptr) != 0 || (GetLastError() == ERROR_ALREADY_EXISTS && IsDirectory(path));
}

bool IsDirectory(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MoveFileTo(const char* from, const char* to) { return MoveFileA(from, to) != 0; }

bool SyncFile(const char* path) {
  // FlushFileBuffers requires a handle with write access, though nothing is written here.
  UniqueFileHandle h(CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  return h && FlushFileBuffers(h.get()) != 0;
}

// Does nothing on Windows and reports success.
bool SyncDirectory(const char*) { return true; }

}  // namespace os
