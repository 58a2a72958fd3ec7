/*
 * Names, builds and checks download packages. Build fixes every offset in a first pass and writes
 * header, index and stored bytes in a second, once the total size is known. On the receiving side
 * ReadIndex needs only the front of a package, checking each part before it relies on the sizes
 * found there; Verify requires the whole package and adds the content checks.
 */
#include "update/download_package.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/crc32.h"

namespace DownloadPackage {

using FileSystem::IndexBlockHead;
using FileSystem::kEntrySize;
using FileSystem::kPackageHeaderSize;
using FileSystem::PackageEntry;
using FileSystem::PackageHeader;

std::string Name(uint64_t file_id, unsigned from_version, unsigned to_version) {
  char name[64];
  // The buffer is ample: two ten-digit versions still give only 42 characters.
  std::snprintf(name, sizeof(name), "%016" PRIx64 "_%u_%u.pak", file_id, from_version, to_version);
  return name;
}

bool ParseName(const std::string& name, uint64_t* file_id, uint16_t* from_version, uint16_t* to_version) {
  const size_t first = name.find('_');
  // A missing separator is carried forward as npos, so the test of dot below catches all three.
  const size_t second = first == std::string::npos ? first : name.find('_', first + 1);
  const size_t dot = second == std::string::npos ? second : name.find('.', second + 1);
  if (first != 16 || dot == std::string::npos || name.compare(dot, std::string::npos, ".pak") != 0) return false;
  uint64_t id = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = name[i];
    // Upper-case digits are refused because Name writes lower case only. Sixteen digits of four
    // bits fill the id exactly.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    id = id << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  unsigned versions[2];
  const size_t starts[2] = {first + 1, second + 1};
  const size_t ends[2] = {second, dot};
  for (int v = 0; v < 2; ++v) {
    const size_t length = ends[v] - starts[v];
    // One spelling per version: "0" passes, "07" does not. At most five digits also means the
    // value cannot overflow before the range test, which then refuses "65536".
    if (length == 0 || length > 5 || (length > 1 && name[starts[v]] == '0')) return false;
    unsigned value = 0;
    for (size_t i = starts[v]; i < ends[v]; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    if (value > 0xFFFF) return false;
    versions[v] = value;
  }
  *file_id = id;
  *from_version = static_cast<uint16_t>(versions[0]);
  *to_version = static_cast<uint16_t>(versions[1]);
  return true;
}

bool Build(std::vector<Item>& items, std::vector<uint8_t>& out) {
  out.clear();
  // The limit on the count keeps IndexSize within 32 bits: 16777215 entries take 603979772 bytes.
  if (items.empty() || items.size() > 0xFFFFFFu) return false;
  const uint32_t count = static_cast<uint32_t>(items.size());
  // Two items of 10 and 5 bytes have an index of 32 + 72 = 104 bytes, so their data starts at 104
  // and 114 and the package is 119 bytes long.
  uint64_t offset = IndexSize(count);
  for (Item& item : items) {
    PackageEntry& e = item.entry;
    if (item.stored.size() > 0xFFFFFFF0u) return false;
    // Entries lie back to back behind the index, each reserving exactly its
    // stored bytes: a streamed reader finds every entry where the previous
    // one ended, and the package ends with the last stored byte. No zero byte
    // follows inside the package; the store adds its own when it writes.
    e.stored_size = static_cast<uint32_t>(item.stored.size());
    e.allocated_size = e.stored_size;
    e.flags &= static_cast<uint8_t>(~FileSystem::kEntryTerminated);
    e.offset = static_cast<uint32_t>(offset);
    e.content_check = FileSystem::Crc32(item.stored.data(), item.stored.size());
    // Computed from the entry itself, so it comes after the other fields have their final values.
    e.entry_check = e.ComputeCheck();
    offset += e.stored_size;
    // Tested after each item in 64 bits, so the cast of the next item's offset never loses bits.
    // On this failure out stays empty, though entries already visited have been changed.
    if (offset > 0xFFFFFFFFull) return false;
  }
  out.assign(static_cast<size_t>(offset), 0);

  PackageHeader header;
  header.magic = FileSystem::kPackageMagic;
  header.used_size = static_cast<uint32_t>(offset);
  header.Encode(out.data());
  IndexBlockHead head;
  head.capacity = count;
  head.count = count;
  head.Encode(out.data() + kPackageHeaderSize);
  for (uint32_t i = 0; i < count; ++i) {
    const Item& item = items[i];
    item.entry.Encode(out.data() + FileSystem::SlotOffset(kPackageHeaderSize, i));
    if (!item.stored.empty()) std::memcpy(out.data() + item.entry.offset, item.stored.data(), item.stored.size());
  }
  return true;
}

Check ReadIndex(const uint8_t* data, size_t available, uint32_t expected_size, uint32_t expected_index_size,
                std::vector<PackageEntry>* entries) {
  if (data == nullptr || available < kPackageHeaderSize) return Check::kBadHeader;
  PackageHeader header = PackageHeader::Decode(data);
  if (header.magic != FileSystem::kPackageMagic || header.check != header.ComputeCheck() ||
      header.used_size != expected_size) {
    return Check::kBadHeader;
  }
  // The front may end right after the header, so the length is tested again before the block head
  // is read.
  if (available < kPackageHeaderSize + FileSystem::kIndexBlockHeadSize) return Check::kBadIndex;
  IndexBlockHead head = IndexBlockHead::Decode(data + kPackageHeaderSize);
  // The size is computed in 64 bits so that a huge count cannot wrap round to the expected value.
  // Once this passes, count is bound by the bytes at hand, which keeps both the reservation and
  // the reads in the loop below within them.
  if (head.check != head.ComputeCheck() || head.capacity != head.count || head.count == 0 || head.next != 0 ||
      uint64_t(expected_index_size) != IndexSize(0) + uint64_t(kEntrySize) * head.count ||
      expected_index_size > header.used_size || available < expected_index_size) {
    return Check::kBadIndex;
  }
  std::vector<PackageEntry> found;
  found.reserve(head.count);
  for (uint32_t i = 0; i < head.count; ++i) {
    PackageEntry e = PackageEntry::Decode(data + FileSystem::SlotOffset(kPackageHeaderSize, i));
    // The sum is taken in 64 bits, so a large offset cannot wrap back into the package. The lower
    // bound, behind the index, applies only to entries that have stored bytes.
    if (!e.CheckIsRight() || uint64_t(e.offset) + e.stored_size > header.used_size ||
        (e.stored_size != 0 && e.offset < expected_index_size)) {
      return Check::kBadEntry;
    }
    found.push_back(e);
  }
  // Handed over only after every entry has passed; on a failure the caller's vector is left as it
  // was.
  if (entries != nullptr) *entries = std::move(found);
  return Check::kOk;
}

Check Verify(const uint8_t* data, size_t size, uint32_t expected_size, uint32_t expected_index_size,
             std::vector<PackageEntry>* entries) {
  // ReadIndex is content with a prefix, but the loop below reads the stored bytes too. Requiring
  // the full used size here, together with the entry bounds from ReadIndex, keeps those reads
  // inside the buffer.
  if (data != nullptr && size >= kPackageHeaderSize && size < PackageHeader::Decode(data).used_size)
    return Check::kBadHeader;
  std::vector<PackageEntry> found;
  const Check index = ReadIndex(data, size, expected_size, expected_index_size, &found);
  if (index != Check::kOk) return index;
  for (const PackageEntry& e : found) {
    if (FileSystem::Crc32(data + e.offset, e.stored_size) != e.content_check) return Check::kBadContent;
  }
  if (entries != nullptr) *entries = std::move(found);
  return Check::kOk;
}

}  // namespace DownloadPackage
