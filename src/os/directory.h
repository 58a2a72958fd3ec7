// Directories, renames, attributes and file times as the resource store
// needs them. Paths are narrow bytes in the system code page (UTF-8 on Linux).
//
// Windows: CreateDirectoryA, FindFirstFileA, MoveFileA, SetFileAttributesA,
// SetFileTime. Linux: mkdir, opendir, rename, chmod, utimensat; of the
// attributes only read-only (0x01) has a meaning there.
#pragma once

#include <cstdint>
#include <functional>

namespace os {

constexpr uint32_t kFileAttributeReadOnly = 0x01;
constexpr uint32_t kFileAttributeNormal = 0x80;

// Creates one directory; false when it could not be made (also when it exists).
bool MakeDirectory(const char* path);
bool IsDirectory(const char* path);

// Calls `visit` with each entry's name (without "." and "..") and whether it
// is a directory. False when the directory cannot be listed.
bool ListDirectory(const char* path, const std::function<void(const char* name, bool is_directory)>& visit);

// Renames a file; fails when the target exists.
bool RenameFile(const char* from, const char* to);

// Windows file attributes and FILETIME (100 ns units since 1601-01-01 UTC).
bool SetFileAttributesAt(const char* path, uint32_t attributes);
bool GetFileAttributesAt(const char* path, uint32_t* attributes);
// Sets creation (where the system keeps one), access and write time.
bool SetFileTimesAt(const char* path, uint64_t file_time);
bool GetFileWriteTime(const char* path, uint64_t* file_time);

}  // namespace os
