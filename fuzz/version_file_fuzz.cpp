// Downloaded version files: whatever reads must write again and read back to
// the same bytes.
#include <cstdlib>

#include "update/version_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VersionFile::Contents contents;
  if (!VersionFile::Read(data, size, contents)) return 0;
  std::vector<uint8_t> written;
  if (!VersionFile::Write(contents, written)) std::abort();
  VersionFile::Contents back;
  std::vector<uint8_t> rewritten;
  if (!VersionFile::Read(written.data(), written.size(), back) || !VersionFile::Write(back, rewritten) ||
      rewritten != written) {
    std::abort();
  }
  return 0;
}
