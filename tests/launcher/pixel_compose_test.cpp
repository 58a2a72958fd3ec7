// The alpha "over" composition and the alpha copy that shapes the window.
#include "launcher/pixel_compose.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A w x h picture of BGRA pixels, one colour.
struct Picture {
  Picture(int w, int h, uint32_t bgra, bool bottom_up = true) : pixels(static_cast<size_t>(w * h), bgra) {
    view.bits = reinterpret_cast<uint8_t*>(pixels.data());
    view.width = w;
    view.height = h;
    view.stride = w * 4;
    view.bottom_up = bottom_up;
  }
  uint32_t At(int x, int y) const {
    uint32_t v;
    std::memcpy(&v, view.Row(y) + x * 4, 4);
    return v;
  }
  void Set(int x, int y, uint32_t v) { std::memcpy(view.Row(y) + x * 4, &v, 4); }
  std::vector<uint32_t> pixels;
  PixelView view;
};

uint32_t Bgra(unsigned b, unsigned g, unsigned r, unsigned a) { return b | g << 8 | r << 16 | a << 24; }

TEST(PixelCompose, OverUsesPremultipliedSourceAndKeepsTargetAlpha) {
  struct Case {
    uint32_t target, source, expected;
  } cases[] = {
      // Opaque source replaces the colour; the target's alpha stays.
      {Bgra(10, 20, 30, 77), Bgra(200, 100, 50, 255), Bgra(200, 100, 50, 77)},
      // Transparent source leaves the target.
      {Bgra(10, 20, 30, 255), Bgra(0, 0, 0, 0), Bgra(10, 20, 30, 255)},
      // Half: 200 * 127 / 255 = 99 (integer division), + 64.
      {Bgra(200, 200, 200, 255), Bgra(64, 0, 128, 128), Bgra(163, 99, 227, 255)},
      // A source colour brighter than its alpha saturates at 255.
      {Bgra(250, 250, 250, 0), Bgra(200, 200, 200, 10), Bgra(255, 255, 255, 0)},
  };
  for (const Case& c : cases) {
    Picture target(1, 1, c.target), source(1, 1, c.source);
    ASSERT_TRUE(ComposeOver(target.view, source.view, {0, 0, 1, 1}, {0, 0, 1, 1}));
    EXPECT_EQ(target.At(0, 0), c.expected) << std::hex << c.target << " over " << c.source;
  }
}

TEST(PixelCompose, OnlyThePartInsideBothPicturesIsTouched) {
  Picture target(4, 3, Bgra(0, 0, 0, 255));
  Picture source(3, 3, Bgra(9, 9, 9, 255));
  source.Set(0, 0, Bgra(1, 1, 1, 255));  // the source's top-left pixel
  // Placed one pixel up and left of the target: only source rows/columns 1..2 land.
  ASSERT_TRUE(ComposeOver(target.view, source.view, {-1, -1, 2, 2}, {0, 0, 3, 3}));
  EXPECT_EQ(target.At(0, 0), Bgra(9, 9, 9, 255));
  EXPECT_EQ(target.At(1, 1), Bgra(9, 9, 9, 255));
  EXPECT_EQ(target.At(2, 0), Bgra(0, 0, 0, 255));
  EXPECT_EQ(target.At(0, 2), Bgra(0, 0, 0, 255));
  // Past the right and bottom edges, and a source rectangle reaching outside the source.
  Picture t2(4, 3, Bgra(0, 0, 0, 255));
  ASSERT_TRUE(ComposeOver(t2.view, source.view, {3, 2, 6, 5}, {1, 1, 4, 4}));
  EXPECT_EQ(t2.At(3, 2), Bgra(9, 9, 9, 255));
  EXPECT_EQ(t2.At(2, 2), Bgra(0, 0, 0, 255));
  // Entirely outside: nothing, and no fault.
  EXPECT_TRUE(ComposeOver(t2.view, source.view, {40, 40, 43, 43}, {0, 0, 3, 3}));
}

TEST(PixelCompose, RowOrderOfEitherKindIsUpright) {
  Picture target(2, 2, 0, /*bottom_up=*/true);
  Picture source(2, 2, 0, /*bottom_up=*/false);
  source.Set(0, 0, Bgra(5, 5, 5, 255));
  ASSERT_TRUE(ComposeOver(target.view, source.view, {0, 0, 2, 2}, {0, 0, 2, 2}));
  EXPECT_EQ(target.At(0, 0), Bgra(5, 5, 5, 0));
  // Picture row 0 of a bottom-up picture is the last row in memory.
  EXPECT_EQ(target.pixels[2], Bgra(5, 5, 5, 0));
}

TEST(PixelCompose, RefusesMismatchedRectanglesAndMissingPixels) {
  Picture target(4, 4, 0), source(4, 4, Bgra(1, 1, 1, 255));
  EXPECT_FALSE(ComposeOver(target.view, source.view, {0, 0, 2, 2}, {0, 0, 3, 2}));
  EXPECT_FALSE(ComposeOver(target.view, PixelView(), {0, 0, 2, 2}, {0, 0, 2, 2}));
  EXPECT_EQ(target.At(0, 0), 0u);
  // A zero-width fill (progress 0) draws nothing.
  EXPECT_TRUE(ComposeOver(target.view, source.view, {0, 0, 0, 4}, {0, 0, 0, 4}));
  EXPECT_EQ(target.At(0, 0), 0u);
}

TEST(PixelCompose, CopyAlphaTakesOnlyTheAlphaByte) {
  Picture back(3, 2, Bgra(10, 20, 30, 255));
  Picture bg(3, 2, Bgra(1, 2, 3, 0));
  bg.Set(1, 1, Bgra(1, 2, 3, 128));
  CopyAlpha(back.view, bg.view);
  EXPECT_EQ(back.At(0, 0), Bgra(10, 20, 30, 0));
  EXPECT_EQ(back.At(1, 1), Bgra(10, 20, 30, 128));
}

}  // namespace
