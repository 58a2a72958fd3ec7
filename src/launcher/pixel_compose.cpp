/*
 * Blends and copies pixels between two views, clipping to the area both contain. Rows are reached
 * through the view, so the two pictures may be stored in opposite row orders.
 */
#include "launcher/pixel_compose.h"

#include <algorithm>

bool ComposeOver(const PixelView& target, const PixelView& source, const SkinRect& target_rect,
                 const SkinRect& source_rect) {
  if (!target.valid() || !source.valid()) return false;
  const int w = target_rect.Width(), h = target_rect.Height();
  if (w != source_rect.Width() || h != source_rect.Height()) return false;
  // Offsets (dx, dy) inside the rectangles for which both pixels exist.
  const int dx0 = std::max({0, -target_rect.left, -source_rect.left});
  // A target top of -5 gives dy0 = 5: five rows are skipped in both pictures, which keeps them
  // aligned.
  const int dy0 = std::max({0, -target_rect.top, -source_rect.top});
  const int dx1 = std::min({w, target.width - target_rect.left, source.width - source_rect.left});
  const int dy1 = std::min({h, target.height - target_rect.top, source.height - source_rect.top});
  // Nothing overlaps, which counts as success; an empty row range simply skips the loop.
  if (dx0 >= dx1) return true;
  for (int dy = dy0; dy < dy1; ++dy) {
    uint8_t* to = target.Row(target_rect.top + dy) + (target_rect.left + dx0) * 4;
    const uint8_t* from = source.Row(source_rect.top + dy) + (source_rect.left + dx0) * 4;
    for (int dx = dx0; dx < dx1; ++dx, to += 4, from += 4) {
      const unsigned keep = 255u - from[3];
      for (int c = 0; c < 3; ++c) {
        // With alpha 128, target 200 and source 100: 200 * 127 / 255 = 99, plus 100 is 199. The
        // cap matters when a source colour exceeds its alpha.
        to[c] = static_cast<uint8_t>(std::min(255u, to[c] * keep / 255u + from[c]));
      }
    }
  }
  return true;
}

void CopyAlpha(const PixelView& target, const PixelView& source) {
  if (!target.valid() || !source.valid()) return;
  const int w = std::min(target.width, source.width), h = std::min(target.height, source.height);
  for (int y = 0; y < h; ++y) {
    uint8_t* to = target.Row(y);
    const uint8_t* from = source.Row(y);
    for (int x = 0; x < w; ++x) to[x * 4 + 3] = from[x * 4 + 3];
  }
}
