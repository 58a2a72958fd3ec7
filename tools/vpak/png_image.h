// Reading a PNG image as straight 8-bit RGBA pixels, whatever its colour type
// and depth: palettes and grey are expanded, 16-bit samples scaled to 8 bits,
// a missing alpha channel made opaque. No gamma or colour-space change: the
// samples are taken as they stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<unsigned char> rgba;  // width x height x 4, row after row
};

// False with a reason in *error for a file that cannot be read, is no PNG,
// is damaged, is larger than `max_side` pixels a side or would take more than
// `max_bytes` as RGBA pixels.
bool ReadPngImage(const std::string& path, uint32_t max_side, uint64_t max_bytes, PngImage* out, std::string* error);
