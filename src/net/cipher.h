// The packet ciphers of security streams. Each routine works in place on a
// run of bytes with a pointer to a 32-bit key word; false means refused.
// The constants here are part of the wire protocol: servers use the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kgnet {

using CipherRoutine = bool (*)(uint8_t* data, size_t length, uint32_t* key);

struct CipherPair {
  CipherRoutine send;
  CipherRoutine recv;
};

// Kinds 0-3; false for any other kind (including -1, the plain stream).
bool CipherForKind(int kind, CipherPair* pair);

bool TableKeystream(uint8_t* data, size_t length, uint32_t* key);          // kind 0, both ways
bool DigestKeystreamForward(uint8_t* data, size_t length, uint32_t* key);  // kind 1, send
bool DigestKeystreamReverse(uint8_t* data, size_t length, uint32_t* key);  // kind 1, receive
bool WordXor(uint8_t* data, size_t length, uint32_t* key);                 // kind 2, both ways
bool WordXorAdvancing(uint8_t* data, size_t length, uint32_t* key);        // kind 3, both ways

// Fixed constants of the ciphers.
constexpr uint32_t kTableKeystreamAddend = 0x6B43A9B5u;
constexpr uint32_t kKeyStepAddend = 0x3C6EF35Fu;  // kind 3: key = key * 31 + addend
constexpr char kDigestWord[6] = "velka";
uint32_t KeystreamTableEntry(uint32_t index);  // index < 4096

// The key words of 42-byte key messages travel scrambled: every byte lane b
// is sent as (b + offset) ^ mask and read back as (b ^ mask) - offset.
constexpr uint8_t kKeyLaneMask[4] = {0x5A, 0xC3, 0x96, 0x3D};
constexpr uint8_t kKeyLaneOffset[4] = {0x11, 0x27, 0x4B, 0x73};
uint32_t UnscrambleKeyWord(uint32_t word);
uint32_t ScrambleKeyWord(uint32_t word);  // what a server sends

}  // namespace kgnet
