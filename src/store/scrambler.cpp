/*
 * Scrambles a buffer in place by XOR with a stream drawn from a fixed table, starting from a key
 * made of the file id and length. The stream never depends on the data, so a second call with the
 * same id and length restores it.
 */
#include "store/scrambler.h"

#include <cstring>

#include "base/crc32.h"

namespace FileSystem {
namespace {

// Filled by arithmetic alone, keeping the upper half of each 64-bit result, so every run gets the
// same table.
struct ScrambleTableHolder {
  uint32_t words[kScrambleTableSize];
  ScrambleTableHolder() {
    uint64_t state = 0x56504B5343524D42ull;  // fixed seed; never change
    for (uint32_t i = 0; i < kScrambleTableSize; ++i) {
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      words[i] = static_cast<uint32_t>(z >> 32);
    }
  }
};

void PutLe32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

const uint32_t* ScrambleTable() {
  // Built on the first call; C++ makes that initialization happen once even with several threads.
  static const ScrambleTableHolder holder;
  return holder.words;
}

uint32_t ScrambleKey(uint64_t file_id, uint32_t length) {
  unsigned char id_bytes[8];
  PutLe32(id_bytes, static_cast<uint32_t>(file_id));
  PutLe32(id_bytes + 4, static_cast<uint32_t>(file_id >> 32));
  unsigned char length_bytes[4];
  PutLe32(length_bytes, length);
  uint32_t key = Crc32Update(0, id_bytes, sizeof(id_bytes)) ^ kScrambleKeyConstant;
  return Crc32Update(key, length_bytes, sizeof(length_bytes));
}

void ScrambleBuffer(uint64_t file_id, void* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return;
  const uint32_t* table = ScrambleTable();
  unsigned char* p = static_cast<unsigned char*>(buffer);
  uint32_t words = length / 4;
  uint32_t s = ScrambleKey(file_id, length);
  for (uint32_t i = 0; i < words; ++i) {
    // Counts down to 0. For 10 bytes, `words` is 2 and `r` is 1, then 0; the tail then XORs bytes
    // 8 and 9 with the low bytes of `s`.
    uint32_t r = words - 1 - i;
    s = table[(s + r) % kScrambleTableSize] + kScrambleAddend;
    unsigned char* w = p + 4 * size_t(i);
    uint32_t v = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    PutLe32(w, v ^ s);
  }
  uint32_t tail = length % 4;
  s ^= table[tail];
  for (uint32_t i = 0; i < tail; ++i) {
    p[4 * size_t(words) + i] ^= static_cast<unsigned char>(s);
    s >>= 8;
  }
}

}  // namespace FileSystem
