// What the store sets on files it writes out of packages: Windows file
// attributes and times, directories, moving files aside.
//
// Times are FILETIME units: 100 ns since 1601-01-01 UTC. On Linux only the
// read-only attribute (0x01) has a meaning (the write permission bits), and
// the creation time cannot be set.
#pragma once

#include <cstdint>

namespace os {

constexpr uint32_t kFileAttributeReadOnly = 0x01;
constexpr uint32_t kFileAttributeNormal = 0x80;

// Sets creation, access and write time, then the attributes (in that order,
// so that a read-only attribute cannot keep the times from being set).
bool SetFileAttributesAndTime(const char* path, uint32_t attributes, uint64_t file_time);
bool GetFileAttributesAndWriteTime(const char* path, uint32_t* attributes, uint64_t* write_time);

// True when the directory exists afterwards.
bool CreateDirectoryAt(const char* path);
bool IsDirectory(const char* path);
// Renames a file (failing when the target exists).
bool MoveFileTo(const char* from, const char* to);

// Writes what the system holds of a file's content to the disk (fsync,
// FlushFileBuffers), so that a rename that follows never exposes a file whose
// bytes a crash could still lose.
bool SyncFile(const char* path);
// Makes the directory's entries (a rename into it) durable. Windows keeps
// them in the file system's journal: nothing to do there.
bool SyncDirectory(const char* path);

}  // namespace os
