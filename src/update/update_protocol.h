// The update-server protocol: one query (the product name) and one answer
// (the current version of the version file, the size of its download package
// and the base URLs files are fetched from). Little-endian, over plain TCP.
// Used by the loader's update-server client and by the reference server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace UpdateProtocol {

constexpr uint16_t kMessageType = 6;
constexpr size_t kResponseHeaderSize = 20;
// The total length is a 16-bit field: a query text may hold at most this much.
constexpr size_t kMaxQueryText = 0xFFFF - 7;

struct BaseUrlRecord {
  std::string url;
  bool preferred = false;
};

struct ProductInfo {
  uint32_t version = 0;       // of the version file
  uint32_t package_size = 0;  // of the version file's download package
  uint32_t further = 0;       // carried, not used by the loader
  uint8_t status = 1;         // 0 = refused
  std::vector<BaseUrlRecord> base_urls;
};

enum class Decode { kNeedMore, kDone, kMalformed };

// The query as sent: total length, type 6, text length, text and a zero byte.
// False when the text is too long for the 16-bit length.
bool EncodeQuery(const std::string& text, std::vector<uint8_t>& out);
// Decodes a query from the bytes received so far.
Decode DecodeQuery(const uint8_t* data, size_t size, std::string& text, size_t& consumed);

// The answer echoing `query`. False when it would not fit the 16-bit length.
bool EncodeResponse(const std::string& query, const ProductInfo& info, std::vector<uint8_t>& out);

// Decodes an answer to `query` from the bytes received so far: kNeedMore
// until the header (20 bytes) and then the whole length have arrived. A wrong
// type, a length of 20 or less, status 0, no base URLs, an echo of another
// query, or any field that reaches past the total length is kMalformed.
Decode DecodeResponse(const uint8_t* data, size_t size, const std::string& query, ProductInfo& out);

}  // namespace UpdateProtocol
