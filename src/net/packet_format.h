// The framed packet format: a little-endian header of 2 to 10 bytes in front
// of the carried bytes, with optional Snappy or LZO1X compression of large
// payloads. Pure code; the streams move the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/kg_buffer.h"

namespace kgnet {

enum CompressMode : int {
  kCompressLzo = 2,
  kCompressSnappy = 3,
};

constexpr uint32_t kDefaultMaxProtocolSize = 0x100000;
constexpr uint32_t kMaxHeaderLength = 10;
constexpr uint32_t kScratchHeaderLength = 16;  // readers' uchHeader
// Payloads shorter than this are never compressed.
constexpr uint32_t kCompressThreshold = 0xFFF8;
// Largest payload a compressed packet may announce. The packet itself is
// bounded by the maximum protocol size, but its decompressed length is not,
// and it decides an allocation made from peer input.
constexpr uint32_t kMaxDecodedPayload = 0x4000000;

// CRC-16/GSM: polynomial 0x1021, initial 0, not reflected, final complement.
// The register form continues a running CRC without the complement.
uint16_t Crc16Register(uint16_t reg, const uint8_t* data, size_t length);
inline uint16_t Crc16Gsm(const uint8_t* data, size_t length) {
  return static_cast<uint16_t>(~Crc16Register(0, data, length));
}

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header length called for by the first 16-bit word (2, 4, 6, 8 or 10).
uint32_t HeaderLengthFor(uint16_t firstWord);

// Parses the header from the first `held` bytes (at least 2). Sets the header
// length; returns false while fewer bytes than that are held, else sets the
// total packet length (header included; 64-bit so that no peer value wraps).
bool ParseHeader(const uint8_t* bytes, uint32_t held, uint32_t* puPackHeaderLength, uint64_t* puPackSize);

// True for the headers whose carried bytes are compressed.
inline bool IsCompressedHeader(uint16_t firstWord) { return firstWord >= 0xFFFA; }

// Frames `piBuffer` for sending: the `uReservedSize` bytes in front of its data
// followed by its data make the payload. On success `*ppPacket`/`*puPacketSize`
// describe the whole packet, which lives in the caller's buffer (its reserve
// takes the header) or in `*ppiCompressed`, which the caller then releases.
bool FormatSendBuffer(IKG_Buffer* piBuffer, uint32_t uReservedSize, int nCompressMode, IKG_Buffer** ppiCompressed,
                      uint8_t** ppPacket, uint32_t* puPacketSize);

// Decodes the carried bytes of a compressed packet into a new buffer whose
// data holds the payload after its first `uReservedSize` bytes (those land in
// the reserve). False when the packet is refused.
bool DecodeProtocol(const uint8_t* header, const uint8_t* carried, uint32_t uCarriedSize, uint32_t uReservedSize,
                    IKG_Buffer** ppiBuffer);

}  // namespace kgnet
