// Whole-buffer compression by compress type: 0 none, 1 LZO1X, 2 LZMA (13-byte
// header: 5 property bytes, 32-bit length, 4 zero bytes), 3 raw Snappy.
//
// Made per call on the caller's stack; keeps no state beyond why the last
// call failed, so any number of threads may use their own at once. Every output is allocated once at its
// worst-case size with `prefix_space` bytes in front for the caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/store_context.h"

namespace FileSystem {

class Compresser {
 public:
  explicit Compresser(const StoreContext& context) : context_(context) {}

  // On success *out is a new allocation: prefix space, then *out_length
  // compressed bytes, strictly fewer than the input. The caller frees it.
  bool Compress(const void* input, uint32_t input_length, uint32_t compress_type, unsigned char** out,
                uint32_t* out_length, uint32_t prefix_space);

  // On success *out holds prefix space, exactly `uncompressed_length` bytes of
  // content and a zero byte. Garbage input fails cleanly.
  bool Uncompress(const void* input, uint32_t input_length, uint32_t compress_type, unsigned char** out,
                  uint32_t uncompressed_length, uint32_t prefix_space);
  // The last Uncompress failed for want of memory, not because of its input.
  bool out_of_memory() const { return out_of_memory_; }

 private:
  unsigned char* AllocOutput(uint64_t size, const char* tag);

  StoreContext context_;
  bool out_of_memory_ = false;
};

// The codec names the publisher's tools take and print: none, lzo, lzma,
// snappy. Parsing fails for any other name; an unknown type prints as "?".
bool ParseCodecName(std::string_view name, uint8_t* compress_type);
const char* CodecName(uint8_t compress_type);

constexpr uint32_t kLzmaHeaderSize = 13;
constexpr uint32_t kLzmaPropsSize = 5;

}  // namespace FileSystem
