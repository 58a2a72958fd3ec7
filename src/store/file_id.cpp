/*
 * Folds a path into its 64-bit id in one pass over the normalised bytes, so spellings differing in
 * ASCII case or slash direction share an id.
 */
#include "store/file_id.h"

namespace FileSystem {

uint64_t ComputeFileId(std::string_view path) {
  uint32_t low = 0x4E67C6A7u;
  uint32_t high = 0;
  for (char raw : path) {
    // Bytes 0x80-0xFF count as negative numbers.
    uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(NormalizePathByte(raw))));
    low ^= (low << 5) + c + (low >> 2);
    high = high * 65599u + c;
  }
  return (uint64_t(high) << 32) | low;
}

}  // namespace FileSystem
