#include "base/crc32.h"

#include <cstring>

namespace FileSystem {
namespace {

// Slice-by-four: table[0] is the classic byte table, table[k] advances a byte
// that lies k positions further back in a 32-bit word.
struct Crc32Tables {
  uint32_t table[4][256];
  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = table[0][i];
      for (int k = 1; k < 4; ++k) {
        c = table[0][c & 0xFF] ^ (c >> 8);
        table[k][i] = c;
      }
    }
  }
};

const Crc32Tables& Tables() {
  static const Crc32Tables tables;
  return tables;
}

}  // namespace

uint32_t Crc32Update(uint32_t previous, const void* data, size_t length) {
  if (data == nullptr || length == 0) return previous;
  const auto& t = Tables().table;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~previous;
  while (length >= 4) {
    // Little-endian word assembled byte by byte: the same on every host.
    uint32_t word = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = t[3][word & 0xFF] ^ t[2][(word >> 8) & 0xFF] ^ t[1][(word >> 16) & 0xFF] ^ t[0][word >> 24];
    p += 4;
    length -= 4;
  }
  while (length-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace FileSystem
