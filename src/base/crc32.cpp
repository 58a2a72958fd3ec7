#include "base/crc32.h"

#include <cstring>

namespace FileSystem {
namespace {

// Slice-by-eight: table[0] is the classic byte table, table[k] advances a
// byte that lies k positions further back in a 64-bit step.
struct Crc32Tables {
  uint32_t table[8][256];
  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = table[0][i];
      for (int k = 1; k < 8; ++k) {
        c = table[0][c & 0xFF] ^ (c >> 8);
        table[k][i] = c;
      }
    }
  }
};

// Little-endian word assembled byte by byte: the same on every host.
inline uint32_t LoadLittle32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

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
  while (length >= 8) {
    const uint32_t low = c ^ LoadLittle32(p);
    const uint32_t high = LoadLittle32(p + 4);
    c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][high & 0xFF] ^
        t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace FileSystem
