// Expected pixels of converted textures, worked out independently of the
// converter and the builder.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace storetest {

using Pixels = std::vector<unsigned char>;

// Straight RGBA to blue-green-red-alpha.
inline Pixels SwapRedBlue(Pixels pixels) {
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

// The image inside a one-pixel frame that repeats its edge.
inline Pixels Framed(const Pixels& rgba, uint32_t width, uint32_t height) {
  Pixels out;
  for (uint32_t y = 0; y < height + 2; ++y) {
    const uint32_t sy = y == 0 ? 0 : (y > height ? height - 1 : y - 1);
    for (uint32_t x = 0; x < width + 2; ++x) {
      const uint32_t sx = x == 0 ? 0 : (x > width ? width - 1 : x - 1);
      const auto at = rgba.begin() + (size_t(sy) * width + sx) * 4;
      out.insert(out.end(), at, at + 4);
    }
  }
  return out;
}

}  // namespace storetest
