// Skin pictures as the embedded package carries them: WebP images and BMP
// files, checked and turned into what the window code needs to make a bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SkinImageData {
  // A BITMAPINFO: the info header (40 bytes, 52 with bit-field masks) and the
  // colour table, ready for the bitmap calls.
  std::vector<uint8_t> info;
  // Pixel rows as the info header describes them.
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;  // as in the header: negative for top-down rows
  int bit_count = 0;
  // With a colour table the picture becomes a device-dependent bitmap
  // realised with a palette of `palette` (blue, green, red, reserved).
  bool has_colour_table = false;
  std::vector<uint8_t> palette;
  // Bytes of pixel data to copy into a DIB section (no colour table).
  size_t copy_bytes = 0;
};

// Largest width and height of a skin picture.
constexpr int kMaxSkinImageSide = 16384;

// Decodes `size` bytes of a WebP image (to 32-bit BGRA, not premultiplied,
// bottom-up rows) or of a BMP file. False with a reason in `error` for data
// that is neither, or that is damaged, truncated or of zero size.
bool DecodeSkinImage(const uint8_t* data, size_t size, SkinImageData& out, std::string& error);

// Bytes per row of a DIB of this width and bit count (rows are padded to 4 bytes).
size_t DibStride(int width, int bit_count);
