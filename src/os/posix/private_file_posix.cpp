/*
 * Creates a file that only its owner may access, and reads such a file back whole. Creation runs
 * in a fixed order: exclusive open, mode, content, fsync, close; the first step to fail sets the
 * error text and the later ones are skipped or stay silent. Error texts are built from errno, so
 * each is made directly after the failing call and before any cleanup.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/private_file.h"

namespace os {

namespace {
std::string Reason(const char* path, const char* what) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}
}  // namespace

bool CreatePrivateFile(const char* path, const void* data, size_t size, std::string* error) {
  int fd;
  // With O_EXCL an existing name is refused, which is also what makes the unlink at the end right:
  // it can only concern a file created by this call.
  do fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno == EEXIST ? std::string(path) + " already exists (a file or a link): it is never overwritten"
                             : Reason(path, "cannot create");
    return false;
  }
  bool ok = true;
  // A umask cannot widen 0600, but a file made on a share may come out
  // otherwise: the mode is set on the descriptor before any byte goes in.
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    *error = Reason(path, "cannot restrict");
    ok = false;
  }
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  // Not entered when the mode could not be set, so no content is written under unknown
  // permissions.
  while (ok && left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = Reason(path, "cannot write");
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // write() may only have reached the cache; fsync brings out disk errors while the file can still
  // be reported as failed.
  if (ok && fsync(fd) != 0) {
    *error = Reason(path, "cannot write");
    ok = false;
  }
  // The descriptor is closed in every case, but its error is reported only if nothing failed
  // earlier, so the first reason is kept.
  if (close(fd) != 0 && ok) {
    *error = Reason(path, "cannot write");
    ok = false;
  }
  if (!ok) unlink(path);
  return ok;
}

bool ReadPrivateFile(const char* path, std::string* out, bool* others_may_read, std::string* error) {
  int fd;
  do fd = open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = Reason(path, "cannot open");
    return false;
  }
  struct stat info;
  // Asking the open descriptor, not the path, ensures that the mode belongs to the very file being
  // read.
  if (fstat(fd, &info) != 0) {
    *error = Reason(path, "cannot examine");
    close(fd);
    return false;
  }
  *others_may_read = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  // The flag above is information only and does not stop the read. If a later read fails, out
  // keeps the part read so far.
  out->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Reason(path, "cannot read");
      close(fd);
      return false;
    }
    // Zero bytes mark the end of the file; an empty file thus succeeds with an empty string.
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace os
