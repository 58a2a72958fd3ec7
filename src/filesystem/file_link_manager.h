// The file link table: files whose content is that of another file id, read
// from the version file in the packages.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "store/file_interfaces.h"

namespace FileSystem {

class FileLinkManager {
 public:
  void Clear();
  // Reads, little-endian: a count of targets; per target its id, 6 skipped
  // bytes and a count of linked files; per linked file its id and 6 skipped
  // bytes. A short read or a file linked twice fails and leaves the table empty.
  bool Load(IReadFile* file);
  // The linked target of `id`, or `id` itself.
  uint64_t Resolve(uint64_t id);
  size_t size();

 private:
  std::mutex lock_;  // guards links_
  std::map<uint64_t, uint64_t> links_;
};

}  // namespace FileSystem
