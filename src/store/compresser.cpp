/*
 * Packs and unpacks whole buffers with LZO, LZMA or Snappy, with one switch for each direction. A
 * codec writes behind the prefix space of a single buffer from AllocOutput, which is then handed
 * over through *out on success or freed on failure. Compress treats a result no smaller than its
 * input as a failure. Uncompress compares the length recorded in LZMA and Snappy streams before it
 * allocates, and the decoded length of compressed input afterwards. The name functions at the end
 * share one table.
 */
#include "store/compresser.h"

#include <cstring>
#include <limits>
#include <mutex>

#include <lzo/lzo1x.h>
#include <snappy-c.h>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "store/package_format.h"

namespace FileSystem {
namespace {

constexpr const char* kCompressTag = "FileSystem::Compresser::Compress";
constexpr const char* kUncompressTag = "FileSystem::Compresser::Uncompress";

// The LZMA SDK's allocator, taking memory from the store's allocator.
struct LzmaAllocator {
  ISzAlloc functions;
  IMemoryAllocator* allocator;

  explicit LzmaAllocator(IMemoryAllocator* a) : allocator(a) {
    functions.Alloc = &LzmaAllocatorAllocate;
    functions.Free = &LzmaAllocatorFree;
  }
  static void* LzmaAllocatorAllocate(void* p, size_t size) {
    if (size == 0) return nullptr;
    return static_cast<LzmaAllocator*>(p)->allocator->Alloc(size, "FileSystem::LzmaAllocator::LzmaAllocatorAllocate",
                                                            __LINE__);
  }
  static void LzmaAllocatorFree(void* p, void* address) {
    if (address != nullptr) static_cast<LzmaAllocator*>(p)->allocator->Free(address);
  }
};
static_assert(offsetof(LzmaAllocator, functions) == 0, "the SDK hands back the ISzAlloc pointer");

// The function-local static runs lzo_init once, even when threads arrive together. A failed start
// is remembered, so LZO then stays unavailable for the life of the process.
bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

}  // namespace

// Takes a 64-bit size so callers can add prefix and overhead without wrapping. With a 32-bit
// size_t, a request for 0xFFFFFFFF bytes plus a terminator is refused here instead of becoming a
// tiny allocation.
unsigned char* Compresser::AllocOutput(uint64_t size, const char* tag) {
  // Sizes come from 32-bit lengths; refuse what the address space cannot hold.
  if (size == 0 || size > std::numeric_limits<size_t>::max() || size > 0xFFFFFFFFull + 0x10000ull) return nullptr;
  return static_cast<unsigned char*>(context_.Alloc(static_cast<size_t>(size), tag, __LINE__));
}

bool Compresser::Compress(const void* input, uint32_t n, uint32_t compress_type, unsigned char** out,
                          uint32_t* out_length, uint32_t prefix_space) {
  // *out and *out_length are written only on success, so after false the caller has nothing to
  // free.
  if (input == nullptr || n == 0 || out == nullptr || out_length == nullptr) return false;
  const unsigned char* src = static_cast<const unsigned char*>(input);
  switch (compress_type) {
    case kCompressNone: return false;  // nothing to gain
    case kCompressLzo: {
      if (!LzoReady()) return false;
      void* work = context_.Alloc(LZO1X_999_MEM_COMPRESS, kCompressTag, __LINE__);
      if (work == nullptr) return false;
      // LZO can expand data it cannot pack, by up to n / 16 + 67 bytes. For n = 1600 and no prefix
      // that makes 1600 + 100 + 67 = 1767 bytes.
      unsigned char* buffer = AllocOutput(uint64_t(prefix_space) + n + n / 16 + 67, kCompressTag);
      if (buffer == nullptr) {
        context_.Free(work);
        return false;
      }
      lzo_uint produced = 0;
      int rc = lzo1x_999_compress(src, n, buffer + prefix_space, &produced, work);
      context_.Free(work);
      // A codec error and a result that saves nothing give the same false: 100 bytes packed into
      // 100 are thrown away.
      if (rc != LZO_E_OK || produced >= n) {
        context_.Free(buffer);
        return false;
      }
      *out = buffer;
      *out_length = static_cast<uint32_t>(produced);
      return true;
    }
    case kCompressLzma: {
      // Room for growth on data that does not pack: n = 1000 gives 1100 + 16416 = 17516 bytes. The
      // encoder is offered 13 fewer, since the header comes out of the same capacity.
      uint64_t capacity = uint64_t(n) * 11 / 10 + 16416;
      unsigned char* buffer = AllocOutput(prefix_space + capacity, kCompressTag);
      if (buffer == nullptr) return false;
      unsigned char* header = buffer + prefix_space;
      CLzmaEncProps props;
      LzmaEncProps_Init(&props);  // default properties: level 5
      LzmaAllocator allocator(context_.allocator);
      SizeT produced = static_cast<SizeT>(capacity - kLzmaHeaderSize);
      SizeT props_size = kLzmaPropsSize;
      SRes rc = LzmaEncode(header + kLzmaHeaderSize, &produced, src, n, &props, header, &props_size, 0, nullptr,
                           &allocator.functions, &allocator.functions);
      // The header counts towards the result. For n = 1000, a stream of 986 bytes makes 999 and is
      // kept, while 987 makes 1000 and is refused.
      if (rc != SZ_OK || props_size != kLzmaPropsSize || uint64_t(produced) + kLzmaHeaderSize >= n) {
        context_.Free(buffer);
        return false;
      }
      // The encoder wrote only the 5 property bytes, so the rest of the header is filled in here.
      // Uncompress compares the length at offset 5 with the one it is given and refuses the stream
      // when they differ.
      PutLe32(header + 5, n);
      PutLe32(header + 9, 0);
      *out = buffer;
      *out_length = static_cast<uint32_t>(produced + kLzmaHeaderSize);
      return true;
    }
    case kCompressSnappy: {
      // This is Snappy's own worst-case bound. snappy_compress refuses to start with a smaller
      // capacity, even if the actual result would fit.
      uint64_t capacity = uint64_t(n) + n / 6 + 32;
      unsigned char* buffer = AllocOutput(prefix_space + capacity, kCompressTag);
      if (buffer == nullptr) return false;
      size_t produced = static_cast<size_t>(capacity);
      snappy_status rc = snappy_compress(reinterpret_cast<const char*>(src), n,
                                         reinterpret_cast<char*>(buffer + prefix_space), &produced);
      if (rc != SNAPPY_OK || produced >= n) {
        context_.Free(buffer);
        return false;
      }
      *out = buffer;
      *out_length = static_cast<uint32_t>(produced);
      return true;
    }
    default:
      STORE_LOG(context_, kLogError, "Compress file failed with unknown compress type %u.", compress_type);
      return false;
  }
}

bool Compresser::Uncompress(const void* input, uint32_t input_length, uint32_t compress_type, unsigned char** out,
                            uint32_t uncompressed_length, uint32_t prefix_space) {
  // Cleared before any check, so that a call refused for its input does not report the memory
  // failure of an earlier one.
  out_of_memory_ = false;
  if (input == nullptr || input_length == 0 || out == nullptr || uncompressed_length == 0) return false;
  const unsigned char* src = static_cast<const unsigned char*>(input);
  if (compress_type > kCompressSnappy) {
    STORE_LOG(context_, kLogError, "Decompress file failed with unknown compress type %u.", compress_type);
    return false;
  }
  // The plain case below copies `uncompressed_length` bytes from the input, so unequal lengths
  // would read past its end or drop its tail.
  if (compress_type == kCompressNone && input_length != uncompressed_length) return false;
  // Streams that announce their length are checked before the output is
  // allocated: a garbage entry claiming gigabytes costs nothing.
  if (compress_type == kCompressLzma && (input_length < kLzmaHeaderSize || GetLe32(src + 5) != uncompressed_length)) {
    STORE_LOG(context_, kLogError, "Decompress file by lzma failed.");
    return false;
  }
  if (compress_type == kCompressSnappy) {
    size_t recorded = 0;
    if (snappy_uncompressed_length(reinterpret_cast<const char*>(src), input_length, &recorded) != SNAPPY_OK ||
        recorded != uncompressed_length) {
      STORE_LOG(context_, kLogError, "Decompress file by snappy failed.");
      return false;
    }
  }

  // The extra byte holds the terminating zero written at the end; it is not part of the content
  // length.
  unsigned char* buffer = AllocOutput(uint64_t(prefix_space) + uncompressed_length + 1, kUncompressTag);
  if (buffer == nullptr) {
    out_of_memory_ = true;
    return false;
  }
  unsigned char* dest = buffer + prefix_space;
  bool ok = false;
  const char* failure = nullptr;
  switch (compress_type) {
    case kCompressNone:
      std::memcpy(dest, src, uncompressed_length);
      ok = true;
      break;
    case kCompressLzo: {
      // `produced` goes in as the room available and comes back as the bytes written. The
      // bounds-checked decoder fails on a stream that needs more room, and the comparison catches
      // one that yields less.
      lzo_uint produced = uncompressed_length;
      ok = LzoReady() && lzo1x_decompress_safe(src, input_length, dest, &produced, nullptr) == LZO_E_OK &&
           produced == uncompressed_length;
      failure = "Decompress file by lzo failed.";
      break;
    }
    case kCompressLzma: {
      failure = "Decompress file by lzma failed.";
      LzmaAllocator allocator(context_.allocator);
      SizeT produced = uncompressed_length;
      SizeT consumed = input_length - kLzmaHeaderSize;
      ELzmaStatus status;
      // The stream need not carry an end mark, as decoding may stop once the output is full. A
      // stream that ends early is caught by the comparison of `produced`.
      SRes rc = LzmaDecode(dest, &produced, src + kLzmaHeaderSize, &consumed, src, kLzmaPropsSize, LZMA_FINISH_ANY,
                           &status, &allocator.functions);
      ok = rc == SZ_OK && produced == uncompressed_length;
      // The decoder allocates working tables of its own, so memory can run out even after the
      // output buffer was obtained. Callers use this flag to tell a shortage from damaged data.
      out_of_memory_ = rc == SZ_ERROR_MEM;
      break;
    }
    case kCompressSnappy: {
      failure = "Decompress file by snappy failed.";
      size_t produced = uncompressed_length;
      ok = snappy_uncompress(reinterpret_cast<const char*>(src), input_length, reinterpret_cast<char*>(dest),
                             &produced) == SNAPPY_OK &&
           produced == uncompressed_length;
      break;
    }
  }
  if (!ok) {
    if (failure != nullptr) STORE_LOG(context_, kLogError, "%s", failure);
    context_.Free(buffer);
    return false;
  }
  dest[uncompressed_length] = 0;
  *out = buffer;
  return true;
}

namespace {
// Serves both lookups, so a name that parses prints back unchanged. A new codec needs a row here
// as well as a case in both switches.
constexpr struct {
  const char* name;
  uint8_t type;
} kCodecNames[] = {
    {"none", kCompressNone}, {"lzo", kCompressLzo}, {"lzma", kCompressLzma}, {"snappy", kCompressSnappy}};
}  // namespace

// The match is exact and case-sensitive: "LZMA" fails. *compress_type is left untouched on
// failure.
bool ParseCodecName(std::string_view name, uint8_t* compress_type) {
  for (const auto& codec : kCodecNames) {
    if (name == codec.name) {
      *compress_type = codec.type;
      return true;
    }
  }
  return false;
}

const char* CodecName(uint8_t compress_type) {
  for (const auto& codec : kCodecNames) {
    if (compress_type == codec.type) return codec.name;
  }
  return "?";
}

}  // namespace FileSystem
