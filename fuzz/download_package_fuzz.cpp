// Received download packages: the first byte chooses how many entries the
// caller expects, the rest is the package.
#include "update/download_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t count = data[0] % 8;
  std::vector<FileSystem::PackageEntry> entries;
  DownloadPackage::Verify(data + 1, size - 1, static_cast<uint32_t>(size - 1), DownloadPackage::IndexSize(count),
                          &entries);
  return 0;
}
