// The store's CRC-32: reflected polynomial 0xEDB88320 with inversion on entry
// and exit (zlib's crc32), so a value can be continued over several pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FileSystem {

// Continues `previous` (0 to start) over `length` bytes; returns `previous`
// unchanged for an empty piece.
uint32_t Crc32Update(uint32_t previous, const void* data, size_t length);

// The content check of the store: 0 for a missing buffer or no bytes.
inline uint32_t Crc32(const void* data, size_t length) {
  if (data == nullptr || length == 0) return 0;
  return Crc32Update(0, data, length);
}

}  // namespace FileSystem
