// Stored bytes of package entries: byte 0 chooses the codec, bytes 1-3 the
// length the entry claims, the rest is what is stored. scripts/fuzz seeds it
// with streams of every codec made once by decompress_seeds, so the time goes
// to the decoders.
//
// Claims above 64 KiB are left alone: the output buffer is allocated at the
// claimed size before a stream without a length of its own (LZO) can be
// decoded, and allocating megabytes under the sanitizers held the target to
// about 140 inputs a second. The decoders' bounds do not depend on how large
// the buffer is. Nor are LZMA streams whose properties ask for large tables
// (below).
#include <cstdlib>
#include <cstring>

#include "base/allocator.h"
#include "base/store_interfaces.h"
#include "store/compresser.h"
#include "store/package_format.h"

namespace {
constexpr uint32_t kLargestClaim = 0x10000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static FileSystem::MallocAllocator allocator;
  FileSystem::StoreContext context;
  context.allocator = &allocator;
  uint32_t codec = data[0] % 4;
  uint32_t claimed = data[1] | (data[2] << 8) | (static_cast<uint32_t>(data[3]) << 16);
  if (claimed > kLargestClaim) return 0;
  // LZMA properties with more than 4 literal context and position bits make
  // the decoder allocate and clear tables of up to 6 MB per input; the
  // encoder here always writes 3 and 0, and the table code is the same.
  if (codec == FileSystem::kCompressLzma && size > 4) {
    const unsigned props = data[4];  // lc + 9 * (lp + 5 * pb); 225 and above are refused by the decoder
    if (props < 225 && props % 9 + props / 9 % 5 > 4) return 0;
  }
  FileSystem::Compresser compresser(context);
  unsigned char* out = nullptr;
  if (compresser.Uncompress(data + 4, static_cast<uint32_t>(size - 4), codec, &out, claimed, 8)) {
    if (out[8 + claimed] != 0) std::abort();  // the promised terminating zero
    allocator.Free(out);
  }
  return 0;
}
