// Download packages: what a file server delivers, "%016llx_%u_%u.pak" (file
// id, from-version, to-version) below a base URL. A package file with one
// index block that holds exactly its entries, followed by their stored bytes
// back to back in index order: the first entry's data starts right behind the
// index, each further one where the previous one ended, and the package ends
// with the last stored byte (an entry without stored bytes sits at the
// position where the next data begins).
// Built by the publisher's tool and checked by the loader before any of it is
// written into the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/package_format.h"

namespace DownloadPackage {

// "%016llx_%u_%u.pak"
std::string Name(uint64_t file_id, unsigned from_version, unsigned to_version);
// The reverse of Name, for exactly the names it makes (versions below 65536).
bool ParseName(const std::string& name, uint64_t* file_id, uint16_t* from_version, uint16_t* to_version);

// Header and index of a package with `count` entries: 32 + 36 x count.
constexpr uint32_t IndexSize(uint32_t count) {
  return FileSystem::kPackageHeaderSize + FileSystem::kIndexBlockHeadSize + FileSystem::kEntrySize * count;
}

struct Item {
  // file_id, version, flags, compress_type, uncompressed_size: as they will be
  // stored. Offset, stored and allocated size (equal: the bytes the entry
  // takes in the package), the terminated flag (clear) and both checks are
  // filled in by Build.
  FileSystem::PackageEntry entry;
  std::string stored;  // the stored bytes
};

// Lays the items out in order. False for no items or a package past 4 GiB.
bool Build(std::vector<Item>& items, std::vector<uint8_t>& out);

enum class Check {
  kOk,
  kBadHeader,   // magic, header check, or used size other than the expected size
  kBadIndex,    // block check, capacity != count, no entries, a next block, or wrong index size
  kBadEntry,    // an entry check, or stored bytes outside the package
  kBadContent,  // stored bytes that do not match their content check
};

// Checks the header and index of a package, from its first `available`
// bytes (at least the index size), against the size and index size it was
// asked for: every entry's record check, and its stored bytes inside the
// package behind the index. On kOk, `entries` (when given) receives the
// entries in index order.
Check ReadIndex(const uint8_t* data, size_t available, uint32_t expected_size, uint32_t expected_index_size,
                std::vector<FileSystem::PackageEntry>* entries);

// Checks a received package against the size and index size it was asked
// for; on kOk, `entries` (when given) receives the entries in index order.
Check Verify(const uint8_t* data, size_t size, uint32_t expected_size, uint32_t expected_index_size,
             std::vector<FileSystem::PackageEntry>* entries);

}  // namespace DownloadPackage
