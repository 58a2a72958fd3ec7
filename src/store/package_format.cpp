/*
 * Converts the package header, index block heads and 36-byte entries between memory and their
 * little-endian form on disk, sizes allocations for stored data, and parses and vets loose-file
 * prefixes. Decoding copies fields as they stand, so a caller has to ask IsValid or CheckIsRight
 * before relying on them. Header and block head compute a fresh check when encoded, while an entry
 * writes whatever entry_check it holds, so that has to be set beforehand.
 */
#include "store/package_format.h"

#include "base/crc32.h"

namespace FileSystem {

PackageHeader PackageHeader::Decode(const unsigned char* b) {
  PackageHeader h;
  h.magic = GetLe32(b);
  h.generation = GetLe32(b + 4);
  h.used_size = GetLe32(b + 8);
  h.check = GetLe32(b + 12);
  return h;
}

uint32_t PackageHeader::ComputeCheck() const {
  unsigned char b[12];
  PutLe32(b, magic);
  PutLe32(b + 4, generation);
  PutLe32(b + 8, used_size);
  return Crc32(b, sizeof(b));
}

void PackageHeader::Encode(unsigned char* b) const {
  PutLe32(b, magic);
  PutLe32(b + 4, generation);
  PutLe32(b + 8, used_size);
  PutLe32(b + 12, ComputeCheck());
}

bool PackageHeader::IsValid(uint64_t file_length) const {
  // used_size is compared with the real file length, so a header whose used_size is 0xFFFFFFFF
  // fails on any shorter file, even when its check is right.
  return magic == kPackageMagic && file_length >= used_size && check == ComputeCheck();
}

IndexBlockHead IndexBlockHead::Decode(const unsigned char* b) {
  IndexBlockHead h;
  h.capacity = GetLe32(b);
  h.count = GetLe32(b + 4);
  h.next = GetLe32(b + 8);
  h.check = GetLe32(b + 12);
  return h;
}

uint32_t IndexBlockHead::ComputeCheck() const {
  unsigned char b[12];
  PutLe32(b, capacity);
  PutLe32(b + 4, count);
  PutLe32(b + 8, next);
  return Crc32(b, sizeof(b));
}

void IndexBlockHead::Encode(unsigned char* b) const {
  PutLe32(b, capacity);
  PutLe32(b + 4, count);
  PutLe32(b + 8, next);
  PutLe32(b + 12, ComputeCheck());
}

PackageEntry PackageEntry::Decode(const unsigned char* b) {
  PackageEntry e;
  e.file_id = uint64_t(GetLe32(b)) | uint64_t(GetLe32(b + 4)) << 32;
  e.offset = GetLe32(b + 8);
  e.stored_size = GetLe32(b + 12);
  e.allocated_size = GetLe32(b + 16);
  e.uncompressed_size = GetLe32(b + 20);
  e.version = static_cast<uint16_t>(b[24] | b[25] << 8);
  e.flags = b[26];
  e.compress_type = b[27];
  e.content_check = GetLe32(b + 28);
  e.entry_check = GetLe32(b + 32);
  return e;
}

void PackageEntry::Encode(unsigned char* b) const {
  PutLe32(b, static_cast<uint32_t>(file_id));
  PutLe32(b + 4, static_cast<uint32_t>(file_id >> 32));
  PutLe32(b + 8, offset);
  PutLe32(b + 12, stored_size);
  PutLe32(b + 16, allocated_size);
  PutLe32(b + 20, uncompressed_size);
  b[24] = static_cast<unsigned char>(version);
  b[25] = static_cast<unsigned char>(version >> 8);
  b[26] = flags;
  b[27] = compress_type;
  PutLe32(b + 28, content_check);
  PutLe32(b + 32, entry_check);
}

uint32_t PackageEntry::ComputeCheck() const {
  unsigned char b[kEntrySize];
  Encode(b);
  // Sums only the first 32 bytes, because bytes 32 to 35 hold entry_check itself.
  return Crc32(b, 32);
}

uint32_t MinimalAllocation(const PackageEntry& record) {
  if (record.stored_size == 0) return 0;
  uint64_t need = record.stored_size;
  // The zero byte can cost a whole step: 16 plain bytes need 17 and get 24, while 16 compressed
  // bytes get 16.
  if (record.Codec() == kCompressNone && !record.IsScrambled()) need += 1;
  return RoundUp8(need);
}

uint32_t SingleRuleAllocation(uint32_t requested, uint32_t minimal, uint64_t file_length) {
  if (requested < minimal) return minimal;
  // The cap comes before the rounding: a request of 5000 with a minimum of 104 in a 4096-byte file
  // gives 4096.
  uint64_t capped = requested < file_length ? requested : file_length;
  uint32_t rounded = RoundUp8(capped);
  return rounded > minimal ? rounded : minimal;
}

uint32_t BatchRuleAllocation(uint32_t requested, uint32_t minimal) {
  if (requested <= minimal) return minimal;
  // Multiplied in 64 bits, since four times a large minimum would wrap. With a minimum of 24, a
  // request of 50 gives 56 and one of 500 gives 96.
  uint64_t four = uint64_t(minimal) * 4;
  uint32_t rounded = RoundUp8(requested < four ? requested : four);
  return rounded > minimal ? rounded : minimal;
}

bool LooseFilePrefix::Parse(const unsigned char* bytes, uint32_t size, LooseFilePrefix* out) {
  if (bytes == nullptr || size < 1) return false;
  uint32_t n = bytes[0];
  uint32_t length = LooseFilePrefixLength(bytes[0]);
  // This one test covers the reads below: n = 3 needs 20 bytes, and the last one read is
  // bytes[19]. The path is a view into the caller's bytes and lives no longer than they do.
  if (size < length) return false;
  out->path = std::string_view(reinterpret_cast<const char*>(bytes + 1), n);
  out->attributes = GetLe32(bytes + 1 + n);
  out->file_time = uint64_t(GetLe32(bytes + 5 + n)) | uint64_t(GetLe32(bytes + 9 + n)) << 32;
  out->content_check = GetLe32(bytes + 13 + n);
  out->length = length;
  return true;
}

bool IsContainedRelativePath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  // Runs one step past the end so that the last component is tested like the others: "a/" fails on
  // its empty tail, "/a" on its empty head.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size()) {
      char c = path[i];
      if (c == '\0' || c == ':') return false;
      if (c != '/' && c != '\\') continue;
    }
    std::string_view part = path.substr(start, i - start);
    // Windows drops trailing dots and spaces: ".. " would name the parent.
    if (part.find_first_not_of(". ") == std::string_view::npos) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace FileSystem
