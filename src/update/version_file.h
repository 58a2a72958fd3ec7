// The version file "version.pcfg": which version of every file the publisher
// announces, which files share content (links), and which files form resource
// groups updated as one package. Little-endian, read front to back:
//   links:           count, then per link a target entry, a count and the linked entries
//   resource groups: count, then per group its record (see GroupRecord)
//   plain entries:   count, then the entries
// A version entry is 14 bytes: file id (8), version (2), download package
// size in bits 0-30 with bit 31 marking a file deleted in this version (4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VersionFile {

constexpr size_t kEntrySize = 14;
constexpr uint32_t kDeletedBit = 0x80000000u;

struct Entry {
  uint64_t id = 0;
  uint16_t version = 0;
  uint32_t package_size = 0;  // bits 0-30
  bool deleted = false;
};

struct Link {
  Entry target;
  std::vector<Entry> linked;  // files that share the target's content
};

struct Delta {
  uint16_t from_version = 0;
  uint32_t index_size = 0;
  uint32_t package_size = 0;
};

struct GroupRecord {
  uint64_t id = 0;
  uint16_t latest_version = 0;
  uint16_t base_version = 0;     // version of the group's full package
  uint32_t base_index_size = 0;  // 32 + 36 x entries of the full package
  uint32_t base_size = 0;
  std::vector<Delta> deltas;  // packages from an older version to the latest
  std::vector<Entry> members;
};

struct Contents {
  std::vector<Link> links;
  std::vector<GroupRecord> groups;
  std::vector<Entry> plain;
};

// A group is usable only when its versions are not 0 (no store holds
// anything at version 0) and its full package is the latest version or a
// delta leads from the full package's version to the latest.
bool IsGroupReachable(const GroupRecord& group);

// False when a count or a package size does not fit its field, an entry has
// version 0, or a group is not reachable.
bool Write(const Contents& contents, std::vector<uint8_t>& out);

// False for a short read, a count larger than the bytes that follow could
// hold, an entry of version 0, or an unreachable group. Bytes after the plain entries are ignored.
bool Read(const uint8_t* data, size_t size, Contents& out);

}  // namespace VersionFile
