/*
 * Builds framed packets from payloads and turns compressed packets back into payloads. The first
 * header word selects the layout: below 0xFFF8 it is itself the carried length, from there on it
 * is a marker for the fields that follow. FormatSendBuffer settles where the carried bytes lie,
 * then WriteHeader puts the header directly in front of them. On the way in, ParseHeader yields
 * the sizes and DecodeProtocol checks and expands compressed bytes. HeaderLengthFor, ParseHeader,
 * RecordedPayloadLength and WriteHeader share one layout and must change together.
 */
#include "net/packet_format.h"

#include <lzo/lzo1x.h>
#include <snappy-c.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "net/kglog.h"

namespace kgnet {

// Works from the top bit down: each byte is lined up with the high half of the register, and a set
// top bit brings in the polynomial on the shift. From register 0, byte 0x01 gives 0x0100, seven
// shifts make it 0x8000, and the eighth leaves 0x1021.
uint16_t Crc16Register(uint16_t reg, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    reg ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021) : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}

// A marker takes 2 bytes and is followed by the carried length and, from 0xFFFA up, the payload
// length, each 2 or 4 bytes wide. 0xFFFB, for example, is 2 + 2 + 4 = 8.
uint32_t HeaderLengthFor(uint16_t firstWord) {
  switch (firstWord) {
    case 0xFFF8: return 4;
    case 0xFFF9: return 6;
    case 0xFFFA: return 6;
    case 0xFFFB: return 8;
    case 0xFFFC: return 10;
    case 0xFFFD: return 6;
    case 0xFFFE: return 8;
    case 0xFFFF: return 10;
    default: return 2;
  }
}

bool ParseHeader(const uint8_t* bytes, uint32_t held, uint32_t* puPackHeaderLength, uint64_t* puPackSize) {
  const uint16_t first = ReadU16(bytes);
  const uint32_t headerLength = HeaderLengthFor(first);
  *puPackHeaderLength = headerLength;
  // The header length is already set here, so the caller knows how many bytes to gather before
  // calling again; the packet size is left untouched.
  if (held < headerLength) return false;
  uint64_t carried;
  switch (first) {
    // The field counts from 0xFFF8, as shorter lengths fit the plain word: 0 stands for 65528 and
    // 0xFFFF for 131063.
    case 0xFFF8: carried = uint64_t{ReadU16(bytes + 2)} + 0xFFF8; break;
    case 0xFFF9: carried = ReadU32(bytes + 2); break;
    case 0xFFFA:
    case 0xFFFB:
    case 0xFFFD:
    case 0xFFFE: carried = ReadU16(bytes + 2); break;
    case 0xFFFC:
    case 0xFFFF: carried = ReadU32(bytes + 2); break;
    default: carried = first; break;
  }
  *puPackSize = headerLength + carried;
  return true;
}

namespace {

// Runs lzo_init a single time even when several threads send their first large packet together;
// the others wait until it has finished.
void InitLzoOnce() {
  static std::once_flag once;
  std::call_once(once, [] { lzo_init(); });
}

// Payload length recorded in a compressed header.
uint32_t RecordedPayloadLength(const uint8_t* header) {
  // Meant only for headers that IsCompressedHeader accepts; any other marker would fall to the
  // default and be read at offset 6.
  switch (ReadU16(header)) {
    case 0xFFFA:
    case 0xFFFD: return ReadU16(header + 4);
    case 0xFFFB:
    case 0xFFFE: return ReadU32(header + 4);
    default: return ReadU32(header + 6);  // 0xFFFC, 0xFFFF
  }
}

// Writes the header for a packet whose carried bytes start at `carried`.
// Returns the header length.
uint32_t WriteHeader(uint8_t* carried, bool compressed, bool lzo, uint32_t uCarried, uint32_t uPayload) {
  uint8_t h[kMaxHeaderLength];
  uint32_t n;
  if (compressed) {
    // Picks the shortest layout that holds both lengths. Carried 30000 with payload 100000 takes 8
    // bytes, and with payload 65530 it takes 6.
    if (uCarried > 0xFFFF) {
      WriteU16(h, lzo ? 0xFFFF : 0xFFFC);
      WriteU32(h + 2, uCarried);
      WriteU32(h + 6, uPayload);
      n = 10;
    } else if (uPayload > 0xFFFF) {
      WriteU16(h, lzo ? 0xFFFE : 0xFFFB);
      WriteU16(h + 2, static_cast<uint16_t>(uCarried));
      WriteU32(h + 4, uPayload);
      n = 8;
    } else {
      WriteU16(h, lzo ? 0xFFFD : 0xFFFA);
      WriteU16(h + 2, static_cast<uint16_t>(uCarried));
      WriteU16(h + 4, static_cast<uint16_t>(uPayload));
      n = 6;
    }
  } else if (uPayload < 0xFFF8) {
    WriteU16(h, static_cast<uint16_t>(uPayload));
    n = 2;
  } else if (uPayload <= 0x1FFF7) {
    WriteU16(h, 0xFFF8);
    // Adding 8 and cutting to 16 bits equals subtracting 0xFFF8: 70000 is stored as 4472, and
    // ParseHeader adds 65528 back.
    WriteU16(h + 2, static_cast<uint16_t>(uPayload + 8));
    n = 4;
  } else {
    WriteU16(h, 0xFFF9);
    WriteU32(h + 2, uPayload);
    n = 6;
  }
  // The header ends exactly where the carried bytes begin, so the caller must own n writable bytes
  // in front of them.
  std::memcpy(carried - n, h, n);
  return n;
}

}  // namespace

bool FormatSendBuffer(IKG_Buffer* rpiBuffer, uint32_t uReservedSize, int nCompressMode, IKG_Buffer** ppiCompressed,
                      uint8_t** ppPacket, uint32_t* puPacketSize) {
  static const char kLogFunction[] = "FormatSendBuffer";
  *ppiCompressed = nullptr;
  const uint32_t ruBufferSize = rpiBuffer->GetSize();
  KG_CHECK(ruBufferSize > 0, false);
  // Besides the reserved bytes, the reserve must take the longest uncompressed header, 2 + 4 = 6
  // bytes.
  KG_CHECK_AS(uint64_t{rpiBuffer->GetReserveSize()} >= sizeof(uint16_t) + sizeof(uint32_t) + uint64_t{uReservedSize},
              "(rpiBuffer->GetReserveSize()) >= sizeof(WORD) + sizeof(DWORD) + uReservedSize", false);

  uint8_t* payload = BufferBytes(rpiBuffer) - uReservedSize;
  const uint64_t uPayload64 = uint64_t{uReservedSize} + ruBufferSize;
  // The margin of 64 keeps the later 32-bit sum of header and payload from wrapping.
  KG_CHECK_AS(uPayload64 <= UINT32_MAX - 64, "false", false);
  const uint32_t uPayload = static_cast<uint32_t>(uPayload64);

  if (uPayload >= kCompressThreshold && nCompressMode == kCompressLzo) {
    InitLzoOnce();
    KG_ComPtr<IKG_Buffer> piLzoWorkBuffer(CreateBuffer(std::max<uint32_t>(0x70000, LZO1X_999_MEM_COMPRESS)));
    KG_CHECK(piLzoWorkBuffer, false);
    // LZO1X may expand incompressible input by a sixteenth plus 67 bytes; the other 6 are the gap
    // left before the output.
    const uint64_t outSize = uint64_t{uPayload} + uPayload / 16 + 73;
    KG_CHECK_AS(outSize <= UINT32_MAX, "piNewBuffer", false);
    KG_ComPtr<IKG_Buffer> piNewBuffer(CreateBuffer(static_cast<uint32_t>(outSize)));
    KG_CHECK(piNewBuffer, false);
    uint8_t* out = BufferBytes(piNewBuffer.Get());
    lzo_uint compressed = 0;
    int rc = lzo1x_999_compress(payload, uPayload, out + 6, &compressed, piLzoWorkBuffer->GetData());
    // When compression fails or the result outgrows this bound, control falls through to the
    // uncompressed framing at the end.
    if (rc == LZO_E_OK && compressed < uint64_t{uPayload} + 6) {
      // The 2 extra bytes are the CRC of the compressed data, which travels in front of it and
      // counts as carried.
      const uint32_t uCarried = static_cast<uint32_t>(compressed) + 2;
      WriteU16(out + 4, Crc16Gsm(out + 6, compressed));
      // Only 4 bytes lie free before out + 4, so the header extends into the new buffer's reserve;
      // a 10-byte one starts at out - 6.
      const uint32_t headerLength = WriteHeader(out + 4, true, true, uCarried, uPayload);
      *ppPacket = out + 4 - headerLength;
      *puPacketSize = headerLength + uCarried;
      *ppiCompressed = piNewBuffer.Detach();
      return true;
    }
  } else if (uPayload >= kCompressThreshold && nCompressMode == kCompressSnappy) {
    const uint64_t outSize = uint64_t{uPayload} + uPayload / 6 + 36;
    KG_CHECK_AS(outSize <= UINT32_MAX, "piNewBuffer", false);
    KG_ComPtr<IKG_Buffer> piNewBuffer(CreateBuffer(static_cast<uint32_t>(outSize)));
    KG_CHECK(piNewBuffer, false);
    uint8_t* out = BufferBytes(piNewBuffer.Get());
    // Holds the room after out + 4 on entry and the compressed length on return. That room covers
    // Snappy's worst case, the input plus a sixth plus 32.
    size_t compressed = outSize - 4;
    snappy_status rc = snappy_compress(reinterpret_cast<const char*>(payload), uPayload,
                                       reinterpret_cast<char*>(out + 4), &compressed);
    if (rc == SNAPPY_OK && compressed < uint64_t{uPayload} + 4) {
      const uint32_t uCarried = static_cast<uint32_t>(compressed);
      const uint32_t headerLength = WriteHeader(out + 4, true, false, uCarried, uPayload);
      *ppPacket = out + 4 - headerLength;
      *puPacketSize = headerLength + uCarried;
      *ppiCompressed = piNewBuffer.Detach();
      return true;
    }
  }

  // The payload is framed in place without a copy, so the packet lasts only as long as the
  // caller's buffer.
  const uint32_t headerLength = WriteHeader(payload, false, false, uPayload, uPayload);
  *ppPacket = payload - headerLength;
  *puPacketSize = headerLength + uPayload;
  return true;
}

bool DecodeProtocol(const uint8_t* header, const uint8_t* carried, uint32_t uCarriedSize, uint32_t uReservedSize,
                    IKG_Buffer** ppiBuffer) {
  static const char kLogFunction[] = "DecodeProtocol";
  *ppiBuffer = nullptr;
  const uint16_t first = ReadU16(header);
  // Markers 0xFFFD to 0xFFFF mean LZO; 0xFFFA to 0xFFFC mean Snappy, which carries no CRC here.
  const bool lzo = first >= 0xFFFD;
  const uint32_t uDstSize = RecordedPayloadLength(header);

  const uint8_t* src = carried;
  uint32_t uSrcSize = uCarriedSize;
  if (lzo) {
    // Must precede the subtractions of 2, which would wrap for 0 or 1 carried bytes.
    KG_CHECK_AS(uCarriedSize > 2, "false", false);
    KG_CHECK_AS(ReadU16(carried) == Crc16Gsm(carried + 2, uCarriedSize - 2), "false", false);
    src += 2;
    uSrcSize -= 2;
  }
  // Keeps the buffer size computed below from wrapping and leaves at least one byte for the data
  // part.
  KG_CHECK_AS(uCarriedSize != 0 && uReservedSize < uDstSize, "false", false);
  KG_CHECK_AS(uDstSize <= kMaxDecodedPayload, "false", false);
  KG_ComPtr<IKG_Buffer> piBuffer(CreateBuffer(uDstSize - uReservedSize));
  KG_CHECK(piBuffer, false);
  KG_CHECK_AS(uReservedSize < piBuffer->GetReserveSize(), "false", false);
  // The payload starts in the reserve: with 100000 bytes and 4 reserved, the buffer holds 99996
  // and writing begins 4 bytes before its data.
  uint8_t* dst = BufferBytes(piBuffer.Get()) - uReservedSize;

  if (lzo) {
    // Goes in as the room at dst, which the safe decompressor does not exceed, and comes back as
    // the length written; a shorter result is refused.
    lzo_uint uLzoDestLen = uDstSize;
    int rc = lzo1x_decompress_safe(src, uSrcSize, dst, &uLzoDestLen, nullptr);
    KG_CHECK_AS(rc == LZO_E_OK, "false", false);
    KG_CHECK(uLzoDestLen == uDstSize, false);
  } else {
    size_t uDecompressSize = 0;
    // Reads the length stored in the Snappy stream itself. It has to equal the header's figure
    // before anything is expanded, because dst was sized from the header.
    int nRetcode =
        snappy_uncompressed_length(reinterpret_cast<const char*>(src), uSrcSize, &uDecompressSize) == SNAPPY_OK;
    KG_CHECK(nRetcode, false);
    if (uDecompressSize != uDstSize) {
      KGLogPrintf(KGLOG_ERR, "uSrcSize=%u, uDecompressSize=%u, uDstSize=%u.", uSrcSize,
                  static_cast<unsigned>(uDecompressSize), uDstSize);
    }
    KG_CHECK(uDecompressSize == uDstSize, false);
    size_t outLength = uDstSize;
    nRetcode = snappy_uncompress(reinterpret_cast<const char*>(src), uSrcSize, reinterpret_cast<char*>(dst),
                                 &outLength) == SNAPPY_OK;
    KG_CHECK(nRetcode, false);
  }
  *ppiBuffer = piBuffer.Detach();
  return true;
}

}  // namespace kgnet
