// Framed packets from a peer: the header, then the decoding of a compressed
// packet's carried bytes.
#include "net/kg_buffer.h"
#include "net/packet_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x100000) return 0;
  uint32_t header_length = 0;
  uint64_t packet_size = 0;
  uint32_t held = static_cast<uint32_t>(size);
  if (!kgnet::ParseHeader(data, held, &header_length, &packet_size)) return 0;
  if (header_length > held) return 0;
  // Reads the first two bytes as little-endian; the minimum size checked on entry covers both.
  uint16_t first = static_cast<uint16_t>(data[0] | (data[1] << 8));
  if (!kgnet::IsCompressedHeader(first)) return 0;
  uint64_t carried = packet_size > header_length ? packet_size - header_length : 0;
  // A claimed size beyond the input is cut to the bytes held: header 8, claimed 100, held 50 gives
  // 92, then 42. Longer headers have already returned, so the subtraction cannot wrap.
  if (carried > held - header_length) carried = held - header_length;
  IKG_Buffer* buffer = nullptr;
  if (kgnet::DecodeProtocol(data, data + header_length, static_cast<uint32_t>(carried), 4, &buffer) &&
      buffer != nullptr) {
    buffer->Release();
  }
  return 0;
}
