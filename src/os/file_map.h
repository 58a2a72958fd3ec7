// Files as the resource store maps and locks them: C runtime descriptors,
// file mapping objects with views at the allocation granularity, and the
// exclusive byte-range lock on the first bytes of a package file.
//
// Windows: _open/_get_osfhandle, CreateFileMapping/MapViewOfFile, LockFileEx.
// Linux: open, mmap, open-file-description locks (F_OFD_SETLKW) so that two
// descriptors in one process exclude each other as two handles do on Windows.
// Paths are narrow bytes in the system code page (UTF-8 on Linux).
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// Views must start at a multiple of this (64 KiB on Windows, the page size
// on Linux).
uint32_t AllocationGranularity();

// The calling thread's last system error (GetLastError, errno).
uint32_t LastSystemError();

// Opens an existing file as a binary descriptor; -1 on failure.
int OpenFileDescriptor(const char* path, bool writable);
// Creates a new file (failing when it exists), binary, read and write; -1 on failure.
int CreateFileDescriptor(const char* path);
void CloseFileDescriptor(int fd);
// Writes all bytes at the current position; false on a short write.
bool WriteFileDescriptor(int fd, const void* data, size_t size);
bool SeekFileDescriptor(int fd, uint64_t offset);
// The length of an open file; false when the system cannot tell.
bool FileDescriptorLength(int fd, uint64_t* length);
// Lengthens an open file to `size` bytes that read as zeros, with the disk
// space reserved but not written (posix_fallocate; SetEndOfFile on Windows).
// False when the system could not reserve it.
bool ReserveFileLength(int fd, uint64_t size);
bool FileExists(const char* path);
bool RemoveFile(const char* path);

// A file mapping object over an open descriptor (the descriptor stays the
// caller's). On Linux there is no object: the descriptor is mapped directly.
struct MappingObject {
  void* handle = nullptr;
  int fd = -1;
  bool writable = false;
};
bool CreateMappingObject(int fd, uint64_t size, bool writable, MappingObject* out);
void CloseMappingObject(MappingObject* mapping);

// Maps `length` bytes from `offset` (a multiple of the granularity); null on
// failure with the system error left for LastSystemError.
void* MapFileView(const MappingObject& mapping, uint64_t offset, size_t length, bool read, bool write);
void UnmapFileView(void* base, size_t length);
bool FlushFileView(void* base, size_t length);

// Exclusive lock on bytes 0 to 3, waiting until it is granted.
bool LockFileHead(int fd);
bool UnlockFileHead(int fd);

}  // namespace os
