#include <windows.h>

#include <string>

#include "os/directory.h"

namespace os {

bool MakeDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

bool IsDirectory(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ListDirectory(const char* path, const std::function<void(const char*, bool)>& visit) {
  std::string pattern(path);
  if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::string name(data.cFileName);
    if (name == "." || name == "..") continue;
    visit(name.c_str(), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return true;
}

bool RenameFile(const char* from, const char* to) { return MoveFileA(from, to) != 0; }

bool SetFileAttributesAt(const char* path, uint32_t attributes) {
  return SetFileAttributesA(path, attributes) != 0;
}

bool GetFileAttributesAt(const char* path, uint32_t* attributes) {
  DWORD a = GetFileAttributesA(path);
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  *attributes = a;
  return true;
}

bool SetFileTimesAt(const char* path, uint64_t file_time) {
  // Writing attributes only: a read-only file still takes its times.
  HANDLE file = CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(file_time);
  t.dwHighDateTime = static_cast<DWORD>(file_time >> 32);
  BOOL ok = SetFileTime(file, &t, &t, &t);
  CloseHandle(file);
  return ok != 0;
}

bool GetFileWriteTime(const char* path, uint64_t* file_time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  *file_time = uint64_t(data.ftLastWriteTime.dwLowDateTime) | uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32;
  return true;
}

}  // namespace os
