/*
 * Wraps descriptors, shared memory mappings and a lock on a file's first bytes. A caller opens or
 * creates a descriptor, may reserve its length, records it in a MappingObject and maps views from
 * that. The mapping object only borrows the descriptor, which the caller must keep open while it
 * maps views and close itself. Failures mostly leave their reason in errno, which LastSystemError
 * returns, so it has to be read before another call changes it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_map.h"

namespace os {

uint32_t AllocationGranularity() {
  // mmap accepts only offsets that are multiples of the page size; callers align to this value.
  static const uint32_t granularity = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return granularity;
}

uint32_t LastSystemError() { return static_cast<uint32_t>(errno); }

int OpenFileDescriptor(const char* path, bool writable) {
  int fd;
  do fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int CreateFileDescriptor(const char* path) {
  int fd;
  // O_EXCL makes the call fail when the path exists, so an existing file is never opened or
  // truncated here.
  do fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void CloseFileDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

bool WriteFileDescriptor(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // write() may take fewer bytes than asked, so the loop advances by what was accepted. On failure
  // the earlier part is already in the file.
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero counts as failure too, since retrying it could loop forever.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SeekFileDescriptor(int fd, uint64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool FileDescriptorLength(int fd, uint64_t* length) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *length = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ReserveFileLength(int fd, uint64_t size) {
  // A larger value would turn negative as off_t.
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  int result;
  // posix_fallocate returns its error code rather than setting errno, so the retry tests the
  // result. It allocates the blocks, so later writes in the range do not fail for lack of space,
  // and it never shrinks a longer file.
  do result = posix_fallocate(fd, 0, static_cast<off_t>(size));
  while (result == EINTR);
  return result == 0;
}

bool FileExists(const char* path) { return access(path, F_OK) == 0; }

bool RemoveFile(const char* path) { return unlink(path) == 0; }

bool CreateMappingObject(int fd, uint64_t size, bool writable, MappingObject* out) {
  if (fd < 0 || size == 0) {
    // Set by hand, because no system call has failed here and LastSystemError would give a stale
    // code.
    errno = EINVAL;
    return false;
  }
  out->handle = nullptr;
  out->fd = fd;
  out->writable = writable;
  return true;
}

// Forgets the descriptor without closing it; views already mapped stay valid until they are
// unmapped.
void CloseMappingObject(MappingObject* mapping) { mapping->fd = -1; }

void* MapFileView(const MappingObject& mapping, uint64_t offset, size_t length, bool read, bool write) {
  int protection = PROT_NONE;
  if (read) protection |= PROT_READ;
  if (write) protection |= PROT_WRITE;
  // MAP_SHARED carries writes through to the file and to other mappings of it. Write access needs
  // a descriptor opened for writing.
  void* p = mmap(nullptr, length, protection, MAP_SHARED, mapping.fd, static_cast<off_t>(offset));
  // mmap reports failure as MAP_FAILED, which is not null.
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapFileView(void* base, size_t length) {
  if (base != nullptr) munmap(base, length);
}

// MS_SYNC returns only after the pages are written; base must lie on a page boundary.
bool FlushFileView(void* base, size_t length) { return msync(base, length, MS_SYNC) == 0; }

namespace {
bool SetHeadLock(int fd, short type) {
  struct flock region = {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 4;
  region.l_pid = 0;  // required for open-file-description locks
  int rc;
  // The W form waits until a conflicting lock is gone. These locks belong to the open file
  // description, so two separate opens conflict even within one process, and closing an unrelated
  // descriptor does not drop the lock.
  do rc = fcntl(fd, F_OFD_SETLKW, &region);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}
}  // namespace

// A descriptor opened read-only cannot hold a write lock; its shared lock
// still excludes every writer, which is what a load needs.
bool LockFileHead(int fd) {
  int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return false;
  // Only the access mode bits are compared, as F_GETFL returns other status flags with them.
  return SetHeadLock(fd, (mode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK);
}
bool UnlockFileHead(int fd) { return SetHeadLock(fd, F_UNLCK); }

}  // namespace os
