/*
 * Builds download packages in memory and checks their layout and the result Verify gives for each
 * kind of damage. Items pair an entry with its stored bytes; Build lays out the index and then the
 * data, and Verify takes the package with the size and index size the caller expects. The tests
 * tie the two together: what Build makes must pass Verify, and a single changed bit or a wrong
 * expectation must fail with the check for that region.
 */
#include "update/download_package.h"

#include <gtest/gtest.h>

#include "base/crc32.h"
#include "store/file_id.h"

using DownloadPackage::Check;

namespace {

// Only what a caller supplies is set: id, version, flags, uncompressed size and bytes. Offsets,
// stored sizes and checksums are left for Build. The stored bytes are taken as they are, even for
// the scrambled entry.
std::vector<DownloadPackage::Item> TwoItems() {
  std::vector<DownloadPackage::Item> items(2);
  items[0].entry.file_id = FileSystem::ComputeFileId("game.dll");
  items[0].entry.version = 3;
  items[0].entry.uncompressed_size = 11;
  items[0].stored = "hello world";
  items[1].entry.file_id = FileSystem::ComputeFileId("data/map.bin");
  items[1].entry.version = 3;
  items[1].entry.flags = FileSystem::kEntryScrambled;
  items[1].entry.uncompressed_size = 5;
  items[1].stored = "\x01\x02\x03\x04\x05";
  return items;
}

TEST(DownloadPackage, NameAndIndexSize) {
  EXPECT_EQ(DownloadPackage::Name(0x8777E68BF05BE04Eull, 0, 12), "8777e68bf05be04e_0_12.pak");
  // The index takes 32 bytes plus 36 for each entry: 68 for one, 104 for two and 140 for three.
  EXPECT_EQ(DownloadPackage::IndexSize(1), 68u);
}

TEST(DownloadPackage, EntriesFollowEachOtherWithoutGapsAndThePackageEndsWithTheLast) {
  // A deleted record between the two: no stored bytes, placed where the next
  // data begins.
  auto items = TwoItems();
  DownloadPackage::Item deleted;
  deleted.entry.file_id = FileSystem::ComputeFileId("old.bin");
  deleted.entry.version = 3;
  deleted.entry.flags = FileSystem::kEntryDeleted;
  items.insert(items.begin() + 1, deleted);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(DownloadPackage::Build(items, bytes));
  // Streamed readers take each entry's data right where the previous one
  // ended, and a single file's content check covers byte 68 to the end.
  const uint32_t index_size = DownloadPackage::IndexSize(3);
  EXPECT_EQ(bytes.size(), index_size + 11 + 5);
  std::vector<FileSystem::PackageEntry> entries;
  ASSERT_EQ(DownloadPackage::Verify(bytes.data(), bytes.size(), bytes.size(), index_size, &entries), Check::kOk);
  ASSERT_EQ(entries.size(), 3u);
  // Traced: the first entry lies at 140 with 11 bytes, the deleted one at 151 with none, the last
  // also at 151 with 5, and the package ends at 156.
  uint32_t next = index_size;
  for (const FileSystem::PackageEntry& e : entries) {
    EXPECT_EQ(e.offset, next);
    EXPECT_EQ(e.allocated_size, e.stored_size);
    EXPECT_FALSE(e.IsTerminated());  // no zero byte follows inside the package
    next += e.stored_size;
  }
  EXPECT_EQ(entries[1].flags, FileSystem::kEntryDeleted);
  EXPECT_EQ(entries[1].content_check, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + entries[2].offset), 5), items[2].stored);

  std::vector<DownloadPackage::Item> single(1, TwoItems()[0]);
  // The vector still holds the previous package; the size check shows that Build replaces its
  // content instead of appending.
  ASSERT_TRUE(DownloadPackage::Build(single, bytes));
  ASSERT_EQ(bytes.size(), 68u + 11);
  // The first entry is decoded from byte 32, and its checksum must equal that of everything from
  // byte 68 on.
  EXPECT_EQ(FileSystem::Crc32(bytes.data() + 68, bytes.size() - 68),
            FileSystem::PackageEntry::Decode(bytes.data() + 32).content_check);
}

TEST(DownloadPackage, EveryDamageIsCaughtByItsCheck) {
  auto items = TwoItems();
  std::vector<uint8_t> good;
  ASSERT_TRUE(DownloadPackage::Build(items, good));
  const uint32_t size = static_cast<uint32_t>(good.size());
  // Works on a copy and flips one bit, so the good package serves all cases.
  auto flipped = [&](size_t at) {
    auto b = good;
    b[at] ^= 0x40;
    return b;
  };
  // With two entries the index ends at 104, so 104 + 2 falls in the first item's data and 32 + 8
  // in its entry. The shortened package keeps its full expected size and fails on the header, not
  // on its content.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t expected_size;
    uint32_t index_size;
    Check result;
  } cases[] = {
      {"magic", flipped(0), size, 104, Check::kBadHeader},
      {"used size", flipped(8), size, 104, Check::kBadHeader},
      {"asked for another size", good, size + 8, 104, Check::kBadHeader},
      {"block head", flipped(20), size, 104, Check::kBadIndex},
      {"asked for another index size", good, size, 68, Check::kBadIndex},
      {"entry", flipped(32 + 8), size, 104, Check::kBadEntry},
      {"stored bytes", flipped(104 + 2), size, 104, Check::kBadContent},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), size, 104, Check::kBadHeader},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadPackage::Verify(c.bytes.data(), c.bytes.size(), c.expected_size, c.index_size, nullptr), c.result)
        << c.what;
  }
}

TEST(DownloadPackage, EmptyItemListIsNotAPackage) {
  std::vector<DownloadPackage::Item> none;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(DownloadPackage::Build(none, bytes));
}

}  // namespace
