// Converting a WebP texture container as the store does it (room query, one
// allocation, decoding straight into the converted level) against libwebp's
// own dwebp decoding the same image, in the same run. dwebp reports its
// decoding time (-v), which leaves out reading and writing files; it decodes to
// RGBA (its build has no BGRA output), which costs libwebp the same.
//
//   texture_bench [SIDE] [RUNS]     defaults 4096 5
//
// Both a lossy (quality 80) and a lossless image; the goal is at most 1.1 x
// dwebp's time. The median of RUNS runs of each counts.
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/allocator.h"
#include "base/store_context.h"
#include "store/record_preparation.h"
#include "store/texture_file_converter.h"
#include "store/texture_format.h"

namespace fs = std::filesystem;
using namespace FileSystem;

namespace {

// Something like a painted texture: smooth shapes, fine detail, soft alpha.
std::vector<unsigned char> Picture(uint32_t side) {
  std::vector<unsigned char> rgba(size_t(side) * side * 4);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const double fx = x / double(side), fy = y / double(side);
      unsigned char* p = &rgba[(size_t(y) * side + x) * 4];
      p[0] = static_cast<unsigned char>(127 + 100 * std::sin(fx * 17 + fy * 3) + (noise >> 28));
      p[1] = static_cast<unsigned char>(127 + 100 * std::cos(fy * 11 - fx * 5) + (noise >> 29));
      p[2] = static_cast<unsigned char>(127 + 90 * std::sin((fx + fy) * 23));
      p[3] = static_cast<unsigned char>(fx < 0.5 ? 255 : 255 - (fx - 0.5) * 400);
    }
  }
  return rgba;
}

std::vector<unsigned char> Container(const uint8_t* webp, size_t size, uint32_t side) {
  std::vector<unsigned char> out(kTextureSingleLevelOverhead + size);
  TextureHeader header;
  header.tag = kTextureWebp;
  header.width = static_cast<uint16_t>(side);
  header.height = static_cast<uint16_t>(side);
  header.level_count = 1;
  header.levels_size = static_cast<uint32_t>(size + 4);
  header.Encode(out.data());
  PutLe32(out.data() + kTextureHeaderSize, static_cast<uint32_t>(size));
  std::copy(webp, webp + size, out.begin() + kTextureSingleLevelOverhead);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// dwebp's own decoding time in seconds; negative when it cannot be run.
double DwebpSeconds(const fs::path& file) {
  const std::string command = "dwebp '" + file.string() + "' -pam -v -o /dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double seconds = -1;
  char line[256];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    const char* at = std::strstr(line, "Time to decode picture:");
    if (at != nullptr) seconds = std::atof(at + std::strlen("Time to decode picture:"));
  }
  if (pclose(pipe) != 0) return -1;
  return seconds;
}

bool Measure(const char* what, const std::vector<unsigned char>& container, uint32_t side, int runs,
             const fs::path& scratch) {
  const fs::path webp_file = scratch / "texture.webp";
  {
    std::ofstream out(webp_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(container.data()) + kTextureSingleLevelOverhead,
              static_cast<std::streamsize>(container.size() - kTextureSingleLevelOverhead));
  }
  MallocAllocator allocator;
  StoreContext context;
  context.allocator = &allocator;
  TextureFileConverter converter;
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    unsigned char* converted = nullptr;
    uint32_t length = 0;
    const bool ok = ConvertFileContent(context, &converter, kTextureConversionKind, container.data(),
                                       static_cast<uint32_t>(container.size()), &converted, &length, 0);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    allocator.Free(converted);
    if (!ok || length != kTextureSingleLevelOverhead + side * side * 4) {
      std::fprintf(stderr, "texture_bench: the conversion failed\n");
      return false;
    }
    const double dwebp = DwebpSeconds(webp_file);
    if (dwebp < 0) {
      std::fprintf(stderr, "texture_bench: dwebp cannot be run (Debian package webp)\n");
      return false;
    }
    theirs.push_back(dwebp);
  }
  const double a = Median(ours), b = Median(theirs);
  std::printf("%-9s %5u x %-5u webp %8zu bytes  converter %7.1f ms  dwebp %7.1f ms  ratio %.2f (goal <= 1.10)\n", what,
              side, side, container.size() - kTextureSingleLevelOverhead, a * 1e3, b * 1e3, b > 0 ? a / b : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t side = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 4096;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (side == 0 || side > 16383) return 2;
  const fs::path scratch = fs::temp_directory_path() / ("texture_bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const std::vector<unsigned char> picture = Picture(side);
  bool ok = true;
  for (bool lossless : {false, true}) {
    uint8_t* webp = nullptr;
    const size_t size = lossless ? WebPEncodeLosslessRGBA(picture.data(), int(side), int(side), int(side * 4), &webp)
                                 : WebPEncodeRGBA(picture.data(), int(side), int(side), int(side * 4), 80, &webp);
    if (size == 0) {
      std::fprintf(stderr, "texture_bench: the WebP encoder failed\n");
      ok = false;
      break;
    }
    const std::vector<unsigned char> container = Container(webp, size, side);
    WebPFree(webp);
    ok = Measure(lossless ? "lossless" : "lossy", container, side, runs, scratch) && ok;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return ok ? 0 : 1;
}
