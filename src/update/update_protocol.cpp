/*
 * Turns queries and answers into length-prefixed byte messages and back. The encoders clear their
 * output first and leave it empty when they refuse. The decoders are called again with the bytes
 * gathered so far: they check the fixed header, ask for more until the announced total has
 * arrived, and then read within that total. Encoder and decoder share the field order, so a change
 * to one needs the same change in the other.
 */
#include "update/update_protocol.h"

#include <cstring>

namespace UpdateProtocol {
namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
  // Each byte is widened before its shift, as a high byte shifted by 24 could overflow a signed
  // int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The length fields do not count the zero byte added here; the totals do.
void PutText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

bool EncodeQuery(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() > kMaxQueryText) return false;
  // Six bytes of fields and the zero byte make the 7: "abc" gives a total of 10.
  Put16(out, static_cast<uint16_t>(text.size() + 7));
  Put16(out, kMessageType);
  Put16(out, static_cast<uint16_t>(text.size()));
  PutText(out, text);
  return true;
}

// consumed stays 0 unless the result is kDone, when it is the message's length. text may be
// overwritten by a malformed query, so it counts with kDone alone.
Decode DecodeQuery(const uint8_t* data, size_t size, std::string& text, size_t& consumed) {
  consumed = 0;
  if (size < 6) return Decode::kNeedMore;
  uint16_t total = Read16(data);
  uint16_t type = Read16(data + 2);
  uint16_t length = Read16(data + 4);
  // A bad header is refused after six bytes, without waiting for the rest.
  if (type != kMessageType || total != static_cast<uint32_t>(length) + 7) return Decode::kMalformed;
  if (size < total) return Decode::kNeedMore;
  if (data[6 + length] != 0) return Decode::kMalformed;
  text.assign(reinterpret_cast<const char*>(data + 6), length);
  if (text.find('\0') != std::string::npos) return Decode::kMalformed;
  consumed = total;
  return Decode::kDone;
}

bool EncodeResponse(const std::string& query, const ProductInfo& info, std::vector<uint8_t>& out) {
  out.clear();
  // A three-byte query takes 20 + 3 + 1 = 24 bytes, and a ten-byte URL adds 14.
  size_t total = kResponseHeaderSize + query.size() + 1;
  for (const BaseUrlRecord& b : info.base_urls) total += 1 + 2 + b.url.size() + 1;
  if (total > 0xFFFF || query.size() > 0xFFFF || info.base_urls.size() > 0xFF) return false;
  Put16(out, static_cast<uint16_t>(total));
  Put16(out, kMessageType);
  Put32(out, info.version);
  Put32(out, info.package_size);
  Put32(out, info.further);
  // Sixteen bytes precede the status, which is why DecodeResponse reads it at data[16].
  out.push_back(info.status);
  out.push_back(static_cast<uint8_t>(info.base_urls.size()));
  Put16(out, static_cast<uint16_t>(query.size()));
  PutText(out, query);
  for (const BaseUrlRecord& b : info.base_urls) {
    out.push_back(b.preferred ? 1 : 0);
    Put16(out, static_cast<uint16_t>(b.url.size()));
    PutText(out, b.url);
  }
  return true;
}

Decode DecodeResponse(const uint8_t* data, size_t size, const std::string& query, ProductInfo& out) {
  if (size < kResponseHeaderSize) return Decode::kNeedMore;
  uint16_t total = Read16(data);
  uint8_t status = data[16];
  uint8_t count = data[17];
  if (Read16(data + 2) != kMessageType || total <= kResponseHeaderSize || status == 0 || count == 0) {
    return Decode::kMalformed;
  }
  if (size < total) return Decode::kNeedMore;

  // The echo: the query text and its zero byte, within the total length.
  size_t pos = kResponseHeaderSize;
  // The order matters: the bounds test comes before memcmp and the zero byte's read.
  if (Read16(data + 18) != query.size() || pos + query.size() + 1 > total ||
      std::memcmp(data + pos, query.data(), query.size()) != 0 || data[pos + query.size()] != 0) {
    return Decode::kMalformed;
  }
  pos += query.size() + 1;

  ProductInfo info;
  info.version = Read32(data + 4);
  info.package_size = Read32(data + 8);
  info.further = Read32(data + 12);
  info.status = status;
  for (unsigned i = 0; i < count; ++i) {
    // The flag and the length take three bytes and must fit before they are read.
    if (pos + 3 > total) return Decode::kMalformed;
    bool preferred = data[pos] != 0;
    size_t length = Read16(data + pos + 1);
    pos += 3;
    if (pos + length + 1 > total || data[pos + length] != 0) return Decode::kMalformed;
    info.base_urls.push_back({std::string(reinterpret_cast<const char*>(data + pos), length), preferred});
    pos += length + 1;
  }
  // Handed over after the last record, so a malformed answer leaves out untouched.
  out = std::move(info);
  return Decode::kDone;
}

}  // namespace UpdateProtocol
