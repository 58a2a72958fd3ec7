/*
 * Turns WebP or BMP bytes into a bitmap header, pixel rows and, where present, a palette. The data
 * is first probed as WebP and otherwise parsed as BMP, and both paths fill the same structure.
 * Sizes are checked before the pixel buffer is allocated. A failed call can leave the output
 * partly filled, so callers must go by the return value.
 */
#include "launcher/skin_image.h"

#include <cstring>

#include <webp/decode.h>

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr size_t kBitFieldsSize = 12;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitFields = 3;
constexpr int32_t kPixelsPerMetre = 2834;

// Assembles the little-endian value byte by byte, so `p` needs no alignment.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Write32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool SideOk(int64_t side) { return side > 0 && side <= kMaxSkinImageSide; }

bool DecodeWebp(const uint8_t* data, size_t size, SkinImageData& out, std::string& error) {
  int width = 0, height = 0;
  // The buffer belongs to libwebp and must go back through WebPFree on each path below.
  uint8_t* decoded = WebPDecodeBGRA(data, size, &width, &height);
  if (decoded == nullptr) {
    error = "damaged WebP image";
    return false;
  }
  if (!SideOk(width) || !SideOk(height)) {
    WebPFree(decoded);
    error = "WebP image of unusable size";
    return false;
  }
  const size_t row = static_cast<size_t>(width) * 4;
  out.pixels.resize(row * static_cast<size_t>(height));
  // WebP delivers the top row first, while the positive height written below declares bottom-up
  // rows, hence the flip.
  for (int y = 0; y < height; ++y) {  // bottom-up: the last row comes first
    std::memcpy(out.pixels.data() + row * static_cast<size_t>(height - 1 - y), decoded + row * static_cast<size_t>(y),
                row);
  }
  WebPFree(decoded);
  out.info.assign(kInfoHeaderSize, 0);
  uint8_t* h = out.info.data();
  Write32(h, kInfoHeaderSize);
  Write32(h + 4, static_cast<uint32_t>(width));
  Write32(h + 8, static_cast<uint32_t>(height));
  Write16(h + 12, 1);
  Write16(h + 14, 32);
  Write32(h + 16, kBiRgb);
  Write32(h + 20, static_cast<uint32_t>(out.pixels.size()));
  Write32(h + 24, kPixelsPerMetre);
  Write32(h + 28, kPixelsPerMetre);
  out.width = width;
  out.height = height;
  out.bit_count = 32;
  out.has_colour_table = false;
  out.copy_bytes = out.pixels.size();
  return true;
}

bool DecodeBmp(const uint8_t* data, size_t size, SkinImageData& out, std::string& error) {
  if (size < 2 || data[0] != 'B' || data[1] != 'M') {
    error = "neither a WebP image nor a BMP file";
    return false;
  }
  // Guarantees the 54 header bytes read below. The stored size must match exactly, so extra bytes
  // at the end are refused as well.
  if (size < kFileHeaderSize + kInfoHeaderSize || Read32(data + 2) != size) {
    error = "BMP file size does not match its data (truncated file)";
    return false;
  }
  const uint8_t* info = data + kFileHeaderSize;
  const int32_t width = static_cast<int32_t>(Read32(info + 4));
  const int32_t height = static_cast<int32_t>(Read32(info + 8));
  const int bit_count = Read16(info + 14);
  const uint32_t compression = Read32(info + 16);
  const uint32_t size_image = Read32(info + 20);
  const uint32_t colours_used = Read32(info + 32);
  // Widened before negating, because the lowest 32-bit value has no positive 32-bit counterpart.
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  if (width == 0 || height == 0) {
    error = "BMP image of zero size";
    return false;
  }
  // Also bounds the later size product: 16384 * 4 * 16384 is 2^30, which fits even a 32-bit
  // size_t.
  if (!SideOk(width) || !SideOk(rows)) {
    error = "BMP image of unusable size";
    return false;
  }
  if (bit_count != 1 && bit_count != 4 && bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32) {
    error = "BMP image of unsupported bit depth";
    return false;
  }
  if (compression != kBiRgb && !(compression == kBiBitFields && (bit_count == 16 || bit_count == 32))) {
    error = "compressed BMP image";
    return false;
  }
  // The bit-field masks follow the 40-byte header and push the colour table back by 12 bytes.
  size_t header_size = kInfoHeaderSize + (compression == kBiBitFields ? kBitFieldsSize : 0);
  size_t entries = 0;
  const bool colour_table = colours_used != 0 || bit_count <= 8;
  if (colour_table) {
    // A count of 0 means the full table for the depth: 16 entries at 4 bits, 256 at 8. Deeper
    // pictures have a table only if they state a count.
    entries = colours_used != 0 ? colours_used : (size_t{1} << bit_count);
    if (entries > 256) {
      error = "BMP colour table too large";
      return false;
    }
  }
  // An 8-bit picture with a full table gives 14 + 40 + 1024 = 1078.
  const size_t pixel_offset = kFileHeaderSize + header_size + entries * 4;
  if (pixel_offset > size) {
    error = "BMP file truncated in its header";
    return false;
  }
  // Can't wrap around, since the offset was just checked against the size.
  const size_t available = size - pixel_offset;
  const size_t needed = DibStride(width, bit_count) * static_cast<size_t>(rows);

  // Takes header, masks and colour table in one piece, as they lie next to each other in the file.
  out.info.assign(info, info + header_size + entries * 4);
  Write32(out.info.data(), kInfoHeaderSize);  // the header is read as 40 bytes, whatever it says
  out.width = width;
  out.height = height;
  out.bit_count = bit_count;
  out.has_colour_table = colour_table;
  out.palette.assign(info + header_size, info + header_size + entries * 4);
  if (colour_table) {
    // The bitmap is made from all rows at once.
    if (available < needed) {
      error = "BMP pixel data truncated";
      return false;
    }
    out.pixels.assign(data + pixel_offset, data + pixel_offset + needed);
    out.copy_bytes = needed;
    return true;
  }
  // Without a colour table the image-size field says how much to copy; 0 is
  // allowed for uncompressed pictures and means the whole picture.
  size_t copy = size_image != 0 ? size_image : needed;
  if (copy > available) {
    error = "BMP pixel data truncated";
    return false;
  }
  // Surplus bytes after the last row are dropped. A stated size below `needed` is kept, so
  // `pixels` may hold less than the whole picture and readers must stop at copy_bytes.
  if (copy > needed) copy = needed;
  out.pixels.assign(data + pixel_offset, data + pixel_offset + copy);
  out.copy_bytes = copy;
  return true;
}

}  // namespace

size_t DibStride(int width, int bit_count) {
  // Rounds the row's bits up to whole 32-bit units: width 3 at 24 bits is 72 bits, (72 + 31) / 32
  // = 3 units, so 12 bytes.
  return ((static_cast<size_t>(width) * static_cast<size_t>(bit_count) + 31) / 32) * 4;
}

bool DecodeSkinImage(const uint8_t* data, size_t size, SkinImageData& out, std::string& error) {
  out = SkinImageData();
  if (data == nullptr || size == 0) {
    error = "empty file";
    return false;
  }
  WebPBitstreamFeatures features;
  // Reads only the WebP header. If that fails the data is tried as BMP, so a broken WebP header is
  // reported by the BMP path.
  if (WebPGetFeatures(data, size, &features) == VP8_STATUS_OK) return DecodeWebp(data, size, out, error);
  return DecodeBmp(data, size, out, error);
}
