#include "store/texture_file_converter.h"

#include <webp/decode.h>

#include <cstring>

#include "store/texture_format.h"

namespace FileSystem {

namespace {

// What a container holds and what its conversion makes of it.
struct TextureSource {
  TextureHeader header;
  const unsigned char* level = nullptr;  // level 0's bytes
  uint32_t level_size = 0;
  uint32_t image_width = 0;  // of level 0, border included
  uint32_t image_height = 0;
  bool webp = false;
  uint32_t converted_tag = 0;
  uint32_t pixel_bytes = 0;     // of the converted level
  uint32_t converted_size = 0;  // of the whole converted container
};

// Every length and size comes from the delivered file: nothing is read before
// it has been checked against the content's length.
bool ReadTextureSource(const void* content, uint32_t length, TextureSource* out) {
  if (content == nullptr || length <= kTextureHeaderSize) return false;
  const auto* bytes = static_cast<const unsigned char*>(content);
  TextureSource t;
  t.header = TextureHeader::Decode(bytes);
  if (t.header.magic != kTextureMagic) return false;
  switch (t.header.tag) {
    case kTextureRgba: t.converted_tag = kTextureArgb; break;
    case kTextureWebp:
      t.converted_tag = kTextureArgb;
      t.webp = true;
      break;
    case kTextureBorderedRgba: t.converted_tag = kTextureBorderedArgb; break;
    case kTextureBorderedWebp:
      t.converted_tag = kTextureBorderedArgb;
      t.webp = true;
      break;
    default: return false;
  }
  if (t.header.width > kTextureMaxSide || t.header.height > kTextureMaxSide) return false;
  const uint32_t border = IsBorderedTexture(t.header.tag) ? 2 : 0;
  t.image_width = t.header.width + border;
  t.image_height = t.header.height + border;
  const uint64_t pixel_bytes = TexturePixelCount(t.header.tag, t.header.width, t.header.height) * 4;
  if (pixel_bytes + kTextureSingleLevelOverhead > 0xFFFFFFFFull) return false;
  t.pixel_bytes = static_cast<uint32_t>(pixel_bytes);
  t.converted_size = t.pixel_bytes + kTextureSingleLevelOverhead;

  if (t.header.level_count == 0 || length < kTextureSingleLevelOverhead) return false;
  t.level_size = GetLe32(bytes + kTextureHeaderSize);
  if (t.level_size > length - kTextureSingleLevelOverhead) return false;
  t.level = bytes + kTextureSingleLevelOverhead;
  if (t.webp) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(t.level, t.level_size, &features) != VP8_STATUS_OK) return false;
    if (uint32_t(features.width) != t.image_width || uint32_t(features.height) != t.image_height) return false;
  } else if (t.level_size < t.pixel_bytes) {
    return false;
  }
  *out = t;
  return true;
}

// Red and blue change places in every 4-byte pixel.
void SwapRedAndBlue(const unsigned char* from, unsigned char* to, uint32_t pixel_bytes) {
  for (uint32_t i = 0; i < pixel_bytes; i += 4) {
    uint32_t v;
    std::memcpy(&v, from + i, 4);
    const uint32_t swapped = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(to + i, &swapped, 4);
  }
}

}  // namespace

bool TextureFileConverter::HandlesKind(uint32_t kind) const {
  if (kind == 2) return enable_kind2 != 0;
  if (kind == 3) return enable_kind3 != 0;
  return true;
}

bool TextureFileConverter::QueryConvertedSize(uint32_t kind, const void* content, uint32_t length, uint32_t* needed) {
  TextureSource t;
  if (needed == nullptr || !HandlesKind(kind) || !ReadTextureSource(content, length, &t)) return false;
  // The room the game's converter asks for, unless the container needs more:
  // a bordered image only a pixel or two wide does.
  const uint64_t customary = uint64_t(t.header.width) * t.header.height * 8 + 1024;
  *needed =
      customary > t.converted_size && customary <= 0xFFFFFFFFull ? static_cast<uint32_t>(customary) : t.converted_size;
  return true;
}

bool TextureFileConverter::Convert(uint32_t kind, const void* content, uint32_t length, void* out,
                                   uint32_t* out_length) {
  TextureSource t;
  if (out == nullptr || out_length == nullptr || !HandlesKind(kind) || !ReadTextureSource(content, length, &t))
    return false;
  const uint32_t room = *out_length;
  *out_length = t.converted_size;
  if (room < t.converted_size) return false;

  auto* result = static_cast<unsigned char*>(out);
  TextureHeader header = t.header;  // the game's value at offset 8 stays as it was
  header.tag = t.converted_tag;
  header.levels_size = t.pixel_bytes + 4;
  header.level_count = 1;
  header.Encode(result);
  PutLe32(result + kTextureHeaderSize, t.pixel_bytes);
  unsigned char* pixels = result + kTextureSingleLevelOverhead;
  if (!t.webp) {
    SwapRedAndBlue(t.level, pixels, t.pixel_bytes);
    return true;
  }
  return WebPDecodeBGRAInto(t.level, t.level_size, pixels, t.pixel_bytes, static_cast<int>(t.image_width * 4)) !=
         nullptr;
}

}  // namespace FileSystem
