/*
 * Checks the byte formats of version files and idle task lists by writing contents to a buffer,
 * reading them back, and damaging either side in between. Most version file tests start from
 * Sample(), which is valid as built, so a refusal can be traced to the one thing a test changed.
 * Rules on versions and on reaching the latest version are tested on both Write and Read, since a
 * damaged file can reach the reader without passing the writer. Truncated buffers and oversized
 * counts must fail in both formats.
 */
#include "update/version_file.h"

#include <gtest/gtest.h>

using namespace VersionFile;

namespace {

// Valid contents with one link, one group and two plain entries, holding both deleted and live
// entries. Keep it valid when changing it, and keep the sizes in step with the byte offsets used
// by the tests below.
Contents Sample() {
  Contents c;
  c.links.push_back({{0x1111, 3, 500, false}, {{0x2222, 3, 500, false}, {0x3333, 1, 0, true}}});
  GroupRecord g;
  g.id = 0xAAAA000000000001ull;
  g.latest_version = 5;
  g.base_version = 2;
  g.base_index_size = 32 + 36 * 3;
  g.base_size = 9000;
  // A delta starts at base version 2, which is what lets the group reach its latest version 5.
  g.deltas = {{2, 32 + 36, 700}, {4, 32 + 36, 300}};
  g.members = {{0x4444, 5, 100, false}, {0x5555, 2, 200, false}, {0x6666, 5, 0, true}};
  c.groups.push_back(g);
  // 0x7FFFFFFF is the largest size that leaves bit 31 free for the deleted mark.
  c.plain = {{0x7777, 9, 0x7FFFFFFF, false}, {0x8888, 4, 12, true}};
  return c;
}

TEST(VersionFileFormat, RoundTripKeepsEveryField) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(Write(Sample(), bytes));
  // links 4 + (14 + 4 + 2*14) + groups 4 + (24 + 2*10 + 4 + 3*14) + plain 4 + 2*14
  EXPECT_EQ(bytes.size(), 4u + 46 + 4 + 90 + 4 + 28);
  Contents back;
  ASSERT_TRUE(Read(bytes.data(), bytes.size(), back));
  ASSERT_EQ(back.links.size(), 1u);
  EXPECT_EQ(back.links[0].linked[1].id, 0x3333u);
  EXPECT_TRUE(back.links[0].linked[1].deleted);
  ASSERT_EQ(back.groups.size(), 1u);
  EXPECT_EQ(back.groups[0].deltas[1].from_version, 4);
  EXPECT_EQ(back.groups[0].members[2].id, 0x6666u);
  EXPECT_TRUE(back.groups[0].members[2].deleted);
  ASSERT_EQ(back.plain.size(), 2u);
  EXPECT_EQ(back.plain[0].package_size, 0x7FFFFFFFu);
  EXPECT_FALSE(back.plain[0].deleted);
  EXPECT_EQ(back.plain[1].package_size, 12u);
  EXPECT_TRUE(back.plain[1].deleted);
}

TEST(VersionFileFormat, DeletedBitIsBit31OfTheSize) {
  Contents c;
  c.plain = {{0x0102030405060708ull, 0x0A0B, 0x10, true}};
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(Write(c, bytes));
  // Two zero counts for links and groups, then a plain count of 1, all in 4 bytes with the low
  // byte first. The id follows as 08 to 01, version 0x0A0B as 0B 0A, and size 0x10 with bit 31 set
  // as 10 00 00 80.
  std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0, 0, 8,
                                   7, 6, 5, 4, 3, 2, 1, 0x0B, 0x0A, 0x10, 0, 0, 0x80};
  EXPECT_EQ(bytes, expected);
}

TEST(VersionFileFormat, GroupMustReachItsLatestVersion) {
  Contents c = Sample();
  c.groups[0].deltas = {{3, 68, 10}};  // no delta starts at the base version 2
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(Write(c, bytes));
  c.groups[0].base_version = 5;  // the full package is the latest: no delta needed
  EXPECT_TRUE(Write(c, bytes));

  // The same rule on reading: patch the base version of a written group.
  ASSERT_TRUE(Write(Sample(), bytes));
  // Skips the link count (4), the link block (46), the group count (4), the group id (8) and the
  // latest version (2), landing on offset 64. Changing that low byte from 2 to 3 leaves deltas
  // from 2 and 4 only, so none starts at the base.
  size_t base_version_at = 4 + 46 + 4 + 8 + 2;
  bytes[base_version_at] = 3;
  Contents back;
  EXPECT_FALSE(Read(bytes.data(), bytes.size(), back));
}

TEST(VersionFileFormat, EveryTruncationFailsAndHugeCountsAreRefused) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(Write(Sample(), bytes));
  Contents back;
  // Tries every shorter length from 0 to one byte less than the whole, so a cut inside a count, an
  // entry or a group has to be noticed.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(Read(bytes.data(), n, back)) << n;
  }
  // A count of 0x7FFFFFFF with no data behind it: the reader has to compare the count with the
  // bytes that are left.
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_FALSE(Read(huge.data(), huge.size(), back));
  // Three zero counts make a valid file with nothing in it. The same object was used for the
  // failed reads, and must end up empty whatever they left behind.
  std::vector<uint8_t> empty = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Read(empty.data(), empty.size(), back));
  EXPECT_TRUE(back.links.empty() && back.groups.empty() && back.plain.empty());
}

// Version 0 means "not held" to the store: an entry or group at version 0
// could never become current, so neither side accepts one, wherever it sits.
TEST(VersionFileFormat, VersionZeroAnywhereIsRefused) {
  struct Case {
    const char* name;
    void (*damage)(Contents&);
  };
  const Case cases[] = {
      {"link target", [](Contents& c) { c.links[0].target.version = 0; }},
      {"linked entry", [](Contents& c) { c.links[0].linked[0].version = 0; }},
      {"deleted linked entry", [](Contents& c) { c.links[0].linked[1].version = 0; }},
      {"group member", [](Contents& c) { c.groups[0].members[1].version = 0; }},
      {"group latest version",
       [](Contents& c) {
         c.groups[0].latest_version = 0;
         // The base is zeroed as well, because a base equal to the latest version needs no delta.
         // The group therefore passes the reachability rule and only its zero version is left to
         // refuse.
         c.groups[0].base_version = 0;
       }},
      {"plain entry", [](Contents& c) { c.plain[0].version = 0; }},
      {"deleted plain entry", [](Contents& c) { c.plain[1].version = 0; }},
  };
  // Marks the damaged spot with a version of 0x7777 (nowhere else in the
  // sample's bytes), so the bytes of a damaged file can be made from it.
  auto mark = [](Contents& x) {
    auto fix = [](uint16_t& v) {
      if (v == 0) v = 0x7777;
    };
    for (auto& l : x.links) {
      fix(l.target.version);
      for (auto& e : l.linked) fix(e.version);
    }
    for (auto& g : x.groups) {
      // When both versions were zero they receive the same mark, so base and latest stay equal and
      // the marked group can still be written.
      fix(g.latest_version);
      fix(g.base_version);
      for (auto& e : g.members) fix(e.version);
    }
    for (auto& e : x.plain) fix(e.version);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Contents contents = Sample();
    c.damage(contents);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(Write(contents, bytes));
    mark(contents);
    std::vector<uint8_t> patched;
    ASSERT_TRUE(Write(contents, patched));
    int zeroed = 0;
    for (size_t i = 0; i + 1 < patched.size(); ++i) {
      if (patched[i] == 0x77 && patched[i + 1] == 0x77) {
        patched[i] = patched[i + 1] = 0;
        ++zeroed;
      }
    }
    ASSERT_GE(zeroed, 1);
    Contents back;
    EXPECT_FALSE(Read(patched.data(), patched.size(), back));
  }
}

TEST(VersionFileFormat, SizeThatCollidesWithTheDeletedBitIsNotWritten) {
  Contents c;
  // Bit 31 alone would read back as a deleted entry of size 0, so Write has to refuse the size
  // instead of storing it.
  c.plain = {{1, 1, 0x80000000u, false}};
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(Write(c, bytes));
}

}  // namespace

#include "update/idle_task_file.h"

namespace {

TEST(IdleTaskFileFormat, RoundTripAndTruncation) {
  IdleTaskFile::Lists lists;
  lists.first = {0x0102030405060708ull, 2};
  lists.second = {3};
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(IdleTaskFile::Write(lists, bytes));
  // Each list is a 4-byte count followed by 8-byte ids: 4 + 2 * 8 + 4 + 1 * 8 = 32 bytes.
  ASSERT_EQ(bytes.size(), 4u + 16 + 4 + 8);
  // Offset 4 is the first byte after the count, and holding 0x08 shows that ids are stored low
  // byte first.
  EXPECT_EQ(bytes[4], 0x08);
  IdleTaskFile::Lists back;
  ASSERT_TRUE(IdleTaskFile::Read(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.first, lists.first);
  EXPECT_EQ(back.second, lists.second);
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(IdleTaskFile::Read(bytes.data(), n, back)) << n;
  }
  // A count of 0xFFFFFFFF times 8 bytes wraps in 32-bit arithmetic, so the bound must hold without
  // trusting such a product.
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_FALSE(IdleTaskFile::Read(huge.data(), huge.size(), back));
}

}  // namespace
