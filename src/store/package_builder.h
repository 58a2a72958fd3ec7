// Making packages from files: the record of one file (codec, scrambling,
// loose-file prefix) and a whole package file written from a list of them.
// The publisher's tool and the tests build packages only through here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/store_context.h"
#include "store/package_format.h"

namespace FileSystem {

// A file that is to be written out of the package to disk.
struct LooseFileInfo {
  std::string_view path;  // relative to the store's root, at most 255 bytes
  uint32_t attributes = 0;
  uint64_t file_time = 0;
};

struct BuiltRecord {
  PackageEntry entry;
  unsigned char* data = nullptr;  // the stored bytes, from the context's allocator
};

// The record and stored bytes of `content`: compressed with `codec` when that
// shrinks it (otherwise stored plain), behind a loose-file prefix when `loose`
// is given, scrambled when asked. A `conversion` kind other than 0 asks the
// receiving store to convert the content before storing it (the high 4 bits of
// the flags); such a record names `codec` as the codec to keep the converted
// content in even where the delivered bytes did not shrink with it. False for
// a path longer than 255 bytes or when memory runs out.
bool BuildRecord(const StoreContext& context, uint64_t file_id, const void* content, uint32_t length, uint16_t version,
                 uint8_t codec, bool scramble, const LooseFileInfo* loose, BuiltRecord* out, uint8_t conversion = 0);

// Size of a package holding exactly these records, appended in order.
uint64_t PackageSizeFor(const std::vector<BuiltRecord>& records);

// Writes a new package file at `path` (which must not exist) holding the
// records in order. False when it cannot be created or written.
bool WritePackage(const StoreContext& context, const char* path, const std::vector<BuiltRecord>& records);

}  // namespace FileSystem
