// The on-disk layout of a package file: header, index blocks, 36-byte entries,
// the loose-file prefix, and the allocation rules of appended data.
//
//   header (16)        magic "VPAK", generation, used size, CRC of bytes 0-11
//   index block        head {capacity, count, next, CRC of bytes 0-11}, then
//                      `capacity` slots of 36 bytes; the first block is at 16
//   data               allocations, 8-byte aligned, appended below the end
//
// All integers are little-endian. Everything read from a file goes through the
// decoders here, which never trust a length or offset they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace FileSystem {

constexpr uint32_t kPackageMagic = 0x4B415056u;  // "VPAK" read as a little-endian word
constexpr uint32_t kPackageHeaderSize = 16;
constexpr uint32_t kIndexBlockHeadSize = 16;
constexpr uint32_t kEntrySize = 36;
constexpr uint32_t kIndexBlockCapacity = 1000;
constexpr uint32_t kIndexBlockSize = kIndexBlockHeadSize + kEntrySize * kIndexBlockCapacity;  // 36016
constexpr uint32_t kEmptyPackageSize = kPackageHeaderSize + kIndexBlockSize;                  // 36032
constexpr uint32_t kCondemnedUsedSize = 0xFFFFFFFFu;

enum EntryFlags : uint8_t {
  kEntryLooseFile = 0x01,
  kEntryDeleted = 0x02,
  kEntryScrambled = 0x04,
  kEntryTerminated = 0x08,
  kEntryConversionMask = 0xF0,  // delivered records only
};

enum CompressType : uint8_t { kCompressNone = 0, kCompressLzo = 1, kCompressLzma = 2, kCompressSnappy = 3 };

inline uint32_t GetLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

struct PackageHeader {
  uint32_t magic = 0;
  uint32_t generation = 0;
  uint32_t used_size = 0;
  uint32_t check = 0;

  static PackageHeader Decode(const unsigned char* bytes);
  // Writes the 16 bytes with a freshly computed check.
  void Encode(unsigned char* bytes) const;
  uint32_t ComputeCheck() const;
  // Valid: magic right, the file holds the used area, check right.
  bool IsValid(uint64_t file_length) const;
};

struct IndexBlockHead {
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint32_t next = 0;
  uint32_t check = 0;

  static IndexBlockHead Decode(const unsigned char* bytes);
  void Encode(unsigned char* bytes) const;
  uint32_t ComputeCheck() const;
  bool IsValid() const { return count <= capacity && check == ComputeCheck(); }
};

// One 36-byte slot; also the record in which delivered files travel.
struct PackageEntry {
  uint64_t file_id = 0;
  uint32_t offset = 0;
  uint32_t stored_size = 0;
  uint32_t allocated_size = 0;  // in a record for a writer: the requested allocation
  uint32_t uncompressed_size = 0;
  uint16_t version = 0;
  uint8_t flags = 0;
  uint8_t compress_type = 0;
  uint32_t content_check = 0;
  uint32_t entry_check = 0;

  static PackageEntry Decode(const unsigned char* bytes);
  // Writes the 36 bytes as they stand (entry_check included).
  void Encode(unsigned char* bytes) const;
  uint32_t ComputeCheck() const;
  bool CheckIsRight() const { return entry_check == ComputeCheck(); }

  uint8_t Codec() const { return compress_type & 0x0F; }
  uint8_t TargetCodec() const { return compress_type >> 4; }
  bool IsScrambled() const { return (flags & kEntryScrambled) != 0; }
  bool IsLooseFile() const { return (flags & kEntryLooseFile) != 0; }
  bool IsTerminated() const { return (flags & kEntryTerminated) != 0; }
};

// Offset of slot `index` of the block at `block_offset`, in 64 bits so that a
// hostile capacity cannot wrap it.
inline uint64_t SlotOffset(uint32_t block_offset, uint32_t index) {
  return uint64_t(block_offset) + kIndexBlockHeadSize + uint64_t(kEntrySize) * index;
}

// Rounds up to a multiple of 8, never above 0xFFFFFFF8.
inline uint32_t RoundUp8(uint64_t value) {
  if (value > 0xFFFFFFF8ull) return 0xFFFFFFF8u;
  return static_cast<uint32_t>((value + 7) & ~uint64_t(7));
}

// Smallest allocation of a record: its stored bytes, plus a terminating zero
// byte for plain unscrambled content, rounded up to 8; 0 without stored bytes.
uint32_t MinimalAllocation(const PackageEntry& record);
// Appending or rewriting one record.
uint32_t SingleRuleAllocation(uint32_t requested, uint32_t minimal, uint64_t file_length);
// Appending a list of records: never more than four times the minimum.
uint32_t BatchRuleAllocation(uint32_t requested, uint32_t minimal);

// The prefix in front of a loose file's stored bytes (once unscrambled):
// n, path (n bytes), attributes, file time (low, high), CRC of the file.
struct LooseFilePrefix {
  std::string_view path;
  uint32_t attributes = 0;
  uint64_t file_time = 0;
  uint32_t content_check = 0;
  uint32_t length = 0;  // 17 + n

  // False when the bytes are too short for the prefix they announce.
  static bool Parse(const unsigned char* bytes, uint32_t size, LooseFilePrefix* out);
};

inline uint32_t LooseFilePrefixLength(unsigned char first_byte) { return 17u + first_byte; }

// A relative path taken from a package may only name a place below the
// directory it belongs to: not empty, not absolute, no drive or stream
// separator ':', no empty component or one of only dots and spaces ("..",
// ".. "), no NUL byte.
bool IsContainedRelativePath(std::string_view path);

}  // namespace FileSystem
