/*
 * Creates a file that must not exist yet and reads one back whole, with failures described in an
 * error string. Creation writes the data, commits it to disk and closes the file, and a failure in
 * any of these steps removes it, so no partial file is meant to remain.
 */
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "os/private_file.h"

namespace os {

namespace {
// Reads errno, so it has to run before another runtime call can change it.
std::string Reason(const char* path, const char* what) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}
}  // namespace

bool CreatePrivateFile(const char* path, const void* data, size_t size, std::string* error) {
  const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    *error = errno == EEXIST ? std::string(path) + " already exists (a file or a link): it is never overwritten"
                             : Reason(path, "cannot create");
    return false;
  }
  bool ok = true;
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const unsigned piece = left > 0x10000000 ? 0x10000000u : static_cast<unsigned>(left);
    const int n = _write(fd, p, piece);
    if (n <= 0) {
      *error = Reason(path, "cannot write");
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // _commit forces the data to disk, so an error that buffering had hidden shows up before success
  // is reported.
  if (ok && _commit(fd) != 0) {
    *error = Reason(path, "cannot write");
    ok = false;
  }
  // The first error is kept: a failing close is reported only if all went well before.
  if (_close(fd) != 0 && ok) {
    *error = Reason(path, "cannot write");
    ok = false;
  }
  // The removal comes after the close because Windows does not delete a file the runtime still
  // holds open.
  if (!ok) _unlink(path);
  return ok;
}

bool ReadPrivateFile(const char* path, std::string* out, bool* others_may_read, std::string* error) {
  *others_may_read = false;
  const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    *error = Reason(path, "cannot open");
    return false;
  }
  // The old content survives a failed open, but a failed read leaves the bytes read so far.
  out->clear();
  char buffer[4096];
  for (;;) {
    const int n = _read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      *error = Reason(path, "cannot read");
      _close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  _close(fd);
  return true;
}

}  // namespace os
