// The texture converter: every convertible pixel format becomes one level of
// blue-green-red-alpha pixels with a consistent header; damaged containers are
// refused without reading outside them; a delivered record that asks for the
// conversion is stored converted, and one whose container is damaged is
// stored as delivered.
#include <gtest/gtest.h>

#include "base/crc32.h"

#include <cstring>

#include "store/compresser.h"
#include "store/file_id.h"
#include "store/package_builder.h"
#include "store/record_preparation.h"
#include "store/scrambler.h"
#include "store/store_test_util.h"
#include "store/texture_builder.h"
#include "store/texture_file_converter.h"
#include "store/texture_test_util.h"

using namespace FileSystem;
using storetest::Framed;
using storetest::SwapRedBlue;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Container(uint32_t tag, uint16_t width, uint16_t height, const std::vector<Bytes>& levels, uint32_t value = 0) {
  Bytes out(kTextureHeaderSize);
  TextureHeader header;
  header.tag = tag;
  header.value = value;
  header.width = width;
  header.height = height;
  header.level_count = static_cast<uint32_t>(levels.size());
  for (const Bytes& level : levels) {
    unsigned char count[4];
    PutLe32(count, static_cast<uint32_t>(level.size()));
    out.insert(out.end(), count, count + 4);
    out.insert(out.end(), level.begin(), level.end());
  }
  header.levels_size = static_cast<uint32_t>(out.size() - kTextureHeaderSize);
  header.Encode(out.data());
  return out;
}

Bytes RandomPixels(size_t count, uint32_t seed) {
  const std::string random = storetest::RandomBytes(count * 4, seed);
  return Bytes(random.begin(), random.end());
}

Bytes Built(uint32_t tag, const Bytes& rgba, uint32_t width, uint32_t height, int quality = -1) {
  TextureBuildOptions options;
  options.tag = tag;
  options.webp_quality = quality;
  options.value = 0x5EED;
  Bytes out;
  std::string error;
  EXPECT_TRUE(BuildTextureContainer(rgba.data(), width, height, options, &out, &error)) << error;
  return out;
}

// Runs the conversion the way the package manager asks for it.
class ConvertTest : public ::testing::Test {
 protected:
  // Empty when the conversion is refused.
  Bytes Convert(const Bytes& container, uint32_t kind = kTextureConversionKind) {
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    if (!ConvertFileContent(fixture_.context(), &converter_, kind, container.data(),
                            static_cast<uint32_t>(container.size()), &buffer, &length, 0))
      return {};
    EXPECT_EQ(buffer[length], 0);  // the terminating zero after the content
    Bytes out(buffer, buffer + length);
    fixture_.context().Free(buffer);
    return out;
  }

  storetest::StoreFixtureContext fixture_;
  TextureFileConverter converter_;
};

void ExpectConverted(const Bytes& converted, uint32_t tag, uint16_t width, uint16_t height, uint32_t value,
                     const Bytes& bgra) {
  ASSERT_EQ(converted.size(), kTextureSingleLevelOverhead + bgra.size());
  const TextureHeader h = TextureHeader::Decode(converted.data());
  EXPECT_EQ(h.magic, kTextureMagic);
  EXPECT_EQ(h.tag, tag);
  EXPECT_EQ(h.value, value);
  EXPECT_EQ(h.levels_size, bgra.size() + 4);
  EXPECT_EQ(h.width, width);
  EXPECT_EQ(h.height, height);
  EXPECT_EQ(h.level_count, 1u);
  EXPECT_EQ(GetLe32(converted.data() + kTextureHeaderSize), bgra.size());
  EXPECT_TRUE(std::equal(bgra.begin(), bgra.end(), converted.begin() + kTextureSingleLevelOverhead));
}

TEST_F(ConvertTest, RawPixelsComeOutInBlueGreenRedAlphaOrder) {
  const Bytes pixel = {0x01, 0x02, 0x03, 0x04};
  Bytes four;
  for (int i = 0; i < 4; ++i) four.insert(four.end(), pixel.begin(), pixel.end());
  const Bytes converted = Convert(Container(kTextureRgba, 2, 2, {four}, 77));
  ExpectConverted(converted, kTextureArgb, 2, 2, 77, SwapRedBlue(four));
  EXPECT_EQ(converted[kTextureSingleLevelOverhead], 0x03);
  EXPECT_EQ(GetLe32(converted.data() + 12), 20u);

  // A 4 x 4 bordered image is a table of 36 pixels.
  const Bytes table = RandomPixels(36, 1);
  ExpectConverted(Convert(Container(kTextureBorderedRgba, 4, 4, {table}, 9)), kTextureBorderedArgb, 4, 4, 9,
                  SwapRedBlue(table));

  // Smaller levels behind level 0 are dropped.
  const Bytes level0 = RandomPixels(15, 2);
  ExpectConverted(Convert(Container(kTextureRgba, 5, 3, {level0, RandomPixels(2, 3), RandomPixels(1, 4)})),
                  kTextureArgb, 5, 3, 0, SwapRedBlue(level0));

  // A thin bordered image needs more room than the customary estimate.
  const Bytes thin = RandomPixels(3 * 402, 5);
  ExpectConverted(Convert(Container(kTextureBorderedRgba, 1, 400, {thin})), kTextureBorderedArgb, 1, 400, 0,
                  SwapRedBlue(thin));
}

TEST_F(ConvertTest, WebpLevelsDecodeToTheImageTheyWereMadeFrom) {
  const uint32_t w = 37, h = 19;
  const Bytes rgba = RandomPixels(w * h, 7);  // random alpha, colour under clear pixels kept by lossless
  ExpectConverted(Convert(Built(kTextureWebp, rgba, w, h)), kTextureArgb, w, h, 0x5EED, SwapRedBlue(rgba));
  ExpectConverted(Convert(Built(kTextureBorderedWebp, rgba, w, h)), kTextureBorderedArgb, w, h, 0x5EED,
                  SwapRedBlue(Framed(rgba, w, h)));

  // Lossy: the size and the header are exact, the colours close.
  Bytes smooth(w * h * 4);
  for (size_t i = 0; i < smooth.size(); ++i)
    smooth[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : (i / 4 % w) * 5 + (i % 4) * 20);
  const Bytes lossy = Convert(Built(kTextureWebp, smooth, w, h, 90));
  ASSERT_EQ(lossy.size(), kTextureSingleLevelOverhead + smooth.size());
  const Bytes expected = SwapRedBlue(smooth);
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::abs(int(lossy[kTextureSingleLevelOverhead + i]) - int(expected[i])));
  EXPECT_LE(worst, 24);
}

TEST_F(ConvertTest, FormatsAndKindsTheConverterLeavesAlone) {
  const Bytes rgba = Container(kTextureRgba, 1, 1, {{1, 2, 3, 4}});
  uint32_t needed = 0;
  // Already in the game's form, or unknown.
  for (uint32_t tag : {kTextureArgb, kTextureBorderedArgb, TextureTag("DXT5")}) {
    const Bytes c = Container(tag, 1, 1, {RandomPixels(9, 1)});
    EXPECT_FALSE(converter_.QueryConvertedSize(1, c.data(), static_cast<uint32_t>(c.size()), &needed));
    EXPECT_TRUE(Convert(c).empty());
  }
  // Kinds 2 and 3 only when enabled; every other kind converts.
  EXPECT_TRUE(Convert(rgba, 2).empty());
  EXPECT_TRUE(Convert(rgba, 3).empty());
  for (uint32_t kind : {1u, 4u, 15u}) EXPECT_FALSE(Convert(rgba, kind).empty()) << kind;
  converter_.enable_kind2 = 1;
  converter_.enable_kind3 = 1;
  EXPECT_FALSE(Convert(rgba, 2).empty());
  EXPECT_FALSE(Convert(rgba, 3).empty());
}

TEST_F(ConvertTest, RoomIsAskedForFirstAndATooSmallBufferIsRefused) {
  const Bytes c = Container(kTextureRgba, 8, 4, {RandomPixels(32, 3)});
  uint32_t needed = 0;
  ASSERT_TRUE(converter_.QueryConvertedSize(1, c.data(), static_cast<uint32_t>(c.size()), &needed));
  EXPECT_EQ(needed, 8u * 4 * 8 + 1024);
  Bytes out(needed);
  uint32_t length = 32 * 4 + 27;  // one byte short
  EXPECT_FALSE(converter_.Convert(1, c.data(), static_cast<uint32_t>(c.size()), out.data(), &length));
  EXPECT_EQ(length, 32u * 4 + 28);
  length = needed;
  EXPECT_TRUE(converter_.Convert(1, c.data(), static_cast<uint32_t>(c.size()), out.data(), &length));
  EXPECT_EQ(length, 32u * 4 + 28);
  EXPECT_FALSE(converter_.Convert(1, c.data(), static_cast<uint32_t>(c.size()), nullptr, &length));
  EXPECT_FALSE(converter_.Convert(1, c.data(), static_cast<uint32_t>(c.size()), out.data(), nullptr));
  EXPECT_FALSE(converter_.QueryConvertedSize(1, c.data(), static_cast<uint32_t>(c.size()), nullptr));
}

TEST_F(ConvertTest, DamagedContainersAreRefused) {
  const uint32_t w = 16, h = 8;
  const Bytes rgba = RandomPixels(w * h, 11);
  const Bytes webp = Built(kTextureWebp, rgba, w, h);
  const Bytes webp_level(webp.begin() + kTextureSingleLevelOverhead, webp.end());
  auto with_level_count = [](Bytes c, uint32_t count) {
    PutLe32(c.data() + kTextureHeaderSize, count);
    return c;
  };
  Bytes wrong_magic = Container(kTextureRgba, w, h, {rgba});
  wrong_magic[3] = '2';
  Bytes no_levels = Container(kTextureRgba, w, h, {rgba});
  PutLe32(no_levels.data() + 20, 0);
  const Bytes one_pixel = Container(kTextureRgba, 1, 1, {{1, 2, 3, 4}});
  Bytes short_webp_level(webp_level.begin(), webp_level.begin() + webp_level.size() / 2);
  // A 64 x 32 WebP image in a container that says 64 x 64.
  const Bytes wide = RandomPixels(64 * 32, 12);
  Bytes wrong_size_webp = Built(kTextureWebp, wide, 64, 32);
  wrong_size_webp[18] = 64;

  const struct Case {
    const char* what;
    Bytes container;
  } cases[] = {
      {"wrong magic", wrong_magic},
      {"header and one byte", Bytes(one_pixel.begin(), one_pixel.begin() + kTextureHeaderSize + 1)},
      {"no level", no_levels},
      {"level past the end", with_level_count(Container(kTextureRgba, w, h, {rgba}), w * h * 4 + 1)},
      {"level size wrapping around", with_level_count(Container(kTextureRgba, w, h, {rgba}), 0xFFFFFFFFu)},
      {"fewer pixels than the size", Container(kTextureRgba, w, h, {Bytes(rgba.begin(), rgba.end() - 4)})},
      {"size past 4 GiB", Container(kTextureRgba, 0xFFFF, 0xFFFF, {rgba})},
      {"bordered size past 4 GiB", Container(kTextureBorderedRgba, 0xFFFE, 0xFFFF, {rgba})},
      {"colour table without its border", Container(kTextureBorderedRgba, w, h, {rgba})},
      {"truncated WebP", Container(kTextureWebp, w, h, {short_webp_level})},
      {"WebP cut short by the file", Bytes(webp.begin(), webp.end() - 10)},
      {"WebP of another size", wrong_size_webp},
      {"WebP without border in a bordered container", Container(kTextureBorderedWebp, w, h, {webp_level})},
      {"not WebP at all", Container(kTextureWebp, w, h, {rgba})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Convert(c.container).empty());
    // Straight into a buffer of any size, bypassing the room query.
    Bytes out(1 << 20);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_FALSE(
        converter_.Convert(1, c.container.data(), static_cast<uint32_t>(c.container.size()), out.data(), &length));
  }
}

// A lossless WebP of a few bytes: RIFF and VP8L headers naming a picture of
// `width` x `height`, then filler. libwebp's feature query believes it.
Bytes TinyWebp(uint32_t width, uint32_t height, size_t size = 72) {
  Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0, 0x2F};
  const uint32_t bits = (width - 1) | (height - 1) << 14 | 1u << 28;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  out.resize(size, 0);
  PutLe32(out.data() + 4, static_cast<uint32_t>(size - 8));
  PutLe32(out.data() + 16, static_cast<uint32_t>(size - 20));
  return out;
}

// A container of about 100 bytes whose WebP header agrees with its header's
// huge size asked for gigabytes of room; sizes past the game's largest
// texture are refused, at the limit they are still asked for.
TEST_F(ConvertTest, TinyContainerClaimingAHugePictureIsRefused) {
  const struct Case {
    const char* what;
    uint32_t tag;
    uint32_t side;  // of the header; the WebP adds the border
    bool accepted;
  } cases[] = {
      {"WebP of 16383 x 16383", kTextureWebp, 16383, false},
      {"bordered WebP of 16381 x 16381", kTextureBorderedWebp, 16381, false},
      {"WebP one pixel past the limit", kTextureWebp, kTextureMaxSide + 1, false},
      {"WebP at the limit", kTextureWebp, kTextureMaxSide, true},
      {"bordered WebP at the limit", kTextureBorderedWebp, kTextureMaxSide, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t border = c.tag == kTextureBorderedWebp ? 2 : 0;
    const Bytes container = Container(c.tag, static_cast<uint16_t>(c.side), static_cast<uint16_t>(c.side),
                                      {TinyWebp(c.side + border, c.side + border)});
    ASSERT_LE(container.size(), 100u);
    uint32_t needed = 0;
    EXPECT_EQ(converter_.QueryConvertedSize(1, container.data(), static_cast<uint32_t>(container.size()), &needed),
              c.accepted);
    if (c.accepted) {
      EXPECT_LE(needed, uint64_t(kTextureMaxSide) * kTextureMaxSide * 8 + 1024);
    }
  }
  // Raw pixels past the limit are refused too, and the builder makes none.
  const Bytes row = RandomPixels(kTextureMaxSide + 1, 3);
  Bytes out(1 << 16);
  uint32_t length = static_cast<uint32_t>(out.size());
  const Bytes wide = Container(kTextureRgba, kTextureMaxSide + 1, 1, {row});
  EXPECT_FALSE(converter_.Convert(1, wide.data(), static_cast<uint32_t>(wide.size()), out.data(), &length));
  TextureBuildOptions options;
  options.tag = kTextureRgba;
  Bytes built;
  std::string error;
  EXPECT_FALSE(BuildTextureContainer(row.data(), kTextureMaxSide + 1, 1, options, &built, &error));
  EXPECT_EQ(error, "a texture of the game measures at most 4096 x 4096 pixels");
}

// What the package writer gets for a delivered texture record.
class DeliveredTextureTest : public ConvertTest {
 protected:
  // The stored bytes of a prepared record, unscrambled and uncompressed,
  // after the loose-file prefix.
  Bytes Content(const PackageEntry& entry, const unsigned char* stored, uint32_t prefix_length) {
    Bytes bytes(stored, stored + entry.stored_size);
    if (entry.IsScrambled()) ScrambleBuffer(entry.file_id, bytes.data(), entry.stored_size);
    if (entry.Codec() == kCompressNone) return Bytes(bytes.begin() + prefix_length, bytes.end());
    unsigned char* plain = nullptr;
    Compresser compresser(fixture_.context());
    EXPECT_TRUE(compresser.Uncompress(bytes.data() + prefix_length, entry.stored_size - prefix_length, entry.Codec(),
                                      &plain, entry.uncompressed_size, 0));
    if (plain == nullptr) return {};
    Bytes out(plain, plain + entry.uncompressed_size);
    fixture_.context().Free(plain);
    return out;
  }
};

TEST_F(DeliveredTextureTest, ARecordAskingForConversionIsStoredConverted) {
  const uint32_t w = 24, h = 12;
  Bytes rgba(w * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : i / 4 % 7 * 30);
  const Bytes webp = Built(kTextureWebp, rgba, w, h);
  const LooseFileInfo loose{"textures/wall.vmt", 0x20, 0};
  const struct Case {
    const char* what;
    uint8_t codec;
    bool scramble;
    const LooseFileInfo* loose;
  } cases[] = {{"plain", kCompressNone, false, nullptr},
               {"scrambled, kept with LZO", kCompressLzo, true, nullptr},
               {"loose, kept with Snappy", kCompressSnappy, false, &loose}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltRecord delivered;
    ASSERT_TRUE(BuildRecord(fixture_.context(), ComputeFileId("textures/wall.vmt"), webp.data(),
                            static_cast<uint32_t>(webp.size()), 3, c.codec, c.scramble, c.loose, &delivered,
                            kTextureConversionKind));
    EXPECT_EQ(delivered.entry.flags >> 4, kTextureConversionKind);
    PackageEntry record = delivered.entry;
    unsigned char* prepared = nullptr;
    ASSERT_TRUE(PrepareDeliveredRecord(fixture_.context(), &converter_, &record, delivered.data,
                                       delivered.entry.stored_size, &prepared));
    EXPECT_EQ(record.flags >> 4, 0);
    EXPECT_EQ(record.flags & 0x0F, delivered.entry.flags & 0x0F);
    EXPECT_EQ(record.uncompressed_size, kTextureSingleLevelOverhead + w * h * 4);
    // The converted pixels compress well: the wanted codec is used.
    EXPECT_EQ(record.compress_type, c.codec | c.codec << 4);
    const uint32_t prefix_length = c.loose ? LooseFilePrefixLength(static_cast<unsigned char>(loose.path.size())) : 0;
    const Bytes converted = Content(record, prepared, prefix_length);
    if (c.loose) {
      // Path, attributes and time as delivered; the check is that of the
      // converted content, which is what lands on disk.
      EXPECT_EQ(std::memcmp(prepared, delivered.data, prefix_length - 4), 0);
      EXPECT_EQ(GetLe32(prepared + prefix_length - 4), Crc32(converted.data(), converted.size()));
    }
    ExpectConverted(converted, kTextureArgb, w, h, 0x5EED, SwapRedBlue(rgba));
    fixture_.context().Free(prepared);
    fixture_.context().Free(delivered.data);
  }
}

TEST_F(DeliveredTextureTest, ADamagedContainerIsStoredAsDelivered) {
  Bytes damaged = Built(kTextureWebp, RandomPixels(64, 4), 8, 8);
  damaged.resize(damaged.size() - 20);
  BuiltRecord delivered;
  ASSERT_TRUE(BuildRecord(fixture_.context(), ComputeFileId("bad.vmt"), damaged.data(),
                          static_cast<uint32_t>(damaged.size()), 1, kCompressNone, true, nullptr, &delivered,
                          kTextureConversionKind));
  PackageEntry record = delivered.entry;
  unsigned char* prepared = nullptr;
  EXPECT_FALSE(PrepareDeliveredRecord(fixture_.context(), &converter_, &record, delivered.data,
                                      delivered.entry.stored_size, &prepared));
  EXPECT_EQ(prepared, nullptr);
  unsigned char before[kEntrySize], after[kEntrySize];
  delivered.entry.Encode(before);
  record.Encode(after);
  EXPECT_EQ(std::memcmp(before, after, kEntrySize), 0);
  fixture_.context().Free(delivered.data);
}

}  // namespace
