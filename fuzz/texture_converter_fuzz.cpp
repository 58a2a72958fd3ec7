// Texture containers as delivered: the converter asks for room first, then
// converts into exactly that much; a second conversion goes straight into a
// small buffer without asking. Containers that want more than 4 MiB are left
// out, so that one input stays cheap (the size comes from the header alone).
// No container may ask for more room than the game's largest texture needs,
// however its header and WebP header agree (scripts/fuzz seeds a 100-byte
// one claiming 16383 x 16383).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "store/texture_file_converter.h"
#include "store/texture_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  FileSystem::TextureFileConverter converter;
  const auto length = static_cast<uint32_t>(size);
  uint32_t needed = 0;
  const bool sized = converter.QueryConvertedSize(1, data, length, &needed);
  constexpr uint64_t kLargestRoom = uint64_t(FileSystem::kTextureMaxSide) * FileSystem::kTextureMaxSide * 8 + 1024;
  if (sized && needed > kLargestRoom) std::abort();
  if (sized && needed <= (4u << 20)) {
    std::vector<unsigned char> out(needed);
    uint32_t produced = needed;
    if (converter.Convert(1, data, length, out.data(), &produced) && produced > needed) std::abort();
  }
  std::vector<unsigned char> small(4096);
  uint32_t room = static_cast<uint32_t>(small.size());
  if (converter.Convert(1, data, length, small.data(), &room) && room > small.size()) std::abort();
  return 0;
}
