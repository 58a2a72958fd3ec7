/*
 * Builds a single-level texture container from an RGBA image. The request is checked first, then
 * the image is framed if its format needs a border, encoded as WebP or copied as raw pixels, and
 * placed behind the header and a length field. Two sizes run side by side: the image size counts
 * the border, while the header size leaves it out.
 */
#include "store/texture_builder.h"

#include <webp/encode.h>

#include <algorithm>
#include <cstring>

namespace FileSystem {

namespace {

// Returns false so that a caller can set the reason and leave in one statement; `error` may be
// null.
bool Fail(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return false;
}

// The image with a one-pixel frame that repeats its edge pixels.
std::vector<unsigned char> AddBorder(const unsigned char* rgba, uint32_t width, uint32_t height) {
  const uint32_t w = width + 2, h = height + 2;
  std::vector<unsigned char> framed(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    // For a height of 2, rows 0 to 3 read source rows 0, 0, 1, 1, and columns work the same way. A
    // zero side would make `height - 1` wrap, so the caller refuses empty images first.
    const uint32_t sy = std::min(y == 0 ? 0 : y - 1, height - 1);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = std::min(x == 0 ? 0 : x - 1, width - 1);
      std::memcpy(&framed[(size_t(y) * w + x) * 4], rgba + (size_t(sy) * width + sx) * 4, 4);
    }
  }
  return framed;
}

bool EncodeWebp(const unsigned char* rgba, uint32_t width, uint32_t height, int quality,
                std::vector<unsigned char>* out) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return false;
  if (quality < 0) {
    if (!WebPConfigLosslessPreset(&config, 6)) return false;
    // Without this the encoder may change the colour of fully transparent pixels, even in lossless
    // mode.
    config.exact = 1;
  } else {
    config.quality = static_cast<float>(std::min(quality, 100));
  }
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return false;
  // Must be set before the import, which would otherwise convert the pixels to YUV and lose exact
  // colours.
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool ok = WebPPictureImportRGBA(&picture, rgba, static_cast<int>(width * 4)) && WebPEncode(&config, &picture);
  // The bytes are copied out before the writer's memory is freed below; both clean-up calls also
  // run when encoding failed.
  if (ok) out->assign(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  return ok;
}

}  // namespace

bool ParseTextureTag(const std::string& name, uint32_t* tag) {
  static const uint32_t kTags[] = {kTextureRgba,         kTextureArgb,         kTextureWebp,
                                   kTextureBorderedRgba, kTextureBorderedArgb, kTextureBorderedWebp};
  if (name.size() != 4) return false;
  // The four characters are compared as one little-endian number, so case matters and `*tag` stays
  // untouched without a match.
  const uint32_t wanted = GetLe32(reinterpret_cast<const unsigned char*>(name.data()));
  for (uint32_t t : kTags) {
    if (t == wanted) {
      *tag = t;
      return true;
    }
  }
  return false;
}

bool BuildTextureContainer(const unsigned char* rgba, uint32_t width, uint32_t height,
                           const TextureBuildOptions& options, std::vector<unsigned char>* out, std::string* error) {
  // A null image is accepted when a side is 0, since there are no pixels to read; the raw
  // unbordered formats then give a container with an empty level.
  if (out == nullptr || (rgba == nullptr && width != 0 && height != 0)) return Fail(error, "no image");
  const uint32_t tag = options.tag;
  const bool bordered = IsBorderedTexture(tag);
  const bool webp = tag == kTextureWebp || tag == kTextureBorderedWebp;
  if (!bordered && tag != kTextureRgba && tag != kTextureArgb && tag != kTextureWebp)
    return Fail(error, "unknown pixel format");
  if (options.bordered_input && !bordered) return Fail(error, "only COLR, COLA and COLW images carry a border");

  // The level's image, border included, and the size the header names.
  std::vector<unsigned char> framed;
  const unsigned char* image = rgba;
  uint32_t image_width = width, image_height = height;
  uint32_t header_width = width, header_height = height;
  if (bordered && options.bordered_input) {
    // Taking off the border must leave at least one pixel: 3 x 3 becomes 1 x 1 in the header.
    if (width < 3 || height < 3) return Fail(error, "a bordered image measures at least 3 x 3 pixels");
    header_width = width - 2;
    header_height = height - 2;
  } else if (bordered) {
    if (width == 0 || height == 0) return Fail(error, "an empty image has no edge to repeat");
    // Checked before framing, so that `width + 2` cannot wrap and size the frame wrongly.
    if (width > 0xFFFF || height > 0xFFFF) return Fail(error, "the container holds at most 65535 x 65535 pixels");
    framed = AddBorder(rgba, width, height);
    image = framed.data();
    image_width = width + 2;
    image_height = height + 2;
  }
  if (header_width > 0xFFFF || header_height > 0xFFFF)
    return Fail(error, "the container holds at most 65535 x 65535 pixels");
  if (header_width > kTextureMaxSide || header_height > kTextureMaxSide)
    return Fail(error, "a texture of the game measures at most 4096 x 4096 pixels");
  const uint64_t pixel_bytes = uint64_t(image_width) * image_height * 4;
  if (pixel_bytes + kTextureSingleLevelOverhead > 0xFFFFFFFFull) return Fail(error, "the image is too large");

  std::vector<unsigned char> level;
  if (webp) {
    // The limit applies to the image with its border, as that is what gets encoded.
    if (image_width == 0 || image_height == 0 || image_width > WEBP_MAX_DIMENSION || image_height > WEBP_MAX_DIMENSION)
      return Fail(error, "WebP holds images of 1 to 16383 pixels a side");
    if (!EncodeWebp(image, image_width, image_height, options.webp_quality, &level))
      return Fail(error, "the WebP encoder failed");
  } else {
    level.assign(image, image + pixel_bytes);
    if (tag == kTextureArgb || tag == kTextureBorderedArgb) {
      // Red, green, blue, alpha becomes blue, green, red, alpha in memory, the order the texture
      // converter also writes for these two tags.
      for (size_t i = 0; i < level.size(); i += 4) std::swap(level[i], level[i + 2]);
    }
  }
  if (level.size() > 0xFFFFFFFFu - kTextureSingleLevelOverhead) return Fail(error, "the image is too large");

  TextureHeader header;
  header.tag = tag;
  header.value = options.value;
  // Counts the level's own four-byte length field too: a 2 x 2 raw image has 16 pixel bytes, so
  // this is 20.
  header.levels_size = static_cast<uint32_t>(level.size() + 4);
  header.width = static_cast<uint16_t>(header_width);
  header.height = static_cast<uint16_t>(header_height);
  header.level_count = 1;
  out->assign(kTextureSingleLevelOverhead + level.size(), 0);
  header.Encode(out->data());
  // The length goes right after the header and the level bytes after the whole overhead, the
  // places where the converter reads them.
  PutLe32(out->data() + kTextureHeaderSize, static_cast<uint32_t>(level.size()));
  if (!level.empty()) std::memcpy(out->data() + kTextureSingleLevelOverhead, level.data(), level.size());
  return true;
}

}  // namespace FileSystem
