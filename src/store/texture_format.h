// The game's texture container "VMT1": a 24-byte little-endian header, then
// the levels, each a 32-bit byte count followed by that many bytes.
//
//   0  magic "VMT1"          12  bytes after offset 24      20  level count
//   4  pixel format tag      16  width (16 bits)
//   8  a value of the game   18  height (16 bits)
//
// Pixel format of level 0, by tag:
//   RGBA  width x height pixels, bytes red, green, blue, alpha
//   ARGB  the same in blue, green, red, alpha order (what the game reads)
//   WEBP  a WebP image of width x height
//   COLR  (width + 2) x (height + 2) pixels in RGBA order: a one-pixel border
//   COLA  the same bordered image in blue, green, red, alpha order
//   COLW  a WebP image of (width + 2) x (height + 2)
#pragma once

#include <cstdint>

#include "store/package_format.h"

namespace FileSystem {

// Four ASCII characters read as a little-endian word, as they lie in the file.
constexpr uint32_t TextureTag(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
         uint32_t(uint8_t(text[3])) << 24;
}

constexpr uint32_t kTextureMagic = TextureTag("VMT1");
constexpr uint32_t kTextureRgba = TextureTag("RGBA");
constexpr uint32_t kTextureArgb = TextureTag("ARGB");
constexpr uint32_t kTextureWebp = TextureTag("WEBP");
constexpr uint32_t kTextureBorderedRgba = TextureTag("COLR");
constexpr uint32_t kTextureBorderedArgb = TextureTag("COLA");
constexpr uint32_t kTextureBorderedWebp = TextureTag("COLW");

constexpr uint32_t kTextureHeaderSize = 24;
// Header, level count word of level 0, pixels: what one converted level takes.
constexpr uint32_t kTextureSingleLevelOverhead = kTextureHeaderSize + 4;

// The largest width and height (border excluded) of a texture of this game:
// what the game's Direct3D 9 class hardware takes. Larger containers are
// refused by the converter (and never made by the builder), so that a
// container of a few bytes whose WebP header agrees with a huge picture
// cannot make the store reserve gigabytes: the room asked for stays below
// 4096 x 4096 x 8 bytes + 1 KiB (128 MiB).
constexpr uint32_t kTextureMaxSide = 4096;

// The conversion kind a delivered record names (high 4 bits of its flags) to
// have a texture container converted into the form the game reads.
constexpr uint8_t kTextureConversionKind = 1;

struct TextureHeader {
  uint32_t magic = kTextureMagic;
  uint32_t tag = 0;
  uint32_t value = 0;
  uint32_t levels_size = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t level_count = 0;

  // `bytes` holds at least kTextureHeaderSize bytes.
  static TextureHeader Decode(const unsigned char* bytes) {
    TextureHeader h;
    h.magic = GetLe32(bytes);
    h.tag = GetLe32(bytes + 4);
    h.value = GetLe32(bytes + 8);
    h.levels_size = GetLe32(bytes + 12);
    h.width = static_cast<uint16_t>(bytes[16] | bytes[17] << 8);
    h.height = static_cast<uint16_t>(bytes[18] | bytes[19] << 8);
    h.level_count = GetLe32(bytes + 20);
    return h;
  }
  void Encode(unsigned char* bytes) const {
    PutLe32(bytes, magic);
    PutLe32(bytes + 4, tag);
    PutLe32(bytes + 8, value);
    PutLe32(bytes + 12, levels_size);
    bytes[16] = static_cast<unsigned char>(width);
    bytes[17] = static_cast<unsigned char>(width >> 8);
    bytes[18] = static_cast<unsigned char>(height);
    bytes[19] = static_cast<unsigned char>(height >> 8);
    PutLe32(bytes + 20, level_count);
  }
};

inline bool IsBorderedTexture(uint32_t tag) {
  return tag == kTextureBorderedRgba || tag == kTextureBorderedArgb || tag == kTextureBorderedWebp;
}

// Pixels of level 0 for a header's size: the bordered tags carry a one-pixel
// frame around the image. 64 bits: no header can make it wrap.
inline uint64_t TexturePixelCount(uint32_t tag, uint16_t width, uint16_t height) {
  const uint64_t border = IsBorderedTexture(tag) ? 2 : 0;
  return (width + border) * (height + border);
}

}  // namespace FileSystem
