// Per-pixel work on 32-bit blue-green-red-alpha pixel memory: the alpha
// "over" composition of skin images and the copy of a background's alpha that
// shapes the layered launcher window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/skin_layout.h"

// 32 bits per pixel; `stride` bytes per row. Row 0 is the top row of the
// picture: for bottom-up memory (a DIB with a positive height) it is the last
// row in memory.
struct PixelView {
  uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  bool bottom_up = true;

  bool valid() const { return bits != nullptr && width > 0 && height > 0 && stride >= width * 4; }
  uint8_t* Row(int y) const { return bits + static_cast<ptrdiff_t>(bottom_up ? height - 1 - y : y) * stride; }
};

// Composes `source_rect` of `source` over `target_rect` of `target`: each of
// blue, green and red becomes min(255, target * (255 - a) / 255 + source) for
// the source alpha a (source colours are premultiplied); the target's alpha
// is left as it is. The rectangles must have the same size; only the part
// inside both pictures is touched. False (nothing done) for invalid views or
// rectangles of different sizes.
bool ComposeOver(const PixelView& target, const PixelView& source, const SkinRect& target_rect,
                 const SkinRect& source_rect);

// Copies the alpha byte of every pixel of `source` into `target` (the part
// both cover).
void CopyAlpha(const PixelView& target, const PixelView& source);
