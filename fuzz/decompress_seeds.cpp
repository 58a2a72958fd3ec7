// Writes the seeds of the decompression target into a directory: contents of
// a few kinds, compressed once here with every codec, in the target's input
// layout (codec byte, 24-bit claimed length, stored bytes). The target then
// spends its time in the decoders instead of in the encoders.
//
//   decompress_seeds DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "store/compresser.h"
#include "store/package_format.h"

using namespace FileSystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decompress_seeds DIRECTORY\n");
    return 2;
  }
  std::vector<std::string> contents;
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "tile sprite quest " + std::to_string(i % 17) + "\n";
  contents.push_back(text);
  std::string noise;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 700; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise.push_back(static_cast<char>(x));
  }
  contents.push_back(noise + text.substr(0, 700) + noise);
  contents.push_back(std::string(20000, 'z'));
  contents.push_back("a");

  MallocAllocator allocator;
  StoreContext context;
  context.allocator = &allocator;
  int written = 0;
  for (size_t k = 0; k < contents.size(); ++k) {
    const std::string& content = contents[k];
    for (uint8_t codec = kCompressNone; codec <= kCompressSnappy; ++codec) {
      std::string stored = content;
      if (codec != kCompressNone) {
        unsigned char* packed = nullptr;
        uint32_t packed_size = 0;
        if (!Compresser(context).Compress(content.data(), static_cast<uint32_t>(content.size()), codec, &packed,
                                          &packed_size, 0))
          continue;  // does not shrink
        stored.assign(reinterpret_cast<char*>(packed), packed_size);
        allocator.Free(packed);
      }
      const uint32_t claimed = static_cast<uint32_t>(content.size());
      std::string seed;
      seed.push_back(static_cast<char>(codec));
      for (int b = 0; b < 3; ++b) seed.push_back(static_cast<char>(claimed >> (8 * b)));
      seed += stored;
      std::string path = std::string(argv[1]) + "/seed_" + std::to_string(k) + "_" + CodecName(codec);
      FILE* out = std::fopen(path.c_str(), "wb");
      if (out == nullptr || std::fwrite(seed.data(), 1, seed.size(), out) != seed.size()) return 1;
      std::fclose(out);
      ++written;
    }
  }
  std::printf("%d seeds\n", written);
  return 0;
}
