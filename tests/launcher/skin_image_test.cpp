// Reading skin pictures: BMP files of each kind the launcher accepts, WebP
// images, and the damaged files it must refuse.
#include "launcher/skin_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <webp/encode.h>

#include "launcher/bmp_fixture.h"

namespace {

bool Decode(const std::string& bytes, SkinImageData& out, std::string& error) {
  return DecodeSkinImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, error);
}

uint32_t Field32(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}

TEST(SkinImage, ThirtyTwoBitBmpCopiesItsImageSize) {
  const std::string bmp = bmptest::Bmp32(3, 2, [](int x, int y) { return bmptest::Bgra(10 * x, 20 * y, 7, 255); });
  SkinImageData image;
  std::string error;
  ASSERT_TRUE(Decode(bmp, image, error)) << error;
  EXPECT_FALSE(image.has_colour_table);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.bit_count, 32);
  ASSERT_EQ(image.info.size(), 40u);
  EXPECT_EQ(image.copy_bytes, 24u);
  EXPECT_EQ(std::string(image.pixels.begin(), image.pixels.end()), bmp.substr(54));
}

TEST(SkinImage, HeaderKindsAndColourTables) {
  // 8 bits per pixel: a colour table of 256 entries, all rows read at once.
  std::string bmp = bmptest::BmpWith(2, 2, 8, 0, 0, 0, std::string(256 * 4, '\x11'), std::string(8, '\x01'));
  SkinImageData image;
  std::string error;
  ASSERT_TRUE(Decode(bmp, image, error)) << error;
  EXPECT_TRUE(image.has_colour_table);
  EXPECT_EQ(image.palette.size(), 1024u);
  EXPECT_EQ(image.info.size(), 40u + 1024u);
  EXPECT_EQ(image.pixels.size(), 8u);

  // 4 bits with two colours used: the table is that long.
  bmp = bmptest::BmpWith(3, 1, 4, 0, 0, 2, std::string(8, '\x22'), std::string(4, '\x01'));
  ASSERT_TRUE(Decode(bmp, image, error)) << error;
  EXPECT_EQ(image.palette.size(), 8u);

  // Bit fields: three masks after the 40 bytes move the pixels by 12.
  std::string masks("\x00\x00\xFF\x00\x00\xFF\x00\x00\xFF\x00\x00\x00", 12);
  bmp = bmptest::BmpWith(1, 1, 32, 3, 4, 0, masks, std::string("\x01\x02\x03\x04", 4));
  ASSERT_TRUE(Decode(bmp, image, error)) << error;
  EXPECT_EQ(image.info.size(), 52u);
  EXPECT_EQ(std::string(image.pixels.begin(), image.pixels.end()), std::string("\x01\x02\x03\x04", 4));

  // 24 bits without an image size: the whole picture (rows padded to 4 bytes).
  bmp = bmptest::BmpWith(2, 2, 24, 0, 0, 0, "", std::string(16, '\x05'));
  ASSERT_TRUE(Decode(bmp, image, error)) << error;
  EXPECT_EQ(image.bit_count, 24);
  EXPECT_EQ(image.copy_bytes, 16u);

  // A larger info header is read as 40 bytes and handed on as one.
  bmp = bmptest::Bmp32(1, 1, [](int, int) { return bmptest::Bgra(1, 2, 3, 4); });
  bmp[14] = 124;
  ASSERT_TRUE(Decode(bmp, image, error)) << error;
  EXPECT_EQ(Field32(image.info, 0), 40u);
}

TEST(SkinImage, DamagedFilesAreRefusedWithAReason) {
  const std::string good = bmptest::Bmp32(4, 4, [](int, int) { return bmptest::Bgra(1, 2, 3, 255); });
  auto with = [&](size_t at, uint32_t value) {
    std::string b = good;
    std::memcpy(&b[at], &value, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not an image", "GIF89a........................................................"},
      {"truncated file (size field says more)", good.substr(0, good.size() - 10)},
      {"trailing bytes (size field says less)", good + "xx"},
      {"shorter than its headers", std::string("BM\x0a\x00\x00\x00", 6) + "abcd"},
      {"zero width", with(18, 0)},
      {"zero height", with(22, 0)},
      {"absurd width", with(18, 0x7FFFFFFF)},
      {"absurd negative height", with(22, 0x80000000u)},
      {"RLE compression", with(30, 1)},
      {"image size beyond the data", with(34, 1000)},
      {"colour table beyond the data", with(46, 200)},
      {"colour table too long", with(46, 300)},
  };
  for (const Case& c : cases) {
    SkinImageData image;
    std::string error;
    EXPECT_FALSE(Decode(c.bytes, image, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // A paletted picture whose rows are cut short is refused too.
  std::string paletted = bmptest::BmpWith(8, 8, 8, 0, 0, 0, std::string(1024, '\0'), std::string(64, '\x01'));
  paletted = bmptest::Resized(paletted.substr(0, paletted.size() - 8));
  SkinImageData image;
  std::string error;
  EXPECT_FALSE(Decode(paletted, image, error));
  // An unsupported bit depth.
  EXPECT_FALSE(Decode(bmptest::BmpWith(2, 2, 2, 0, 0, 0, std::string(16, '\0'), std::string(8, '\0')), image, error));
}

TEST(SkinImage, WebpDecodesUprightToTheSamePixelsAsItsBmp) {
  // 3x2, each pixel distinct, fully opaque so premultiplication changes nothing.
  auto colour = [](int x, int y) { return bmptest::Bgra(40 * x + 10, 90 * y + 20, 200 - 30 * x, 255); };
  std::vector<uint8_t> bgra;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const uint32_t p = colour(x, y);
      for (int c = 0; c < 4; ++c) bgra.push_back(static_cast<uint8_t>(p >> (8 * c)));
    }
  }
  uint8_t* encoded = nullptr;
  const size_t size = WebPEncodeLosslessBGRA(bgra.data(), 3, 2, 12, &encoded);
  ASSERT_GT(size, 0u);
  const std::string webp(reinterpret_cast<char*>(encoded), size);
  WebPFree(encoded);

  SkinImageData from_webp, from_bmp;
  std::string error;
  ASSERT_TRUE(Decode(webp, from_webp, error)) << error;
  ASSERT_TRUE(Decode(bmptest::Bmp32(3, 2, colour), from_bmp, error)) << error;
  EXPECT_EQ(from_webp.width, 3);
  EXPECT_EQ(from_webp.height, 2);  // bottom-up, like the BMP
  EXPECT_EQ(from_webp.bit_count, 32);
  EXPECT_EQ(from_webp.pixels, from_bmp.pixels);
  EXPECT_EQ(Field32(from_webp.info, 20), 24u);
  // A damaged WebP (its header intact) is refused, not read past its end.
  std::string cut = webp.substr(0, webp.size() / 2);
  EXPECT_FALSE(Decode(cut, from_webp, error));
}

}  // namespace
