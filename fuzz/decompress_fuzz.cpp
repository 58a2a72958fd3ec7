// Stored bytes of package entries: byte 0 chooses the codec, bytes 1-3 the
// length the entry claims, the rest is what is stored.
#include <cstdlib>
#include <cstring>

#include "store/compresser.h"
#include "base/allocator.h"
#include "base/store_interfaces.h"

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static FileSystem::MallocAllocator allocator;
  FileSystem::StoreContext context;
  context.allocator = &allocator;
  uint32_t codec = data[0] % 4;
  uint32_t claimed = data[1] | (data[2] << 8) | (static_cast<uint32_t>(data[3]) << 16);
  FileSystem::Compresser compresser(context);
  unsigned char* out = nullptr;
  if (compresser.Uncompress(data + 4, static_cast<uint32_t>(size - 4), codec, &out, claimed, 8)) {
    if (out[8 + claimed] != 0) std::abort();  // the promised terminating zero
    allocator.Free(out);
  }
  return 0;
}
