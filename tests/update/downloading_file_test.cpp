// One download on its own: how a file is divided into blocks, how range mode
// fetches only the entries that are needed, which packages are refused, and
// what a remote file makes readable while its package arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/crc32.h"
#include "store/compresser.h"
#include "update/downloading_file.h"
#include "update/engine_test_util.h"
#include "update/remote_file.h"

using namespace enginetest;
using FileSystem::DownloadingFile;
using FileSystem::DownloadRange;
using FileSystem::GroupEntryUse;
using FileSystem::PackageEntry;
using FileSystem::SharedString;

namespace {

constexpr uint32_t kMiB = 1024 * 1024;

// Plays the engine for one file: answers come from public fields a test sets, and calls are
// written down for the test to inspect. Nothing is fetched here. StartRange just logs the range,
// and the test itself then delivers the bytes with WriteData and EndBlock.
class FakeHost : public FileSystem::IDownloadHost {
 public:
  SharedString PickBaseUrl() override { return SharedString("http://mirror/"); }
  // The URL is dropped because PickBaseUrl hands out a single one, so one running sum shows both
  // the size of a penalty and whether it was charged twice.
  void AdjustBaseUrlScore(const SharedString&, float amount) override { score += amount; }
  void CountServedBytes(const SharedString& url, uint64_t bytes) override { served[url.c_str()] += bytes; }
  // The range is logged before the answer is given, so a refused request would appear in started
  // as well.
  bool StartRange(const DownloadRange& range, const char*) override {
    started.push_back({range.offset, range.length});
    return accept;
  }
  void StopRange(const DownloadRange& range) override { stopped.push_back({range.offset, range.length}); }
  // The bytes are copied, so the caller's buffer may go right afterwards. Null data becomes an
  // empty literal, which works with size 0 alone, since a larger size would read past the literal.
  // A second merge of the same id replaces the first.
  bool MergeFile(const PackageEntry& record, const void* data, uint32_t size) override {
    merged[record.file_id] = std::string(static_cast<const char*>(data ? data : ""), size);
    return true;
  }
  // This call takes over the buffer: the entry's bytes start at offset inside it, MergeFile copies
  // them out, and only then is the buffer freed. The free goes through context, so a host without
  // the fixture's context cannot be used here.
  bool MergeBuffer(const PackageEntry& record, unsigned char* buffer, uint32_t offset) override {
    MergeFile(record, buffer + offset, record.stored_size);
    context.Free(buffer);
    return true;
  }
  // Foreign is tested before current, so an id in both sets is refused. An id in neither is
  // delivered, which means that with both sets empty a group is taken whole.
  GroupEntryUse UseOfGroupEntry(uint64_t, const PackageEntry& entry) override {
    if (foreign.count(entry.file_id)) return GroupEntryUse::kForeign;
    return current.count(entry.file_id) ? GroupEntryUse::kSkip : GroupEntryUse::kDeliver;
  }
  uint32_t download_unit() override { return unit; }
  bool verifies_packages() override { return verify; }
  // Id, both versions and nothing else pick the record; the size is left for the file to compare.
  // The pointer leads into digests, so it stays good only while that vector is unchanged. Null
  // means the package is not listed.
  const Signing::PackageDigest* ExpectedDigest(uint64_t id, uint16_t from, uint16_t to) override {
    for (const Signing::PackageDigest& digest : digests)
      if (digest.id == id && digest.from == from && digest.to == to) return &digest;
    return nullptr;
  }
  // Counts verdicts instead of storing a flag, so that a package judged twice shows up as 2.
  void OnPackageChecked(uint64_t, uint16_t, uint16_t, bool matched) override { ++(matched ? matches : mismatches); }
  // Null, the default, makes the file hash on the calling thread, so its verdict does not depend
  // on another thread's timing.
  FileSystem::DigestWorker* digest_worker() override { return worker; }
  bool MayStartBlock(uint64_t) override { return room; }

  // Has to be set again after each assignment of a new FakeHost, because the merge path frees
  // buffers through it.
  FileSystem::StoreContext context;
  std::map<std::string, uint64_t> served;
  bool verify = false;
  FileSystem::DigestWorker* worker = nullptr;
  std::vector<Signing::PackageDigest> digests;
  int matches = 0;
  int mismatches = 0;
  // Packages up to this size arrive as one block, so tests with small packages lower it to get
  // several.
  uint32_t unit = 5 * kMiB;
  bool accept = true;
  bool room = true;
  float score = 0;
  std::set<uint64_t> current;
  std::set<uint64_t> foreign;
  std::vector<std::pair<uint32_t, uint32_t>> started;
  std::vector<std::pair<uint32_t, uint32_t>> stopped;
  std::map<uint64_t, std::string> merged;
};

// Steps a file until it finished or failed: a digest thread's verdict
// arrives on a later step.
void StepUntilDone(DownloadingFile& file) {
  // Gives up after 10000 sleeps of at least 1 ms, so a verdict that never comes ends in failed
  // expectations in the caller and not in a hang. A file that is already done is not stepped
  // again.
  for (int i = 0; i < 10000 && !file.finished() && !file.failed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    file.Step();
  }
}

// The outcome of a package checked against the manifest.
void ExpectChecked(const DownloadingFile& file, const FakeHost& host, bool good) {
  // Finished and check_failed must be exact opposites here, so a file still waiting for its
  // verdict fails for good and bad packages alike.
  EXPECT_EQ(file.finished(), good);
  EXPECT_EQ(file.check_failed(), !good);
  EXPECT_EQ(host.matches, good ? 1 : 0);
  EXPECT_EQ(host.mismatches, good ? 0 : 1);
}

// Drives a DownloadingFile by hand against the fake host: Step lets the file ask for blocks and
// act on what came in, while Feed or the test itself supplies the bytes. The host and the set of
// fed blocks carry over within a test, so a test that runs several files has to reset them in
// between.
class DownloadingFileTest : public testing::Test {
 protected:
  // Hands the package's bytes of every block to the file in `piece`-byte
  // pieces, blocks in the order given, and ends each block.
  void Feed(DownloadingFile& file, const std::string& package, uint32_t piece = 1000) {
    // Blocks are asked for in Step, so one has to run before the first bytes are written.
    file.Step();
    // The block list is read anew each round because range mode adds to it: round one feeds the
    // index, the Step after it creates the ranges, and round two feeds those. Rounds with nothing
    // new skip every block.
    for (size_t round = 0; round < 4; ++round) {
      for (const auto& [offset, length] : file.BlockRanges()) {
        // A block is known by its offset alone. A second file in the same test also starts at
        // offset 0, so without clearing fed_ its first block would be passed over and the file
        // would never finish.
        if (fed_.count(offset)) continue;
        fed_.insert(offset);
        for (uint32_t at = 0; at < length; at += piece) {
          // The last piece is cut to what is left: a block of 65536 in pieces of 1000 gives 65
          // full ones and one of 536.
          const uint32_t n = std::min(piece, length - at);
          // The position passed on counts from the start of the block, while the source pointer
          // counts from the start of the package.
          file.WriteData(offset, length, at, package.data() + offset + at, n);
        }
        file.EndBlock(offset, length, true);
      }
      file.Step();  // range blocks appear once the index is in
    }
  }

  void SetUp() override { host_.context = store_.context(); }

  // A fresh host that checks packages against one manifest record.
  void CheckingHost(uint32_t unit, FileSystem::DigestWorker* worker, const Signing::PackageDigest& digest) {
    // Replacing the whole host clears counters, logs and merged files at once, but also its
    // context, which therefore has to be put back before a file uses it.
    host_ = FakeHost();
    host_.context = store_.context();
    host_.unit = unit;
    host_.verify = true;
    host_.worker = worker;
    host_.digests = {digest};
    fed_.clear();
  }

  // Declared before host_, so it is destroyed after it and the context the host holds does not
  // outlive its store.
  storetest::StoreFixtureContext store_;
  FakeHost host_;
  std::set<uint32_t> fed_;
};

TEST_F(DownloadingFileTest, FilesAreDividedIntoBlocksByTheDownloadUnit) {
  struct Case {
    const char* name;
    uint32_t size;
    bool group;
    bool undivided;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    bool range_mode;
  };
  const uint32_t twelve = 12 * kMiB;
  // All cases run with the default unit of 5 MiB. Files are split evenly: 12 MiB needs three
  // blocks, so each gets 4 MiB, and with two bytes more the first gets 4194306. A streamed group
  // is cut into full units with the rest last: 5, 5 and 2 MiB.
  const std::vector<Case> cases = {
      {"12 MiB in three", twelve, false, false, {{0, 4194304}, {4194304, 4194304}, {8388608, 4194304}}, false},
      {"the first block takes the remainder",
       twelve + 2,
       false,
       false,
       {{0, 4194306}, {4194306, 4194304}, {8388610, 4194304}},
       false},
      {"exactly one unit", 5 * kMiB, false, false, {{0, 5 * kMiB}}, false},
      {"undivided", twelve, false, true, {{0, twelve}}, false},
      {"a group in range mode fetches its index first", twelve, true, false, {{0, 104}}, true},
      {"a group streamed whole, in blocks",
       twelve,
       true,
       true,
       {{0, 5 * kMiB}, {5 * kMiB, 5 * kMiB}, {10 * kMiB, 2 * kMiB}},
       false},
      {"a small group", 1000, true, false, {{0, 1000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadingFile file(store_.context(), &host_, nullptr);
    // The index size is 32 bytes plus 36 for each entry: 68 for a file's single entry, 104 for a
    // group of two.
    ASSERT_TRUE(file.Initialize(Id("f"), 0, 1, c.group ? 104 : 68, c.size, c.group, c.undivided));
    EXPECT_EQ(file.BlockRanges(), c.blocks);
    EXPECT_EQ(file.range_mode(), c.range_mode);
  }
  DownloadingFile impossible(store_.context(), &host_, nullptr);
  // A package of 67 bytes is shorter than its own 68-byte index, so it is refused before anything
  // is asked for, and the file counts as failed without a single Step.
  EXPECT_FALSE(impossible.Initialize(Id("f"), 0, 1, 68, 67, false, false));
  EXPECT_TRUE(impossible.failed());
  EXPECT_FALSE(DownloadingFile::IsPossiblePackage(100, 1000, true));   // no whole number of entries
  EXPECT_FALSE(DownloadingFile::IsPossiblePackage(104, 1000, false));  // a file's package holds one entry
}

// Four entries of 40000 bytes follow an index of 32 + 4 * 36 = 176 bytes, so the package has
// 160176 bytes and is well above the unit set below, which is what puts the group in range mode.
TEST_F(DownloadingFileTest, RangeModeFetchesOnlyNeededEntriesInRangesOfNeighbours) {
  std::vector<TestEntry> entries;
  for (int i = 1; i <= 4; ++i) entries.push_back(PlainEntry(Numbered("m", i), 2, std::string(40000, 'a' + i)));
  const std::string package = BuildPackage(entries);
  host_.unit = 65536;
  // Makes the host answer kSkip for the third entry, which leaves a hole of 40000 bytes between
  // the two ranges. The first range has 80000 bytes and so exceeds the unit: neighbours are joined
  // without being cut at it.
  host_.current = {Id("m3")};
  DownloadingFile file(store_.context(), &host_, nullptr);
  ASSERT_TRUE(file.Initialize(Id("maps"), 1, 2, IndexSizeOf(4), static_cast<uint32_t>(package.size()), true, false));
  Feed(file, package);
  const uint32_t index = IndexSizeOf(4);
  // Entries 1 and 2 in one range, entry 4 alone: entry 3 is current.
  EXPECT_EQ(file.BlockRanges(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, index}, {index, 80000}, {index + 120000, 40000}}));
  EXPECT_TRUE(file.finished());
  EXPECT_FALSE(file.failed());
  EXPECT_EQ(host_.merged.size(), 4u);  // m1, m2, m4 and the group's own record
  EXPECT_EQ(host_.merged.count(Id("m3")), 0u);
  EXPECT_EQ(host_.merged[Id("m4")], entries[3].stored);
  // The group's own record carries no bytes, so it is merged as an empty string under the group's
  // id.
  EXPECT_EQ(host_.merged[Id("maps")], "");
  // The skipped entry counts as fetched; only the rest crossed the network.
  EXPECT_EQ(file.received(), package.size());
  // In numbers: received is 160176, the whole package, and transferred is 120176, the index and
  // three entries.
  EXPECT_EQ(file.transferred(), package.size() - 40000);
  // The base URL is credited with what it served (a run's detailed report
  // names the one that served most).
  EXPECT_EQ(host_.served, (std::map<std::string, uint64_t>{{"http://mirror/", package.size() - 40000}}));
}

TEST_F(DownloadingFileTest, StreamedGroupTakesEntriesInOrderAcrossGaps) {
  std::vector<TestEntry> entries = {PlainEntry("a", 1, std::string(3000, 'a')), PlainEntry("gone", 1, ""),
                                    PlainEntry("b", 1, std::string(7000, 'b'))};
  // A deleted entry has no bytes to wait for but must still reach the host as a record, as the
  // last expectation checks.
  entries[1].flags = FileSystem::kEntryDeleted;
  std::string package = BuildPackage(entries);
  // Move b's bytes 8 bytes further (a gap), as a packer that aligns would.
  const uint32_t b_slot = 32 + 36 * 2;
  // Slot 2 starts at byte 104, with the entry's offset 8 bytes in and its CRC 32 bytes in. The
  // offset has to be read before the insert, since it says where to insert. The slots lie ahead of
  // that point, so b_slot still holds afterwards.
  const uint32_t b_offset = FileSystem::GetLe32(reinterpret_cast<unsigned char*>(&package[b_slot + 8]));
  package.insert(b_offset, 8, '\0');
  FileSystem::PutLe32(reinterpret_cast<unsigned char*>(&package[b_slot + 8]), b_offset + 8);
  // The slot's CRC covers its first 32 bytes, the new offset among them, so it can only be
  // computed after that offset is written.
  FileSystem::PutLe32(reinterpret_cast<unsigned char*>(&package[b_slot + 32]),
                      FileSystem::Crc32(package.data() + b_slot, 32));
  FileSystem::PutLe32(reinterpret_cast<unsigned char*>(&package[8]), static_cast<uint32_t>(package.size()));
  // The header repeats the pattern: the used size at byte 8 changes first, then the CRC at byte 12
  // over the 12 bytes before it. In the other order the file would refuse the header and never get
  // to the gap.
  FileSystem::PutLe32(reinterpret_cast<unsigned char*>(&package[12]), FileSystem::Crc32(package.data(), 12));
  // The 10148 bytes make three blocks, and b runs from 3148 to the end across both block borders.
  // Fed in pieces of 333, entries begin and end in the middle of pieces.
  host_.unit = 4096;
  DownloadingFile file(store_.context(), &host_, nullptr);
  ASSERT_TRUE(file.Initialize(Id("g"), 0, 1, IndexSizeOf(3), static_cast<uint32_t>(package.size()), true, true));
  // For a group, undivided means taking the whole package in place of chosen ranges; it is still
  // cut into blocks. For a single file the same flag gives one block.
  ASSERT_TRUE(file.divided() && !file.range_mode());
  Feed(file, package, 333);
  EXPECT_TRUE(file.finished());
  EXPECT_EQ(host_.merged[Id("a")], entries[0].stored);
  EXPECT_EQ(host_.merged[Id("b")], entries[2].stored);
  EXPECT_EQ(host_.merged.count(Id("gone")), 1u);
}

// No block starts while the host has no room for its bytes; a group
// streamed whole asks for its blocks one after the other, so that its bytes
// come in order.
TEST_F(DownloadingFileTest, BlocksStartOnlyWithRoomAndAStreamedGroupsInTurn) {
  std::vector<TestEntry> entries;
  for (int i = 1; i <= 3; ++i) entries.push_back(PlainEntry(Numbered("m", i), 1, std::string(5000, 'a' + i)));
  const std::string package = BuildPackage(entries);
  // The package has 140 + 15000 = 15140 bytes, which takes four blocks of at most 4096.
  host_.unit = 4096;
  host_.room = false;
  DownloadingFile file(store_.context(), &host_, nullptr);
  ASSERT_TRUE(file.Initialize(Id("g"), 0, 1, IndexSizeOf(3), static_cast<uint32_t>(package.size()), true, true));
  const std::vector<std::pair<uint32_t, uint32_t>> blocks = file.BlockRanges();
  ASSERT_EQ(blocks.size(), 4u);
  file.Step();
  EXPECT_TRUE(host_.started.empty());
  host_.room = true;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Two steps, so that a file which asked for one more block per Step, before the current one
    // had ended, would be caught.
    file.Step();
    file.Step();
    // Compared as a whole list, which checks the order and also that no block is asked for twice.
    const std::vector<std::pair<uint32_t, uint32_t>> asked(blocks.begin(), blocks.begin() + i + 1);
    EXPECT_EQ(host_.started, asked);
    const auto [offset, length] = blocks[i];
    file.WriteData(offset, length, 0, package.data() + offset, length);
    file.EndBlock(offset, length, true);
  }
  file.Step();
  EXPECT_TRUE(file.finished());
  for (const TestEntry& entry : entries) EXPECT_EQ(host_.merged[entry.id], entry.stored);
}

// Each package breaks one rule and is otherwise consistent, so a refusal can be put down to that
// rule. The file must then merge nothing and charge the base URL.
TEST_F(DownloadingFileTest, PackagesThatFailTheirChecksDeliverNothingAndFailTheRun) {
  const std::string good = BuildPackage({PlainEntry("f", 1, std::string(5000, 'f'))});
  // Overwrites four bytes at `at`. With rehead the CRC over them is renewed, so that the value
  // itself has to be refused and not merely a stale CRC.
  auto patched = [&](uint32_t at, uint32_t value, bool rehead) {
    std::string p = good;
    FileSystem::PutLe32(reinterpret_cast<unsigned char*>(&p[at]), value);
    if (rehead) {
      // Header and index block are built alike: 12 bytes, then their CRC. A change at 8 renews the
      // CRC at 12 over bytes 0 to 11, a change at 16 the one at 28 over bytes 16 to 27.
      FileSystem::PutLe32(reinterpret_cast<unsigned char*>(&p[at < 16 ? 12 : 28]),
                          FileSystem::Crc32(p.data() + (at < 16 ? 0 : 16), 12));
    }
    return p;
  };
  std::string corrupt = good;
  // The last byte belongs to the entry's stored bytes, so header and index stay valid and the
  // fault shows only at the end of the data.
  corrupt[good.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::string package;
    uint16_t to_version;
  };
  const std::vector<Case> cases = {
      {"used size other than the size asked for", patched(8, static_cast<uint32_t>(good.size()) + 8, true), 1},
      {"index block of capacity 2 and count 1", patched(16, 2, true), 1},
      {"stored bytes that do not match their check", corrupt, 1},
      {"another version than asked for", good, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = FakeHost();
    host_.context = store_.context();
    fed_.clear();
    DownloadingFile file(store_.context(), &host_, nullptr);
    // The size asked for is that of the good package in every case; the first case differs because
    // its header claims 8 bytes more.
    ASSERT_TRUE(file.Initialize(Id("f"), 0, c.to_version, 68, static_cast<uint32_t>(good.size()), false, false));
    Feed(file, c.package);
    EXPECT_TRUE(host_.merged.empty());
    EXPECT_TRUE(file.failed());
    EXPECT_TRUE(file.check_failed());
    EXPECT_FALSE(file.finished());
    // Feed goes on stepping after the failure, so an exact match also shows that the penalty is
    // charged once.
    EXPECT_EQ(host_.score, -DownloadingFile::kCheckFailurePenalty);
  }
}

// With a signed manifest a package is taken whole and hands nothing on
// before its SHA-256 matched: a change that keeps every CRC-32 right (here a
// package of the same file and size with other content) is refused.
TEST_F(DownloadingFileTest, CheckedPackagesHandNothingOnBeforeTheirDigestMatches) {
  const std::string content = storetest::RandomBytes(300000, 5);
  std::string other = content;
  // Changes one byte of the content, and BuildPackage then computes fresh CRCs around it, leaving
  // the digest as the one check that can tell the two packages apart.
  other[1000] ^= 0x55;
  const uint64_t group = Id("g");
  auto group_package = [&](const std::string& first) {
    return BuildPackage({PlainEntry("g/a", 1, first), PlainEntry("g/b", 1, std::string(200000, 'b'))});
  };
  struct Case {
    const char* name;
    bool group;
    bool undivided;
    std::string published;
    std::string served;
  };
  const std::vector<Case> cases = {
      {"a file in one block", false, true, BuildPackage({PlainEntry("f", 1, content)}),
       BuildPackage({PlainEntry("f", 1, content)})},
      {"a file in blocks", false, false, BuildPackage({PlainEntry("f", 1, content)}),
       BuildPackage({PlainEntry("f", 1, content)})},
      {"a group that would go in range mode", true, false, group_package(content), group_package(content)},
      {"a file in blocks, other content", false, false, BuildPackage({PlainEntry("f", 1, content)}),
       BuildPackage({PlainEntry("f", 1, other)})},
      {"a group, other content", true, false, group_package(content), group_package(other)},
  };
  // Declared outside the loops and ahead of the files, so it outlives each file that may have a
  // job with it.
  FileSystem::DigestWorker worker;
  ASSERT_TRUE(worker.Start());
  for (const bool threaded : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(threaded ? "hashed by the digest worker" : "hashed inline");
      const bool good = c.published == c.served;
      // Equal sizes are required, or a package could be refused for its size and the digest would
      // go untested.
      ASSERT_EQ(c.published.size(), c.served.size());
      const uint64_t id = c.group ? group : Id("f");
      const uint32_t size = static_cast<uint32_t>(c.published.size());
      // The record has a chunk size of 0 and no chunk digests, so the package is judged as a
      // whole.
      CheckingHost(65536, threaded ? &worker : nullptr,
                   {id, 0, 1, size, Signing::Sha256Of(c.published.data(), c.published.size()), 0, {}});
      DownloadingFile file(store_.context(), &host_, nullptr);
      ASSERT_TRUE(file.Initialize(id, 0, 1, c.group ? 104 : 68, size, c.group, c.undivided));
      EXPECT_FALSE(file.range_mode());
      // Rounded up to whole units: the file's 300068 bytes make 5 blocks and the group's 500104
      // make 8.
      EXPECT_EQ(file.BlockRanges().size(), c.undivided ? 1u : (size + 65535) / 65536);
      // Everything but the last byte: nothing may have left yet.
      const auto blocks = file.BlockRanges();
      file.Step();
      for (size_t i = 0; i < blocks.size(); ++i) {
        const auto [offset, length] = blocks[i];
        // One byte of the last block is held back. The package cannot be judged without it, so
        // anything merged by then would have left unchecked.
        const uint32_t n = i + 1 == blocks.size() ? length - 1 : length;
        file.WriteData(offset, length, 0, c.served.data() + offset, n);
      }
      EXPECT_TRUE(host_.merged.empty());
      const auto [offset, length] = blocks.back();
      file.WriteData(offset, length, length - 1, c.served.data() + offset + length - 1, 1);
      for (const auto& [o, l] : blocks) file.EndBlock(o, l, true);
      file.Step();
      // Inline hashing may be done by now, but the worker's verdict comes at a time of its own, so
      // the file is stepped until it has one.
      StepUntilDone(file);
      ExpectChecked(file, host_, good);
      if (good) {
        EXPECT_EQ(host_.merged.count(c.group ? Id("g/a") : Id("f")), 1u);
      } else {
        EXPECT_TRUE(host_.merged.empty());
      }
    }

  // Not listed, or listed with another size: refused before any request.
  host_ = FakeHost();
  host_.context = store_.context();
  host_.verify = true;
  host_.digests = {{Id("f"), 0, 1, 5000, {}, 0, {}}};
  // One record is on the list, to version 1 with 5000 bytes. The first try asks for version 2, the
  // second is one byte too long.
  for (auto [to, size] : {std::pair<uint16_t, uint32_t>{2, 5000}, {1, 5001}}) {
    DownloadingFile file(store_.context(), &host_, nullptr);
    EXPECT_FALSE(file.Initialize(Id("f"), 0, to, 68, size, false, false));
    EXPECT_TRUE(file.failed());
  }
  EXPECT_TRUE(host_.started.empty());
  // Both refusals are reported as mismatches, although no byte was received or hashed.
  EXPECT_EQ(host_.mismatches, 2);
}

// With chunk digests in the manifest a group is not held whole: each chunk
// leaves once it matched and every chunk before it has left, whatever order
// the blocks arrive in. A chunk that differs fails the package: nothing in
// or after it is handed on.
TEST_F(DownloadingFileTest, GroupCheckedInChunksHandsOnEachChunkOnceItAndThoseBeforeItMatched) {
  constexpr uint32_t kChunk = 65536;
  const uint64_t group = Id("g");
  const std::string published = BuildPackage({PlainEntry("g/a", 1, storetest::RandomBytes(100000, 3)),
                                              PlainEntry("g/b", 1, storetest::RandomBytes(150000, 4)),
                                              PlainEntry("g/c", 1, storetest::RandomBytes(90000, 6))});
  // The index takes 140 bytes, so g/a ends at 100140, g/b at 250140 and g/c at 340140, which is
  // also the package's size.
  const auto size = static_cast<uint32_t>(published.size());
  Signing::PackageDigest digest{group, 0, 1, size, Signing::Sha256Of(published.data(), size), kChunk, {}};
  // The last chunk is shorter than the others: five full ones end at 327680, and the sixth holds
  // the remaining 12460 bytes.
  for (uint32_t at = 0; at < size; at += kChunk)
    digest.chunks.push_back(Signing::Sha256Of(published.data() + at, std::min(kChunk, size - at)));
  ASSERT_EQ(digest.chunks.size(), 6u);
  // Where each entry's stored bytes end in the package: g/a lies in chunks
  // 0 and 1, g/b in 1 to 3, g/c in 3 to 5.
  struct Case {
    const char* name;
    int changed_chunk;  // -1: served as published
    std::set<std::string> merged;
  };
  // An entry leaves only when the chunk with its last byte has matched. g/b ends at 250140, inside
  // the fourth chunk (196608 to 262143), so a change there holds it back and g/a alone gets
  // through.
  const std::vector<Case> cases = {
      {"as published", -1, {"g/a", "g/b", "g/c"}},
      {"a byte changed in the first chunk", 0, {}},
      {"a byte changed in the fourth chunk", 3, {"g/a"}},
      {"a byte changed in the last chunk", 5, {"g/a", "g/b"}},
  };
  FileSystem::DigestWorker worker;
  ASSERT_TRUE(worker.Start());
  for (const bool threaded : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(threaded ? "hashed by the digest worker" : "hashed inline");
      std::string served = published;
      // For the fourth chunk this is byte 3 * 65536 + 7 = 196615 of the package, in the middle of
      // g/b.
      if (c.changed_chunk >= 0) served[c.changed_chunk * kChunk + 7] ^= 0x20;
      CheckingHost(2 * kChunk, threaded ? &worker : nullptr, digest);  // blocks of two chunks
      DownloadingFile file(store_.context(), &host_, nullptr);
      ASSERT_TRUE(file.Initialize(group, 0, 1, IndexSizeOf(3), size, true, false));
      EXPECT_FALSE(file.range_mode());
      const auto blocks = file.BlockRanges();
      ASSERT_EQ(blocks.size(), 3u);
      // Every block has to start on a chunk border. Here they start at 0, 131072 and 262144, the
      // last one 77996 bytes long.
      for (const auto& [offset, length] : blocks) EXPECT_EQ(offset % kChunk, 0u);
      file.Step();
      // Steps for a fixed 200 rounds of at least 1 ms. The caller expects that nothing happens, so
      // there is no event to wait for, and the worker must get time to finish the later chunks
      // first.
      auto settle = [&] {
        for (int i = 0; i < 200; ++i) {
          file.Step();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      };
      const bool good = c.changed_chunk < 0;
      if (good) {
        // The later blocks first: nothing can leave before the first chunk.
        for (size_t i = blocks.size(); i-- > 1;) {
          // The loop's i takes the values 2 and 1 and stops before 0, keeping back the block that
          // holds the first two chunks.
          const auto [offset, length] = blocks[i];
          file.WriteData(offset, length, 0, served.data() + offset, length);
          file.EndBlock(offset, length, true);
        }
        settle();
        EXPECT_TRUE(host_.merged.empty());
        const auto [offset, length] = blocks.front();
        file.WriteData(offset, length, 0, served.data() + offset, length);
        file.EndBlock(offset, length, true);
      } else {
        // In order: the chunks before the changed one leave.
        for (const auto& [offset, length] : blocks) {
          file.WriteData(offset, length, 0, served.data() + offset, length);
          file.EndBlock(offset, length, true);
        }
      }
      StepUntilDone(file);
      ExpectChecked(file, host_, good);
      // Collected as a set of names so that one comparison finds both an entry that is missing and
      // one that should have been held.
      std::set<std::string> merged;
      for (const char* name : {"g/a", "g/b", "g/c"})
        if (host_.merged.count(Id(name))) merged.insert(name);
      EXPECT_EQ(merged, c.merged);
      if (good) {
        EXPECT_EQ(host_.merged.count(group), 1u);  // the group's own record
      }
    }
}

// A checked group asks for only a few blocks past the first one it still
// holds, so bytes waiting for their digest cannot pile up without bound.
TEST_F(DownloadingFileTest, GroupCheckedInChunksAsksForOnlyAFewBlocksAhead) {
  constexpr uint32_t kChunk = 65536;
  // With its 68 bytes of index the package is 458820 bytes long: seven full chunks and an eighth
  // of 68 bytes.
  const std::string package = BuildPackage({PlainEntry("g/a", 1, storetest::RandomBytes(7 * kChunk, 8))});
  const auto size = static_cast<uint32_t>(package.size());
  Signing::PackageDigest digest{Id("g"), 0, 1, size, Signing::Sha256Of(package.data(), size), kChunk, {}};
  for (uint32_t at = 0; at < size; at += kChunk)
    digest.chunks.push_back(Signing::Sha256Of(package.data() + at, std::min(kChunk, size - at)));
  // Unit and chunk are the same size, so one block completes exactly one chunk. The host has no
  // worker, so hashing is inline and the counts below are exact after a single Step.
  host_.unit = kChunk;
  host_.verify = true;
  host_.digests = {digest};
  DownloadingFile file(store_.context(), &host_, nullptr);
  ASSERT_TRUE(file.Initialize(Id("g"), 0, 1, IndexSizeOf(1), size, true, false));
  const auto blocks = file.BlockRanges();
  ASSERT_EQ(blocks.size(), 8u);
  file.Step();
  EXPECT_EQ(host_.started.size(), DownloadingFile::kChunkedBlocksAhead);
  // The second block in first: nothing has left, nothing more is asked for.
  file.WriteData(blocks[1].first, blocks[1].second, 0, package.data() + blocks[1].first, blocks[1].second);
  file.EndBlock(blocks[1].first, blocks[1].second, true);
  file.Step();
  EXPECT_EQ(host_.started.size(), DownloadingFile::kChunkedBlocksAhead);
  // Then the first: both leave, two more blocks are asked for.
  file.WriteData(blocks[0].first, blocks[0].second, 0, package.data(), blocks[0].second);
  file.EndBlock(blocks[0].first, blocks[0].second, true);
  file.Step();
  // The window moves with the first block still held: from block 0 to block 2, hence two more
  // requests. This can hold only while kChunkedBlocksAhead + 2 is no more than the package's 8
  // blocks.
  EXPECT_EQ(host_.started.size(), DownloadingFile::kChunkedBlocksAhead + 2);
  // fed_ knows nothing of the two blocks written by hand above, so Feed does not skip them if they
  // are still listed; the file must not be upset by receiving them again.
  Feed(file, package, kChunk);
  file.Step();
  EXPECT_TRUE(file.finished());
  EXPECT_EQ(host_.merged.count(Id("g/a")), 1u);
}

// Once a job is cancelled or the worker stopped, its bytes may be freed: the
// worker never reads them again (AddressSanitizer sees a late read).
TEST(DigestWorker, CancelledAndStoppedJobsLeaveTheirBytesAlone) {
  FileSystem::DigestWorker worker;
  std::vector<unsigned char> probe(16, 7);
  EXPECT_EQ(worker.Submit(probe.data(), probe.size()), nullptr);  // not running: the caller hashes
  ASSERT_TRUE(worker.Start());

  std::vector<unsigned char> first(4 * kMiB, 1);
  auto a = worker.Submit(first.data(), first.size());
  ASSERT_NE(a, nullptr);
  // The worker fills in the result on its own thread, so hashed and digest are looked at only
  // after the atomic done has been seen as true.
  for (int i = 0; i < 10000 && !a->done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(a->done.load());
  EXPECT_EQ(worker.backlog(), 0u);
  EXPECT_TRUE(a->hashed);
  EXPECT_EQ(a->digest, Signing::Sha256Of(first.data(), first.size()));

  // Cancelled while queued or while being hashed: either way it is over.
  auto big = std::make_unique<std::vector<unsigned char>>(32 * kMiB, 2);
  auto second = std::make_unique<std::vector<unsigned char>>(kMiB, 3);
  auto b = worker.Submit(big->data(), big->size());
  auto c = worker.Submit(second->data(), second->size());
  // The second job is cancelled first, while the worker most likely still has the 32 MiB of the
  // first in hand, so that one cancel tends to meet a queued job and the other a running one.
  worker.Cancel(c);
  second.reset();
  // Cancel may return only when the worker no longer reads the bytes, because the next line frees
  // them.
  worker.Cancel(b);
  big.reset();

  std::vector<std::unique_ptr<std::vector<unsigned char>>> buffers;
  std::vector<std::shared_ptr<FileSystem::DigestWorker::Job>> jobs;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<std::vector<unsigned char>>(8 * kMiB, static_cast<unsigned char>(i)));
    jobs.push_back(worker.Submit(buffers.back()->data(), buffers.back()->size()));
  }
  // Up to 32 MiB of work is outstanding here, so Stop has to deal with a running job and with
  // queued ones before it returns; the buffers go right after it.
  worker.Stop();
  buffers.clear();
  // Done is set for jobs that were dropped too, so nobody waits on one forever. It therefore does
  // not prove that a digest exists; that is what hashed is for.
  for (const auto& job : jobs) EXPECT_TRUE(job->done.load());
  EXPECT_EQ(worker.backlog(), 0u);  // hashed, cancelled or dropped: nothing held for it
  EXPECT_EQ(worker.Submit(probe.data(), probe.size()), nullptr);
}

// A file freed while its package is being hashed waits for the worker
// before its buffer goes.
TEST_F(DownloadingFileTest, FileFreedWhileItsDigestIsPendingFreesItsBufferSafely) {
  const std::string package = BuildPackage({PlainEntry("f", 1, storetest::RandomBytes(3 * kMiB, 9))});
  // Lives longer than each file below, since a file may still have to settle its job with the
  // worker while it is being destroyed.
  FileSystem::DigestWorker worker;
  ASSERT_TRUE(worker.Start());
  host_.verify = true;
  host_.worker = &worker;
  host_.digests = {
      {Id("f"), 0, 1, static_cast<uint32_t>(package.size()), Signing::Sha256Of(package.data(), package.size()), 0, {}}};
  // Repeated because the moment of freeing relative to the hashing differs from run to run.
  for (int round = 0; round < 20; ++round) {
    // The package fits in one block at offset 0, so without this the rounds after the first would
    // feed nothing and leave no digest pending.
    fed_.clear();
    auto file = std::make_unique<DownloadingFile>(store_.context(), &host_, nullptr);
    ASSERT_TRUE(file->Initialize(Id("f"), 0, 1, 68, static_cast<uint32_t>(package.size()), false, false));
    Feed(*file, package, 65536);
    file.reset();
  }
}

// The host calls game.dll foreign to the group, and that alone must fail the package, although its
// CRCs are right. What becomes of the valid member m1 is left open.
TEST_F(DownloadingFileTest, GroupPackageHoldingAFileOutsideTheGroupIsRefused) {
  const std::string package = BuildPackage({PlainEntry("m1", 1, "member"), PlainEntry("game.dll", 1, "not a member")});
  host_.foreign = {Id("game.dll")};
  DownloadingFile file(store_.context(), &host_, nullptr);
  ASSERT_TRUE(file.Initialize(Id("g"), 0, 1, IndexSizeOf(2), static_cast<uint32_t>(package.size()), true, false));
  Feed(file, package);
  EXPECT_TRUE(file.check_failed());
  EXPECT_EQ(host_.merged.count(Id("game.dll")), 0u);
}

// The 200068 bytes are cut into four blocks, and a plain file asks for all of them in one Step, so
// several can fail independently in the same run.
TEST_F(DownloadingFileTest, FailedTransferCostsTheBaseUrlOnceAndStaleBytesAreIgnored) {
  const std::string package = BuildPackage({PlainEntry("f", 1, std::string(200000, 'x'))});
  host_.unit = 65536;
  DownloadingFile file(store_.context(), &host_, nullptr);
  ASSERT_TRUE(file.Initialize(Id("f"), 0, 1, 68, static_cast<uint32_t>(package.size()), false, false));
  file.Step();
  const auto blocks = file.BlockRanges();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(host_.started.size(), 4u);
  // Bytes that do not continue a block where it stands are not taken.
  file.WriteData(blocks[0].first, blocks[0].second, 100, package.data() + 100, 10);
  EXPECT_EQ(file.transferred(), 0u);
  file.EndBlock(blocks[1].first, blocks[1].second, false);
  // A second failure in the same run. The score below equals one penalty, so only the first is
  // charged.
  file.EndBlock(blocks[2].first, blocks[2].second, false);
  EXPECT_TRUE(file.failed());
  EXPECT_EQ(host_.score, -DownloadingFile::kTransferFailurePenalty);
  EXPECT_TRUE(host_.served.empty());
  // A new run stops what the old one had started.
  ASSERT_TRUE(file.Initialize(Id("f"), 0, 1, 68, static_cast<uint32_t>(package.size()), false, false));
  // Four blocks were started and two of them ended in failure, so the first and the last are the
  // two still open that have to be stopped.
  EXPECT_EQ(host_.stopped.size(), 2u);
  EXPECT_FALSE(file.failed());
}

// ---- remote files ----

class RemoteFileTest : public testing::Test {
 protected:
  void SetUp() override { list_ = FileSystem::RemoteFileList::Create(store_.context()); }
  // Gives up the reference that Create returned. The files are held by locals of the test bodies,
  // so those are released before this runs.
  void TearDown() override { list_->Release(); }

  // Makes a remote file and enters it in the list as the engine's lookup would find it. The size
  // passed is that of the package, index included, not of the content. The caller takes over the
  // returned reference by wrapping it in Held.
  FileSystem::RemoteFile* Open(const TestEntry& entry, const std::string& package) {
    auto* file = FileSystem::NewObject<FileSystem::RemoteFile>(store_.context().allocator, "test", __LINE__,
                                                               store_.context(), list_, nullptr, entry.id,
                                                               entry.version, static_cast<uint32_t>(package.size()));
    // The list is shared state with a lock of its own, which has to be held while files() is
    // changed.
    std::lock_guard<std::mutex> guard(list_->lock());
    list_->files().push_back(file);
    return file;
  }
  // Reads from the start whatever is readable at the moment, so it works on a file still arriving,
  // and leaves the position at the end of it. With nothing available it asks for 0 bytes with a
  // null target.
  static std::string ReadAll(FileSystem::IReadFile* file) {
    std::string out(file->GetAvailableSize(), '\0');
    file->Seek(0, 0);
    out.resize(file->Read(out.empty() ? nullptr : &out[0], static_cast<uint32_t>(out.size())));
    return out;
  }

  storetest::StoreFixtureContext store_;
  FileSystem::RemoteFileList* list_ = nullptr;
};

TEST_F(RemoteFileTest, PlainFileIsReadableWhileItArrives) {
  const std::string content = storetest::RandomBytes(10000, 3);
  const TestEntry entry = PlainEntry("plain.bin", 4, content);
  const std::string package = BuildPackage({entry});
  FileSystem::Held<FileSystem::RemoteFile> file(Open(entry, package));
  EXPECT_EQ(file->GetBuffer(), nullptr);
  // The size is learned from the package's index, so it is 0 until that has arrived.
  EXPECT_EQ(file->GetSize(), 0u);
  // These are the 68 bytes of index and the first 5000 of content, so the full size is known while
  // half of it is readable.
  file->AddPackagedBuffer(package.data(), 0, 5068);
  EXPECT_EQ(file->GetSize(), 10000u);
  EXPECT_EQ(ReadAll(file.get()), content.substr(0, 5000));
  EXPECT_FALSE(file->IsReady());
  EXPECT_TRUE(file->IsReceiving());
  // Beyond the readable bytes a seek fails and keeps the position.
  ASSERT_TRUE(file->Seek(100, 0));
  // Position 6000 lies inside the file's 10000 bytes but beyond the 5000 that have arrived.
  EXPECT_FALSE(file->Seek(6000, 0));
  EXPECT_EQ(file->Tell(), 100u);
  // The rest, out of order.
  file->AddPackagedBuffer(package.data() + 9000, 9000, package.size() - 9000);
  EXPECT_EQ(file->GetAvailableSize(), 5000u);
  file->AddPackagedBuffer(package.data() + 5068, 5068, 9000 - 5068);
  EXPECT_TRUE(file->IsReady());
  EXPECT_TRUE(file->IsComplete());
  // Counts the package's bytes, 10068 with the index, and not the 10000 of content.
  EXPECT_EQ(file->GetReceivedSize(), package.size());
  EXPECT_EQ(ReadAll(file.get()), content);
  // Counted from the end, -1 is position 9999. It is reachable now because everything has become
  // readable.
  EXPECT_TRUE(file->Seek(-1, 2));
  EXPECT_EQ(file->Tell(), 9999u);
}

TEST_F(RemoteFileTest, CompressedFileIsReadableOnlyWhenComplete) {
  const std::string content(30000, 'z');
  FileSystem::Compresser compresser(store_.context());
  unsigned char* out = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(compresser.Compress(content.data(), 30000, FileSystem::kCompressLzo, &out, &length, 0));
  TestEntry entry = PlainEntry("packed.txt", 1, std::string(reinterpret_cast<char*>(out), length));
  // The entry already has its own copy of the packed bytes, so the compresser's output goes back
  // to the context that supplied it.
  store_.context().Free(out);
  // PlainEntry was given the packed bytes and knows only their length, so the unpacked size has to
  // be put in before the package and its CRCs are built.
  entry.uncompressed_size = 30000;
  entry.compress_type = 0x11;
  const std::string package = BuildPackage({entry});
  FileSystem::Held<FileSystem::RemoteFile> file(Open(entry, package));
  // One byte short of complete: packed data gives no readable bytes until all of it is in, unlike
  // the plain file above.
  file->AddPackagedBuffer(package.data(), 0, static_cast<uint32_t>(package.size()) - 1);
  EXPECT_EQ(file->GetAvailableSize(), 0u);
  EXPECT_FALSE(file->IsReady());
  file->AddPackagedBuffer(package.data() + package.size() - 1, static_cast<uint32_t>(package.size()) - 1, 1);
  ASSERT_TRUE(file->IsReady());
  EXPECT_EQ(ReadAll(file.get()), content);
  // The buffer has a zero byte behind the 30000 bytes of content, so callers may treat it as a C
  // string.
  EXPECT_EQ(static_cast<const char*>(file->GetBuffer())[30000], '\0');
}

TEST_F(RemoteFileTest, DamagedOrForeignPackageFailsTheFile) {
  const TestEntry entry = PlainEntry("plain.bin", 1, std::string(2000, 'q'));
  std::string damaged = BuildPackage({entry});
  damaged[damaged.size() - 1] ^= 1;
  // Same content, length and version as the file that is opened; only the id differs, so the id is
  // what has to be refused.
  const TestEntry other = PlainEntry("other.bin", 1, std::string(2000, 'q'));
  for (const std::string& package : {damaged, BuildPackage({other})}) {
    FileSystem::Held<FileSystem::RemoteFile> file(Open(entry, package));
    file->AddPackagedBuffer(package.data(), 0, static_cast<uint32_t>(package.size()));
    // The whole package came in one call, so the failure has to be known as soon as that call
    // returns, with no further step.
    EXPECT_TRUE(file->IsFailed());
    EXPECT_TRUE(file->IsReceiveFailed());
    EXPECT_FALSE(file->IsReady());
  }
}

}  // namespace
