/*
 * Ciphers packet bytes in place with a 32-bit key word. CipherForKind hands out a send and a
 * receive routine of one signature, so a stream need not know which kind it uses. Three kinds are
 * plain XOR and serve both directions; the digest kind needs two routines because it also swaps
 * and inverts the end bytes. Only WordXorAdvancing changes the caller's key word, so there both
 * ends must process the same packets in the same order.
 */
#include "net/cipher.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kgnet {

namespace {

// The keystream table: 4,096 words from SplitMix64 seeded with a fixed value,
// low half of each output. Generated at compile time so it cannot drift.
constexpr std::array<uint32_t, 4096> MakeTable() {
  std::array<uint32_t, 4096> table{};
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (auto& entry : table) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    entry = static_cast<uint32_t>(z);
  }
  return table;
}
constexpr std::array<uint32_t, 4096> kTable = MakeTable();

// Lowest byte first whatever the host's byte order: 0x04030201 is applied as 01 02 03 04.
inline void XorWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] ^= static_cast<uint8_t>(v >> (8 * i));
}
inline void XorTail(uint8_t* p, size_t n, uint32_t v) {
  for (size_t i = 0; i < n; ++i) p[i] ^= static_cast<uint8_t>(v >> (8 * i));
}

// XOR of the bytes between the first and the last with the digest sequence
// made from the plaintext's end bytes and the key.
bool XorDigestSequence(uint8_t* data, size_t length, uint8_t firstPlain, uint8_t lastPlain, uint32_t key) {
  uint8_t text[2 + 5 + 8];
  text[0] = firstPlain;
  text[1] = lastPlain;
  std::memcpy(text + 2, kDigestWord, 5);
  char hex[9];
  // No leading zeros are written, so key 0x1F adds only "1f" and the hashed text is 9 bytes long;
  // the longest is 15.
  int hexLength = std::snprintf(hex, sizeof(hex), "%x", key);
  std::memcpy(text + 7, hex, static_cast<size_t>(hexLength));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  if (!EVP_Digest(text, 7 + static_cast<size_t>(hexLength), digest, &digestLength, EVP_md5(), nullptr) ||
      digestLength != 16)
    return false;
  for (auto& b : digest) b = static_cast<uint8_t>(~b);
  // Reverses digest bytes 0-4, 5-9 and 10-14; byte 15 keeps its place.
  for (int group = 0; group < 3; ++group) {
    uint8_t* g = digest + group * 5;
    std::swap(g[0], g[4]);
    std::swap(g[1], g[3]);
  }
  // The digest repeats after 16 bytes, so data[17] meets digest[0] again. The end bytes are left
  // to the callers.
  for (size_t i = 1; i + 1 < length; ++i) data[i] ^= digest[(i - 1) % 16];
  return true;
}

}  // namespace

uint32_t KeystreamTableEntry(uint32_t index) { return kTable[index % 4096]; }

bool WordXor(uint8_t* data, size_t length, uint32_t* key) {
  if (!key) return false;
  const size_t words = length / 4;
  for (size_t i = 0; i < words; ++i) XorWord(data + 4 * i, *key);
  XorTail(data + 4 * words, length % 4, *key);
  return true;
}

bool WordXorAdvancing(uint8_t* data, size_t length, uint32_t* key) {
  if (!WordXor(data, length, key)) return false;
  *key = *key * 31u + kKeyStepAddend;
  return true;
}

bool TableKeystream(uint8_t* data, size_t length, uint32_t* key) {
  if (!key) return false;
  const size_t words = length / 4;
  // Works on a copy: the caller's key stays the same for the next packet.
  uint32_t running = *key;
  for (size_t i = 0; i < words; ++i) {
    // Counts down to 0, which makes the keystream depend on the packet length. For 10 bytes it is
    // 1, then 0, and the two tail bytes use table entry 2.
    const uint32_t following = static_cast<uint32_t>(words - 1 - i);
    running = kTable[(running + following) % 4096] + kTableKeystreamAddend;
    XorWord(data + 4 * i, running);
  }
  XorTail(data + 4 * words, length % 4, running ^ kTable[length % 4]);
  return true;
}

bool DigestKeystreamForward(uint8_t* data, size_t length, uint32_t* key) {
  if (!key || length == 0 || !data) return false;
  if (length <= 2) {
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(~data[i]);
    return true;
  }
  const uint8_t first = data[0];
  const uint8_t last = data[length - 1];
  if (!XorDigestSequence(data, length, first, last, *key)) return false;
  // The ends change last, as the digest needs their plaintext. Ends 0x10 and 0x20 leave as 0xDF
  // and 0xEF.
  data[0] = static_cast<uint8_t>(~last);
  data[length - 1] = static_cast<uint8_t>(~first);
  return true;
}

bool DigestKeystreamReverse(uint8_t* data, size_t length, uint32_t* key) {
  if (!key || length == 0 || !data) return false;
  if (length <= 2) {
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(~data[i]);
    return true;
  }
  // The plaintext ends must be restored first, because the digest is made from them: 0xDF and 0xEF
  // become 0x10 and 0x20 again.
  std::swap(data[0], data[length - 1]);
  data[0] = static_cast<uint8_t>(~data[0]);
  data[length - 1] = static_cast<uint8_t>(~data[length - 1]);
  return XorDigestSequence(data, length, data[0], data[length - 1], *key);
}

bool CipherForKind(int kind, CipherPair* pair) {
  switch (kind) {
    case 0: *pair = {TableKeystream, TableKeystream}; return true;
    case 1: *pair = {DigestKeystreamForward, DigestKeystreamReverse}; return true;
    case 2: *pair = {WordXor, WordXor}; return true;
    case 3: *pair = {WordXorAdvancing, WordXorAdvancing}; return true;
    default: return false;
  }
}

uint32_t UnscrambleKeyWord(uint32_t word) {
  uint32_t result = 0;
  for (int lane = 0; lane < 4; ++lane) {
    uint8_t b = static_cast<uint8_t>(word >> (8 * lane));
    // Undoes ScrambleKeyWord in opposite order, modulo 256. In lane 0, byte 0x00 travels as 0x4B,
    // and 0x4B ^ 0x5A - 0x11 gives 0x00 again.
    b = static_cast<uint8_t>((b ^ kKeyLaneMask[lane]) - kKeyLaneOffset[lane]);
    result |= uint32_t{b} << (8 * lane);
  }
  return result;
}

uint32_t ScrambleKeyWord(uint32_t word) {
  uint32_t result = 0;
  for (int lane = 0; lane < 4; ++lane) {
    uint8_t b = static_cast<uint8_t>(word >> (8 * lane));
    b = static_cast<uint8_t>((b + kKeyLaneOffset[lane]) ^ kKeyLaneMask[lane]);
    result |= uint32_t{b} << (8 * lane);
  }
  return result;
}

}  // namespace kgnet
