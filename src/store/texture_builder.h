// Making texture containers (texture_format.h) from straight RGBA images: for
// the publisher's tool, and for tests and benchmarks that need real ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/texture_format.h"

namespace FileSystem {

struct TextureBuildOptions {
  uint32_t tag = kTextureWebp;
  // Below 0: lossless WebP that keeps the colour under transparent pixels;
  // 0 to 100: lossy WebP at that quality. Only for "WEBP" and "COLW".
  int webp_quality = -1;
  // The image already carries the one-pixel border of "COLR", "COLA" and
  // "COLW"; otherwise the border repeats the image's edge pixels.
  bool bordered_input = false;
  uint32_t value = 0;  // the game's value at offset 8
};

// `rgba` holds width x height pixels, 4 bytes each (red, green, blue, alpha),
// row after row. False, with a reason in *error, for sizes the container
// cannot describe or when the WebP encoder fails.
bool BuildTextureContainer(const unsigned char* rgba, uint32_t width, uint32_t height,
                           const TextureBuildOptions& options, std::vector<unsigned char>* out, std::string* error);

// "RGBA", "ARGB", "WEBP", "COLR", "COLA" or "COLW" to its tag; false for
// anything else.
bool ParseTextureTag(const std::string& name, uint32_t* tag);

}  // namespace FileSystem
