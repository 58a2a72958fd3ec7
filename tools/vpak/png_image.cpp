#include "png_image.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace {

// libpng reports errors by a long jump back into ReadRows; nothing with a
// destructor is created between the setjmp there and the jump.
[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error != nullptr) *error = message;
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

struct PngReader {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (file != nullptr) std::fclose(file);
  }
};

// Reads the header, sets the transformations to 8-bit RGBA and, once the
// caller has sized `rows`, the pixels. Returns false after a libpng error.
bool ReadRows(PngReader& r, uint32_t max_side, uint64_t max_bytes, PngImage* out, std::vector<png_bytep>* rows,
              std::string* error) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_init_io(r.png, r.file);
  png_set_sig_bytes(r.png, 8);
  png_set_user_limits(r.png, max_side, max_side);
  png_read_info(r.png, r.info);
  const png_uint_32 width = png_get_image_width(r.png, r.info);
  const png_uint_32 height = png_get_image_height(r.png, r.info);
  const int colour = png_get_color_type(r.png, r.info);
  if (uint64_t(width) * height * 4 > max_bytes) {
    *error = "the image is too large";
    return false;
  }
  png_set_expand(r.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_scale_16(r.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(r.png, r.info, PNG_INFO_tRNS))
    png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != size_t(width) * 4) {
    *error = "unexpected row layout";
    return false;
  }
  out->width = width;
  out->height = height;
  out->rgba.resize(size_t(width) * height * 4);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = out->rgba.data() + size_t(y) * width * 4;
  png_read_image(r.png, rows->data());
  png_read_end(r.png, nullptr);
  return true;
}

}  // namespace

bool ReadPngImage(const std::string& path, uint32_t max_side, uint64_t max_bytes, PngImage* out, std::string* error) {
  PngReader r;
  r.file = std::fopen(path.c_str(), "rb");
  if (r.file == nullptr) {
    *error = "cannot open the file";
    return false;
  }
  png_byte signature[8];
  if (std::fread(signature, 1, 8, r.file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    *error = "not a PNG image";
    return false;
  }
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, OnPngError, OnPngWarning);
  if (r.png == nullptr) return false;
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return false;
  std::vector<png_bytep> rows;
  PngImage image;
  if (!ReadRows(r, max_side, max_bytes, &image, &rows, error)) return false;
  *out = std::move(image);
  return true;
}
