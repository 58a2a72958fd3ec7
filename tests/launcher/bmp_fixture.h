// Small BMP files made in memory for the skin tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace bmptest {

inline uint32_t Bgra(unsigned b, unsigned g, unsigned r, unsigned a) {
  return (b & 0xFF) | (g & 0xFF) << 8 | (r & 0xFF) << 16 | (a & 0xFF) << 24;
}

inline void Put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
inline void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// A BMP file: 14-byte file header, 40-byte info header, `between` (bit-field
// masks and/or colour table), then `pixels`. The file-size field is right.
inline std::string BmpWith(int32_t width, int32_t height, uint16_t bits, uint32_t compression, uint32_t size_image,
                           uint32_t colours_used, const std::string& between, const std::string& pixels) {
  std::string s = "BM";
  Put32(s, static_cast<uint32_t>(14 + 40 + between.size() + pixels.size()));
  Put32(s, 0);
  Put32(s, static_cast<uint32_t>(14 + 40 + between.size()));
  Put32(s, 40);
  Put32(s, static_cast<uint32_t>(width));
  Put32(s, static_cast<uint32_t>(height));
  Put16(s, 1);
  Put16(s, bits);
  Put32(s, compression);
  Put32(s, size_image);
  Put32(s, 2834);
  Put32(s, 2834);
  Put32(s, colours_used);
  Put32(s, 0);
  return s + between + pixels;
}

// A 32-bit bottom-up BMP of w x h whose pixel (x, y) (y = 0 at the top) is colour(x, y).
inline std::string Bmp32(int width, int height, const std::function<uint32_t(int, int)>& colour) {
  std::string pixels;
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) Put32(pixels, colour(x, y));
  }
  return BmpWith(width, height, 32, 0, static_cast<uint32_t>(pixels.size()), 0, "", pixels);
}

// A 32-bit picture of one colour.
inline std::string Solid32(int width, int height, uint32_t bgra) {
  return Bmp32(width, height, [bgra](int, int) { return bgra; });
}

// The same bytes with the file-size field set to their length.
inline std::string Resized(std::string bmp) {
  const uint32_t size = static_cast<uint32_t>(bmp.size());
  std::memcpy(&bmp[2], &size, 4);
  return bmp;
}

}  // namespace bmptest
