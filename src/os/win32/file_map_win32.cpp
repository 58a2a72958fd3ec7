/*
 * Wraps C runtime file descriptors and Win32 file mappings. A descriptor is opened or created,
 * given its length, and passed to CreateMappingObject, whose object then yields views through
 * MapFileView. Where Win32 needs a HANDLE, it is borrowed from the descriptor, which stays its
 * owner, so these functions do not close it. Failures return false, null or a negative descriptor.
 */
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include "os/file_map.h"

namespace os {

uint32_t AllocationGranularity() {
  // Queried once, on the first call; the initialization of a local static is thread-safe.
  static const uint32_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<uint32_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

uint32_t LastSystemError() { return GetLastError(); }

int OpenFileDescriptor(const char* path, bool writable) {
  // Binary mode stops the runtime from translating line ends, and _O_NOINHERIT keeps child
  // processes from inheriting the descriptor.
  return _open(path, (writable ? _O_RDWR : _O_RDONLY) | _O_BINARY | _O_NOINHERIT);
}

int CreateFileDescriptor(const char* path) {
  // _O_EXCL makes the call fail if the path exists, so an existing file is not opened or
  // truncated.
  return _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

void CloseFileDescriptor(int fd) {
  if (fd >= 0) _close(fd);
}

bool WriteFileDescriptor(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // _write takes an unsigned count but returns an int, so pieces are capped at 256 MiB: 600 MiB
    // goes out as 256, 256 and 88.
    unsigned piece = size > 0x10000000 ? 0x10000000u : static_cast<unsigned>(size);
    int n = _write(fd, p, piece);
    if (n <= 0) return false;
    // A short write is not an error; the loop goes on from where it stopped.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SeekFileDescriptor(int fd, uint64_t offset) {
  return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) == static_cast<__int64>(offset);
}

bool FileDescriptorLength(int fd, uint64_t* length) {
  LARGE_INTEGER size;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) return false;
  *length = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool ReserveFileLength(int fd, uint64_t size) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || size > static_cast<uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  LARGE_INTEGER start;
  start.QuadPart = 0;
  // A file that is not sparse gets its clusters with its length; what was
  // never written reads as zeros.
  return SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h) &&
         SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
}

bool FileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool RemoveFile(const char* path) { return DeleteFileA(path) != 0; }

// Fills out only on success. The descriptor is stored as a plain number, and closing the mapping
// object does not close it.
bool CreateMappingObject(int fd, uint64_t size, bool writable, MappingObject* out) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) return false;
  // The size is passed in halves: 0x180000000 becomes high 1 and low 0x80000000. A size of 0 means
  // the current length of the file.
  HANDLE h = CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (h == nullptr) return false;
  out->handle = h;
  out->fd = fd;
  out->writable = writable;
  return true;
}

void CloseMappingObject(MappingObject* mapping) {
  if (mapping->handle != nullptr) CloseHandle(static_cast<HANDLE>(mapping->handle));
  // Clearing the handle makes a second close harmless.
  mapping->handle = nullptr;
  mapping->fd = -1;
}

// The offset must be a multiple of AllocationGranularity(), or Windows refuses the view. A length
// of 0 maps up to the end of the mapping.
void* MapFileView(const MappingObject& mapping, uint64_t offset, size_t length, bool read, bool write) {
  DWORD access = 0;
  if (write)
    access = FILE_MAP_WRITE;  // read and write; Windows has no write-only view
  else if (read)
    access = FILE_MAP_READ;
  if (access == 0) {
    // With neither access asked for, no system call is made, so the error is set by hand for
    // LastSystemError().
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return MapViewOfFile(static_cast<HANDLE>(mapping.handle), access, static_cast<DWORD>(offset >> 32),
                       static_cast<DWORD>(offset), length);
}

// Windows releases the whole view from its base address, so the length is not needed.
void UnmapFileView(void* base, size_t) {
  if (base != nullptr) UnmapViewOfFile(base);
}

bool FlushFileView(void* base, size_t length) { return FlushViewOfFile(base, length) != 0; }

// Takes an exclusive lock on the first 4 bytes. Without LOCKFILE_FAIL_IMMEDIATELY the call waits
// while another handle holds them.
bool LockFileHead(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED overlapped = {};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &overlapped) != 0;
}

bool UnlockFileHead(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED overlapped = {};
  // The range must match the one locked in LockFileHead: 4 bytes from offset 0.
  return UnlockFileEx(h, 0, 4, 0, &overlapped) != 0;
}

}  // namespace os
