// URLs from configuration, redirects and update servers.
#include "store/download_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileSystem::DownloadUrl url;
  FileSystem::ParseDownloadUrl(std::string_view(reinterpret_cast<const char*>(data), size), &url);
  return 0;
}
