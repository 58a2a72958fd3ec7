// Turns delivered texture containers (texture_format.h) into the form the
// game reads: one level of uncompressed blue-green-red-alpha pixels, "ARGB"
// for plain images and "COLA" for bordered ones. WebP levels are decoded with
// libwebp straight into the result. It keeps no state while converting: the
// update engine's recompress threads may all use one converter at once.
#pragma once

#include <cstdint>

#include "store/content_converter.h"

namespace FileSystem {

class TextureFileConverter final : public IFileContentConverter {
 public:
  // True for "RGBA", "WEBP", "COLR" and "COLW" containers whose header and
  // level 0 are consistent with the content's length; *needed is enough room
  // for the converted container.
  bool QueryConvertedSize(uint32_t kind, const void* content, uint32_t length, uint32_t* needed) override;
  // *out_length is the converted container's size on return, also when the
  // room was too small (then the result is false).
  bool Convert(uint32_t kind, const void* content, uint32_t length, void* out, uint32_t* out_length) override;

  // Settings of the game's converter; the launcher leaves all of them at 0.
  // Mode and format support are kept for the game and change nothing here;
  // conversion kinds 2 and 3 are refused unless enabled.
  uint32_t mode = 0;
  uint32_t format_support = 0;
  uint8_t enable_kind2 = 0;
  uint8_t enable_kind3 = 0;

 private:
  bool HandlesKind(uint32_t kind) const;
};

}  // namespace FileSystem
