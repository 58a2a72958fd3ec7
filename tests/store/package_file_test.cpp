// The package file format: reset layout, appends, batches, rewrites, loads of
// damaged packages, condemning, and holders that see each other's changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "base/crc32.h"
#include "store/compresser.h"
#include "store/entry_reader.h"
#include "store/file_id.h"
#include "store/file_mapping.h"
#include "store/package_file.h"
#include "store/packaged_files.h"
#include "store/scrambler.h"
#include "store/store_test_util.h"
#include "store/test_registry.h"
#include "test_util.h"

using namespace FileSystem;
using storetest::CompressibleBytes;
using storetest::MapRegistry;
using storetest::RandomBytes;
using storetest::Registered;
using storetest::StoreFixtureContext;

namespace {

// An empty package takes 36032 bytes of this; the rest is room for data.
constexpr uint32_t kSmallPackage = 400000;

// The sizes and the check in `entry` describe the bytes in `stored`. Tests hand the package a
// pointer into `stored`, so a record has to stay alive and in place until the append has returned.
struct Record {
  PackageEntry entry;
  std::string stored;
};

// A record for `name` holding `content`, stored with `codec` and `flags`.
Record MakeRecord(const StoreContext& context, const std::string& name, const std::string& content, uint16_t version,
                  uint8_t codec = 0, uint8_t flags = 0, const std::string& prefix = "") {
  // Works in the order that reading undoes: compress the content, put the prefix in front,
  // scramble the whole, and take the check last. The place in the file is left for the package to
  // fill in.
  Record r;
  std::string body = content;
  if (codec != 0) {
    Compresser c(context);
    unsigned char* packed = nullptr;
    uint32_t n = 0;
    EXPECT_TRUE(c.Compress(content.data(), content.size(), codec, &packed, &n, 0));
    body.assign(reinterpret_cast<char*>(packed), n);
    // The buffer was allocated by the compresser through the context, so it goes back the same
    // way.
    context.Free(packed);
  }
  // The prefix is stored uncompressed. It counts towards the stored size but not towards the
  // uncompressed size, which is that of the content alone.
  r.stored = prefix + body;
  r.entry.file_id = ComputeFileId(name);
  r.entry.stored_size = r.stored.size();
  r.entry.uncompressed_size = content.size();
  r.entry.version = version;
  r.entry.flags = flags;
  // The codec goes into both halves of the byte, so codec 2 is stored as 0x22.
  r.entry.compress_type = static_cast<uint8_t>(codec | codec << 4);
  if (flags & kEntryScrambled) ScrambleBuffer(r.entry.file_id, r.stored.data(), r.stored.size());
  // Taken over the bytes as they lie in the file, after scrambling, so the package can check an
  // entry without unscrambling or unpacking it.
  r.entry.content_check = Crc32(r.stored.data(), r.stored.size());
  return r;
}

class PackageFileTest : public ::testing::Test {
 protected:
  // Just names the file. It comes into being when a test first opens it for writing.
  void SetUp() override { path_ = SharedString((dir_.path() / "data_1.pak").string()); }

  // A holder of the package: its own mapping, registry and PackageFile.
  struct Holder {
    MapRegistry registry;
    PackageFile* package = nullptr;
    // The package keeps a pointer to the registry. This body runs before the members are
    // destroyed, so the package is let go while the registry still exists.
    ~Holder() {
      if (package) package->Release();
    }
  };
  // Maps the file without loading it, so that a test can look at the result of LoadFileList
  // itself. Null if the mapping cannot be made.
  std::unique_ptr<Holder> Open(bool writable, uint32_t size = kSmallPackage) {
    auto h = std::make_unique<Holder>();
    const StoreContext& c = fixture_.context();
    IFileMapping* mapping = system_.CreateFileMapping(path_, size, writable);
    if (mapping == nullptr) return nullptr;
    h->package = NewObject<PackageFile>(c.allocator, "test", 0, c, &h->registry);
    h->package->Attach(mapping, path_, writable);
    return h;
  }
  std::unique_ptr<Holder> OpenLoaded(bool writable = true, uint32_t size = kSmallPackage) {
    // Both a fresh reset and an ordinary load count as usable. A failure is recorded here, but the
    // holder is returned all the same.
    auto h = Open(writable, size);
    EXPECT_TRUE(h && Usable(h->package->LoadFileList()));
    return h;
  }

  std::string FileBytes() { return testutil::ReadFile(path_.c_str()); }
  // Flips bits of one byte in place (Windows refuses to truncate a mapped file).
  void PatchFile(size_t offset, unsigned char xor_mask) {
    FILE* f = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    int c = std::fgetc(f);
    ASSERT_NE(c, EOF);
    // Reading moved the position on by one, so it has to go back. C also asks for such a call
    // between reading and writing on one stream.
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    std::fputc(c ^ xor_mask, f);
    std::fclose(f);
  }
  // Decodes the header from the file as it is now and not from a holder's idea of it, so it shows
  // what other holders would find.
  PackageHeader Header() { return PackageHeader::Decode(reinterpret_cast<const unsigned char*>(FileBytes().data())); }
  // The offset counts from the start of the file; the first block stands right behind the 16-byte
  // header.
  IndexBlockHead Block(uint32_t offset) {
    return IndexBlockHead::Decode(reinterpret_cast<const unsigned char*>(FileBytes().data()) + offset);
  }

  // Reads an entry back through the reader the store would choose.
  std::string ReadBack(Holder* h, uint64_t id, bool asynchronous = false) {
    // A failure gives a text in angle brackets instead of content, so that a failed comparison
    // shows whether the entry was missing, could not be opened or ended early.
    auto it = h->registry.entries.find(id);
    if (it == h->registry.entries.end()) return "<absent>";
    Held<IReadFile> file(
        OpenPackagedEntry(fixture_.context(), h->package->mapping(), it->second.entry, asynchronous).file);
    if (!file) return "<unreadable>";
    if (asynchronous) {
      // Waits 10 seconds at most, 2000 times 5 milliseconds, and leaves early on success or
      // failure. Reading comes after this because an asynchronous file may not have its content
      // yet.
      for (int i = 0; i < 2000 && !file->IsReady() && !file->IsFailed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string out(file->GetSize(), '\0');
    if (file->Read(out.data(), out.size()) != out.size()) return "<short>";
    return out;
  }

  testutil::TempDir dir_;
  StoreFixtureContext fixture_;
  // A view of its own per range, as in the 32-bit product (the other tests
  // run over whole-file mappings).
  FileMappingSystem system_{fixture_.context(), false};
  SharedString path_;
};

TEST_F(PackageFileTest, ZeroFilledFileResetsToTheEmptyLayout) {
  auto h = Open(true);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->package->LoadFileList(), PackageLoad::kReset);
  // A new file is treated as a damaged one: its zero bytes are no valid header, and a writer
  // repairs it by laying out an empty package.
  EXPECT_TRUE(fixture_.log.Contains("Package file \"" + std::string(path_.c_str()) + "\" is dirty."));
  PackageHeader header = Header();
  EXPECT_EQ(header.magic, kPackageMagic);
  EXPECT_EQ(header.generation, 0u);
  // The header of 16 bytes, the head of the first index block with another 16, and 1000 slots of
  // 36 bytes: 16 + 16 + 36000.
  EXPECT_EQ(header.used_size, 36032u);
  EXPECT_TRUE(header.IsValid(kSmallPackage));
  IndexBlockHead first = Block(16);
  EXPECT_EQ(first.capacity, 1000u);
  EXPECT_EQ(first.count, 0u);
  EXPECT_EQ(first.next, 0u);
  EXPECT_TRUE(first.IsValid());
  EXPECT_EQ(FileBytes().substr(0, 4), "VPAK");
}

TEST_F(PackageFileTest, ReadOnlyZeroFilledFileFailsToLoad) {
  { auto writer = Open(true); }  // creates the zero-filled file only
  auto h = Open(false);
  ASSERT_TRUE(h);
  // A holder that may not write cannot lay out the package, so what is a reset for a writer is
  // damage for it. The header must still be zero afterwards.
  EXPECT_EQ(h->package->LoadFileList(), PackageLoad::kDamaged);
  EXPECT_EQ(Header().magic, 0u);
}

TEST_F(PackageFileTest, AppendsPlaceMinimalAllocationsAndRoundTripThroughTheRightReader) {
  auto h = OpenLoaded();
  const StoreContext& c = fixture_.context();
  // These 24 bytes (1 + 7 + 16) stand before the content of the two loose-file entries. Reading
  // must skip them: the expected contents below do not include them.
  std::string prefix = std::string(1, '\x07') + "bin/a.x" + std::string(16, '\x03');
  std::vector<Record> records = {
      MakeRecord(c, "plain8.bin", "12345678", 1),                                  // 16
      MakeRecord(c, "scrambled.bin", RandomBytes(662, 1), 1, 0, kEntryScrambled),  // 664
      MakeRecord(c, "lzma.txt", CompressibleBytes(9000, 2), 1, kCompressLzma),     // stored = m
      MakeRecord(c, "loose.dll", RandomBytes(300, 3), 2, kCompressNone, kEntryLooseFile, prefix),
      MakeRecord(c, "snappy.txt", CompressibleBytes(5000, 4), 1, kCompressSnappy, kEntryScrambled | kEntryLooseFile,
                 prefix),
      MakeRecord(c, "lzo.txt", CompressibleBytes(7000, 5), 1, kCompressLzo),
      MakeRecord(c, "empty.txt", "", 1),
  };
  std::vector<std::string> contents = {"12345678",
                                       RandomBytes(662, 1),
                                       CompressibleBytes(9000, 2),
                                       RandomBytes(300, 3),
                                       CompressibleBytes(5000, 4),
                                       CompressibleBytes(7000, 5),
                                       ""};
  // Data starts right after the empty layout, and each append follows the one before without a
  // gap: 36032, then 36032 + 16 = 36048, then 36048 + 664 = 36712.
  uint32_t expected_offset = 36032;
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(
        h->package->AppendRecord(records[i].entry, reinterpret_cast<const unsigned char*>(records[i].stored.data())));
    const PackageEntry& e = h->registry.entries.at(records[i].entry.file_id).entry;
    EXPECT_EQ(e.offset, expected_offset) << i;
    EXPECT_EQ(e.allocated_size, MinimalAllocation(records[i].entry)) << i;
    // An entry counts as terminated when its allocation has at least one byte more than is stored,
    // which leaves room for a closing zero.
    EXPECT_EQ(e.IsTerminated(), records[i].entry.stored_size < MinimalAllocation(records[i].entry)) << i;
    expected_offset += e.allocated_size;
    EXPECT_EQ(Header().used_size, expected_offset);
    // Each append that writes raises the generation by one, which is how other holders notice it.
    EXPECT_EQ(Header().generation, i + 1);
  }
  // 8 bytes and a terminator make 9, rounded up to 16. The 662 scrambled bytes just round up to
  // 664.
  EXPECT_EQ(h->registry.entries.at(ComputeFileId("plain8.bin")).entry.allocated_size, 16u);
  EXPECT_EQ(h->registry.entries.at(ComputeFileId("scrambled.bin")).entry.allocated_size, 664u);

  // A second holder loads what the first wrote; both read the same content.
  auto other = OpenLoaded(false);
  ASSERT_EQ(other->registry.entries.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    uint64_t id = records[i].entry.file_id;
    // Both ways of reading must agree for each codec, flag and prefix, and for the empty file.
    EXPECT_EQ(ReadBack(other.get(), id), contents[i]) << i;
    EXPECT_EQ(ReadBack(other.get(), id, true), contents[i]) << i;
  }
  // A terminated plain entry is read in place, without a copy.
  Held<IReadFile> plain(OpenPackagedEntry(c, other->package->mapping(),
                                          other->registry.entries.at(ComputeFileId("plain8.bin")).entry, false)
                            .file);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HasWriteableBuffer());
  // Built from a bare pointer, the string runs to the first zero byte, so this also checks that
  // the terminator is there in the mapping.
  EXPECT_EQ(std::string(static_cast<const char*>(plain->GetBuffer())), "12345678");

  // Not newer than what is registered: success without writing.
  std::string before = FileBytes();
  // Same name and version with other content of the same length. It is the version that decides,
  // and an equal one is not newer.
  Record same = MakeRecord(c, "plain8.bin", "abcdefgh", 1);
  EXPECT_TRUE(h->package->AppendRecord(same.entry, reinterpret_cast<const unsigned char*>(same.stored.data())));
  // Compares the whole file, so even a raised generation would be noticed.
  EXPECT_EQ(FileBytes(), before);
}

TEST_F(PackageFileTest, LargePlainEntriesAreStreamed) {
  auto h = OpenLoaded(true, 3 << 20);
  // Five bytes over 1 MiB, so the content does not end on a round boundary.
  std::string content = RandomBytes(0x100000 + 5, 8);
  Record big = MakeRecord(fixture_.context(), "movie.bik", content, 1);
  ASSERT_TRUE(h->package->AppendRecord(big.entry, reinterpret_cast<const unsigned char*>(big.stored.data())));
  Held<IReadFile> file(OpenPackagedEntry(fixture_.context(), h->package->mapping(),
                                         h->registry.entries.at(big.entry.file_id).entry, false)
                           .file);
  ASSERT_TRUE(file);
  // The content would read the same through another reader, so the class is checked as well.
  EXPECT_NE(dynamic_cast<UnCompressPackagedFile*>(file.get()), nullptr);
  std::string out(content.size(), '\0');
  EXPECT_EQ(file->Read(out.data(), out.size()), content.size());
  // Compared as a bool so that a failure does not print a megabyte of random bytes.
  EXPECT_TRUE(out == content);
}

TEST_F(PackageFileTest, BatchAppendsFillABlockThenChainANewOneAndHandBackWhatDoesNotFit) {
  // Made to measure: the empty layout, 1000 entries of 8 bytes, a second index block of 36016 (16
  // + 1000 * 36), and room for exactly ten more entries.
  auto h = OpenLoaded(true, 36032 + 1000 * 8 + 36016 + 10 * 8);
  const StoreContext& c = fixture_.context();
  std::vector<Record> records;
  // 1000 fill the first block, 10 the second, and 5 are left over. Each has 2 bytes and a
  // terminator, which takes 8.
  for (int i = 0; i < 1015; ++i) {
    records.push_back(MakeRecord(c, "f/" + std::to_string(i), "x" + std::to_string(i % 10), 1));
  }
  std::vector<PendingRecord> pending, finished;
  // A loop of its own, after `records` has its final size: while that vector grows its strings may
  // move, and pointers into them would no longer be valid.
  for (Record& r : records) pending.push_back({r.entry, reinterpret_cast<const unsigned char*>(r.stored.data())});
  ASSERT_TRUE(h->package->AppendRecordList(&pending, &finished));
  EXPECT_EQ(finished.size(), 1010u);
  EXPECT_EQ(pending.size(), 5u);  // handed back: the file is full
  EXPECT_EQ(Block(16).count, 1000u);
  uint32_t second = Block(16).next;
  EXPECT_EQ(second, 36032u + 1000 * 8);
  EXPECT_EQ(Block(second).count, 10u);
  EXPECT_EQ(Header().generation, 2u);  // one per pass
  EXPECT_EQ(Header().used_size, second + 36016 + 10 * 8);

  auto other = OpenLoaded(false, 0);
  EXPECT_EQ(other->registry.entries.size(), 1010u);
  // Entry 1009 is the last one that fitted and sits in the second block; 999 is the last of the
  // first block. A new holder has to follow the link to find the former.
  EXPECT_EQ(ReadBack(other.get(), ComputeFileId("f/1009")), "x9");
  EXPECT_EQ(ReadBack(other.get(), ComputeFileId("f/999")), "x9");
}

TEST_F(PackageFileTest, NewBlockOnlyWhenBlockAndDataBothFit) {
  // Leaves exactly 8 bytes for data behind a second block.
  auto h = OpenLoaded(true, 36032 + 1000 * 8 + 36016 + 8);
  const StoreContext& c = fixture_.context();
  std::vector<PendingRecord> pending, finished;
  std::vector<Record> records;
  for (int i = 0; i < 1000; ++i) records.push_back(MakeRecord(c, "g/" + std::to_string(i), "y", 1));
  for (Record& r : records) pending.push_back({r.entry, reinterpret_cast<const unsigned char*>(r.stored.data())});
  ASSERT_TRUE(h->package->AppendRecordList(&pending, &finished));
  ASSERT_TRUE(pending.empty());
  // 9 bytes + terminator need 16: block fits, data does not.
  Record nine = MakeRecord(c, "nine", "123456789", 1);
  EXPECT_FALSE(h->package->AppendRecord(nine.entry, reinterpret_cast<const unsigned char*>(nine.stored.data())));
  // A refused append must leave no trace. A block linked before the data was known to fit would
  // have used up the space for nothing.
  EXPECT_EQ(Block(16).next, 0u);
  // 7 bytes and a terminator are exactly the 8 that are left.
  Record seven = MakeRecord(c, "seven", "1234567", 1);
  EXPECT_TRUE(h->package->AppendRecord(seven.entry, reinterpret_cast<const unsigned char*>(seven.stored.data())));
  EXPECT_EQ(Block(16).next, 36032u + 1000 * 8);
  // The new block comes first, at 44032, and the data follows it at 44032 + 36016 = 80048.
  EXPECT_EQ(h->registry.entries.at(seven.entry.file_id).entry.offset, 36032u + 1000 * 8 + 36016);
}

TEST_F(PackageFileTest, RewritesInPlaceOrRelocateAndClear) {
  auto h = OpenLoaded();
  const StoreContext& c = fixture_.context();
  Record v1 = MakeRecord(c, "ui/skin.xml", std::string(100, 'a'), 1);
  // More than the 104 bytes that 100 and a terminator need. The package keeps a larger wish, and
  // later versions can grow into it.
  v1.entry.allocated_size = 200;
  ASSERT_TRUE(h->package->AppendRecord(v1.entry, reinterpret_cast<const unsigned char*>(v1.stored.data())));
  // A copy, because the rewrite changes the registered entry and the old offset is needed for the
  // comparison.
  Registered r1 = h->registry.entries.at(v1.entry.file_id);
  EXPECT_EQ(r1.entry.allocated_size, 200u);

  Record v2 = MakeRecord(c, "ui/skin.xml", std::string(150, 'b'), 2, 0, kEntryScrambled);
  // 150 bytes fit into the 200 allocated, so the place and the allocation stay. The new version is
  // scrambled while the old one was not, so the flags have to change along with the bytes.
  ASSERT_TRUE(h->package->RewriteRecord(r1.slot, v2.entry, reinterpret_cast<const unsigned char*>(v2.stored.data())));
  Registered r2 = h->registry.entries.at(v1.entry.file_id);
  EXPECT_EQ(r2.entry.offset, r1.entry.offset);  // in place
  EXPECT_EQ(r2.entry.allocated_size, 200u);
  EXPECT_EQ(ReadBack(h.get(), v1.entry.file_id), std::string(150, 'b'));

  uint32_t used = Header().used_size;
  // 300 bytes no longer fit into 200. The data moves to the end of the used part and takes 304
  // bytes there, which is 301 with the terminator, rounded up to 8.
  Record v3 = MakeRecord(c, "ui/skin.xml", std::string(300, 'c'), 3);
  ASSERT_TRUE(h->package->RewriteRecord(r1.slot, v3.entry, reinterpret_cast<const unsigned char*>(v3.stored.data())));
  Registered r3 = h->registry.entries.at(v1.entry.file_id);
  EXPECT_EQ(r3.entry.offset, RoundUp8(used));  // relocated
  EXPECT_EQ(Header().used_size, r3.entry.offset + 304);
  // Only the data moves. The index slot stays where it is, so slots remembered by others remain
  // right.
  EXPECT_EQ(r3.slot, r1.slot);
  // Not newer: nothing written; a slot holding another id: refused.
  EXPECT_TRUE(h->package->RewriteRecord(r1.slot, v2.entry, reinterpret_cast<const unsigned char*>(v2.stored.data())));
  // The slot belongs to another file. Version 9 would win on its own, so it is the id that stops
  // this.
  Record stranger = MakeRecord(c, "other", "zz", 9);
  EXPECT_FALSE(h->package->RewriteRecord(r1.slot, stranger.entry,
                                         reinterpret_cast<const unsigned char*>(stranger.stored.data())));

  auto other = OpenLoaded(false);
  EXPECT_EQ(ReadBack(other.get(), v1.entry.file_id), std::string(300, 'c'));

  uint32_t generation = Header().generation;
  EXPECT_TRUE(h->package->ClearEntry(r1.slot, v1.entry.file_id));
  EXPECT_FALSE(h->package->ClearEntry(r1.slot, 12345));
  // Clearing does not raise the generation, so holders that already loaded the entry are not made
  // to reload.
  EXPECT_EQ(Header().generation, generation);
  // A slot is a byte offset from the start of the file, so the entry can be decoded right there.
  PackageEntry cleared = PackageEntry::Decode(reinterpret_cast<const unsigned char*>(FileBytes().data()) + r1.slot);
  EXPECT_EQ(cleared.file_id, v1.entry.file_id);
  // A cleared slot keeps its file id and a valid check, but has size and version 0. That is how it
  // differs from a damaged one.
  EXPECT_EQ(cleared.stored_size, 0u);
  EXPECT_EQ(cleared.version, 0);
  EXPECT_TRUE(cleared.CheckIsRight());
  // A holder loading the package later finds no entry there.
  EXPECT_EQ(OpenLoaded(false)->registry.entries.count(v1.entry.file_id), 0u);
}

TEST_F(PackageFileTest, HoldersSeeEachOthersChangesByGeneration) {
  // Both start out with the empty package at generation 0.
  auto a = OpenLoaded();
  auto b = OpenLoaded();
  const StoreContext& c = fixture_.context();
  Record ra = MakeRecord(c, "from/a", "aaaa", 1);
  Record rb = MakeRecord(c, "from/b", "bbbb", 1);
  ASSERT_TRUE(a->package->AppendRecord(ra.entry, reinterpret_cast<const unsigned char*>(ra.stored.data())));
  // b's index is stale: it reloads before appending and places its data after a's.
  ASSERT_TRUE(b->package->AppendRecord(rb.entry, reinterpret_cast<const unsigned char*>(rb.stored.data())));
  EXPECT_EQ(b->registry.entries.size(), 2u);
  // One for each holder's append. b must have taken in a's before adding its own, or it would have
  // written over a's data.
  EXPECT_EQ(b->package->loaded_generation(), 2u);
  EXPECT_EQ(ReadBack(b.get(), ra.entry.file_id), "aaaa");
  EXPECT_EQ(ReadBack(b.get(), rb.entry.file_id), "bbbb");
  // a learns of b's entry, and a's version of it wins nothing (not newer).
  Record rb_again = MakeRecord(c, "from/b", "BBBB", 1);
  ASSERT_TRUE(a->package->AppendRecord(rb_again.entry, reinterpret_cast<const unsigned char*>(rb_again.stored.data())));
  EXPECT_EQ(ReadBack(a.get(), rb.entry.file_id), "bbbb");
  // The attempt with an equal version wrote nothing, so there is nothing for others to reload.
  EXPECT_EQ(Header().generation, 2u);
}

// A holder whose package was condemned and then reset and refilled by another
// holder forgets, at its next reload, everything it had from the package:
// nothing stays registered over bytes that now belong to other files.
TEST_F(PackageFileTest, AReloadForgetsWhatThePackageNoLongerHolds) {
  const StoreContext& c = fixture_.context();
  auto a = OpenLoaded();
  Record z = MakeRecord(c, "old/z.txt", std::string(100, 'z'), 1);
  Record x = MakeRecord(c, "old/x.txt", std::string(100, 'x'), 1);
  for (Record* r : {&z, &x})
    ASSERT_TRUE(a->package->AppendRecord(r->entry, reinterpret_cast<const unsigned char*>(r->stored.data())));
  // A copy taken now, because condemning the entry removes it from the registry.
  Registered registered_x = a->registry.entries.at(x.entry.file_id);
  // Changes the first stored byte. Condemn checks the content itself and would refuse while it is
  // still right.
  PatchFile(registered_x.entry.offset, 0x01);
  ASSERT_TRUE(a->package->Condemn(registered_x.slot, x.entry.file_id));
  const uint32_t condemned = Header().generation;

  // Opened without loading, so that the load below is the one that finds the package condemned and
  // resets it.
  auto b = Open(true);
  ASSERT_EQ(b->package->LoadFileList(), PackageLoad::kReset);
  // A reset never goes back to a generation a holder may have loaded.
  EXPECT_GT(Header().generation, condemned);
  Record y = MakeRecord(c, "new/y.txt", std::string(100, 'y'), 1);  // where z.txt was
  ASSERT_TRUE(b->package->AppendRecord(y.entry, reinterpret_cast<const unsigned char*>(y.stored.data())));
  // The situation this test is about: a still has z.txt registered at this offset, and the bytes
  // there now belong to y.txt. Reading z.txt through a would give the wrong file.
  ASSERT_EQ(b->registry.entries.at(y.entry.file_id).entry.offset, a->registry.entries.at(z.entry.file_id).entry.offset);

  Record w = MakeRecord(c, "new/w.txt", "wwww", 1);
  // The generation has moved on since a loaded, so this append makes it reload first.
  ASSERT_TRUE(a->package->AppendRecord(w.entry, reinterpret_cast<const unsigned char*>(w.stored.data())));
  EXPECT_EQ(ReadBack(a.get(), z.entry.file_id), "<absent>");
  EXPECT_EQ(ReadBack(a.get(), y.entry.file_id), std::string(100, 'y'));
  EXPECT_EQ(ReadBack(a.get(), w.entry.file_id), "wwww");
  // What is left are y.txt and w.txt. The entry of z.txt was dropped, not just hidden by a newer
  // one.
  EXPECT_EQ(a->registry.entries.size(), 2u);
}

// ---- damage ----

struct Damage {
  const char* name;
  // size_t(-1) stands for a byte in the head of the second block, whose place is not known before
  // the package is built.
  size_t offset;  // byte flipped, counted from the start of the file
  bool writable;
  // expected outcome
  bool loads;
  // Matters if `loads` is true; otherwise the result is damage in any case.
  bool reset;
  size_t entries;
  size_t damaged_contents;  // found by the content check and condemned
};

class PackageDamage : public PackageFileTest, public ::testing::WithParamInterface<Damage> {
 protected:
  // Two blocks: 1000 entries in the first, 3 in the second.
  void Build() {
    // Room for two blocks, the data of 1003 entries at 8 bytes each, and 64 bytes to spare.
    auto h = OpenLoaded(true, 36032 + 1000 * 8 + 36016 + 3 * 8 + 64);
    std::vector<Record> records;
    for (int i = 0; i < 1003; ++i) records.push_back(MakeRecord(fixture_.context(), "d/" + std::to_string(i), "", 1));
    for (int i = 0; i < 1003; ++i) records[i].entry.stored_size = 0, records[i].entry.uncompressed_size = 0;
    // Give every entry 4 stored bytes so data blocks are 8 bytes.
    std::vector<std::string> data(1003);
    std::vector<PendingRecord> pending, finished;
    for (int i = 0; i < 1003; ++i) {
      // For example "e7!!" for entry 7. The strings were all created beforehand, so the pointers
      // to them stay valid while the list is filled.
      data[i] = std::string("e") + char('0' + i % 10) + "!!";
      records[i].entry.stored_size = records[i].entry.uncompressed_size = 4;
      // Taken anew, because the record was made with empty content and its check belongs to that.
      records[i].entry.content_check = Crc32(data[i].data(), 4);
      pending.push_back({records[i].entry, reinterpret_cast<const unsigned char*>(data[i].data())});
    }
    ASSERT_TRUE(h->package->AppendRecordList(&pending, &finished));
    ASSERT_TRUE(pending.empty());
    second_block_ = Block(16).next;
    ASSERT_EQ(second_block_, 36032u + 8000);
  }
  uint32_t second_block_ = 0;
};

TEST_P(PackageDamage, IsContainedToWhatWasDamaged) {
  Build();
  const Damage& d = GetParam();
  // Four bytes into the second block, inside its head, so the block as a whole is in doubt and not
  // a single entry.
  size_t offset = d.offset == size_t(-1) ? second_block_ + 4 : d.offset;
  PatchFile(offset, 0x10);
  fixture_.log.Clear();
  auto h = Open(d.writable, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->package->LoadFileList(), !d.loads  ? PackageLoad::kDamaged
                                        : d.reset ? PackageLoad::kReset
                                                  : PackageLoad::kLoaded);
  EXPECT_EQ(h->registry.entries.size(), d.entries);
  // Everything that loads reads back right, except damaged stored bytes,
  // which the content check finds and which condemn the package.
  std::vector<Registered> damaged;
  for (auto& [id, r] : h->registry.entries) {
    std::string content = ReadBack(h.get(), id);
    // The check covers the stored bytes. It can be compared with what was read here because these
    // entries are neither compressed, scrambled nor prefixed.
    if (Crc32(content.data(), content.size()) != r.entry.content_check) damaged.push_back(r);
  }
  EXPECT_EQ(damaged.size(), d.damaged_contents);
  // A second loop, because Condemn removes the entry from the registry, which the loop above is
  // still walking through.
  for (Registered& r : damaged) {
    EXPECT_TRUE(h->package->Condemn(r.slot, r.entry.file_id));
    EXPECT_EQ(h->registry.entries.count(r.entry.file_id), 0u);
    // This value marks a condemned package. It lies far beyond the end of the file, so later loads
    // take the header for damaged.
    EXPECT_EQ(Header().used_size, 0xFFFFFFFFu);
  }
}

// The deeper the damage lies, the less is lost. A bad header or first block costs the whole
// package, which a writer resets and a reader refuses. A bad second block costs its 3 entries and
// leaves 1000. Byte 13 of slot 500 costs that one entry, leaving 1002. A flipped byte at 36032 +
// 56, in the data of the eighth entry, leaves all 1003 registered until the content is checked.
INSTANTIATE_TEST_SUITE_P(Flips, PackageDamage,
                         ::testing::Values(Damage{"header_writable", 9, true, true, true, 0, 0},
                                           Damage{"header_readonly", 9, false, false, false, 0, 0},
                                           Damage{"first_block_writable", 16 + 4, true, true, true, 0, 0},
                                           Damage{"first_block_readonly", 16 + 4, false, false, false, 0, 0},
                                           Damage{"second_block", size_t(-1), true, true, false, 1000, 0},
                                           Damage{"second_block_readonly", size_t(-1), false, true, false, 1000, 0},
                                           Damage{"one_entry", 32 + 36 * 500 + 13, true, true, false, 1002, 0},
                                           Damage{"stored_bytes", 36032 + 8 * 7, true, true, false, 1003, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageFileTest, CutChainIsWrittenAndTheNextChangeReloads) {
  // Besides the first 1000 entries there is room for two more blocks: the one that gets damaged,
  // and the one needed after the chain has been cut.
  auto h = OpenLoaded(true, 36032 + 1000 * 8 + 2 * 36016 + 64);
  std::vector<std::string> data(1002, "abcd");
  std::vector<PendingRecord> pending, finished;
  std::vector<Record> records;
  for (int i = 0; i < 1002; ++i) {
    Record r = MakeRecord(fixture_.context(), "c/" + std::to_string(i), "abcd", 1);
    pending.push_back({r.entry, reinterpret_cast<const unsigned char*>(data[i].data())});
  }
  ASSERT_TRUE(h->package->AppendRecordList(&pending, &finished));
  uint32_t second = Block(16).next;
  uint32_t generation = Header().generation;
  // A byte in the head of the second block, which makes the block and its two entries unusable.
  PatchFile(second + 8, 0x01);

  auto w = Open(true, 0);
  ASSERT_EQ(w->package->LoadFileList(), PackageLoad::kLoaded);
  // The writer does not just pass over the bad block, it takes the link out of the file. The head
  // that held the link must be valid again afterwards, or the first block would be lost at the
  // next load.
  EXPECT_EQ(Block(16).next, 0u);
  EXPECT_TRUE(Block(16).IsValid());
  // One ahead of the file: the append below adds one and also ends at this number. The holder and
  // the file thus disagree until then, which is what makes the next change reload.
  EXPECT_EQ(w->package->loaded_generation(), generation + 1);
  EXPECT_EQ(w->registry.entries.size(), 1000u);
  // The next change reloads first, then appends into a fresh block.
  Record more = MakeRecord(fixture_.context(), "more", "zz", 1);
  ASSERT_TRUE(w->package->AppendRecord(more.entry, reinterpret_cast<const unsigned char*>(more.stored.data())));
  EXPECT_EQ(w->package->loaded_generation(), generation + 1);
  EXPECT_EQ(Header().generation, generation + 1);
  EXPECT_NE(Block(16).next, 0u);
}

TEST_F(PackageFileTest, CondemningMarksDamagedPackagesAndTheNextWriterResetsThem) {
  auto h = OpenLoaded();
  const StoreContext& c = fixture_.context();
  Record good = MakeRecord(c, "good", "content that matches", 1);
  // Scrambled, to show that the check works on the stored bytes as they are.
  Record bad = MakeRecord(c, "bad", "content that will be damaged", 1, 0, kEntryScrambled);
  ASSERT_TRUE(h->package->AppendRecord(good.entry, reinterpret_cast<const unsigned char*>(good.stored.data())));
  ASSERT_TRUE(h->package->AppendRecord(bad.entry, reinterpret_cast<const unsigned char*>(bad.stored.data())));
  Registered g = h->registry.entries.at(good.entry.file_id);
  Registered b = h->registry.entries.at(bad.entry.file_id);

  // Sound content: nothing happens.
  EXPECT_FALSE(h->package->Condemn(g.slot, good.entry.file_id));
  EXPECT_EQ(Header().used_size, RoundUp8(b.entry.offset + b.entry.allocated_size));

  PatchFile(b.entry.offset + 3, 0x20);
  uint32_t generation = Header().generation;
  EXPECT_TRUE(h->package->Condemn(b.slot, bad.entry.file_id));
  EXPECT_EQ(h->registry.entries.count(bad.entry.file_id), 0u);
  // One bad entry condemns the whole package, the good entry included.
  EXPECT_EQ(Header().used_size, 0xFFFFFFFFu);
  // Raised so that holders which loaded the package before notice the change.
  EXPECT_EQ(Header().generation, generation + 1);

  // The reader has to come first. It can just report the damage, while the writer after it resets
  // the file and so removes what the reader should see.
  auto reader = Open(false);
  EXPECT_EQ(reader->package->LoadFileList(), PackageLoad::kDamaged);
  EXPECT_TRUE(fixture_.log.Contains("Package file \"" + std::string(path_.c_str()) + "\" is dirty."));
  auto writer = Open(true);
  EXPECT_EQ(writer->package->LoadFileList(), PackageLoad::kReset);
  EXPECT_EQ(Header().used_size, 36032u);
}

// A used size that stops short of an index block or of an entry's data would
// let the next append overwrite them: such a header is damage like any other.
TEST_F(PackageFileTest, AUsedSizeShortOfTheIndexOrTheDataIsDamage) {
  std::vector<std::string> data(1001, "abcd");
  uint32_t second_block = 0, data_end = 0;
  {
    // The holder is closed at the end of this scope, because the file is rewritten as a whole
    // below and Windows would refuse that while it is mapped. 1001 entries are one more than a
    // block holds, so a second block exists.
    auto h = OpenLoaded(true, 36032 + 1001 * 8 + 36016 + 64);
    std::vector<PendingRecord> pending, finished;
    for (int i = 0; i < 1001; ++i) {
      Record r = MakeRecord(fixture_.context(), "u/" + std::to_string(i), "abcd", 1);
      pending.push_back({r.entry, reinterpret_cast<const unsigned char*>(data[i].data())});
    }
    ASSERT_TRUE(h->package->AppendRecordList(&pending, &finished));
    ASSERT_TRUE(pending.empty());
    second_block = Block(16).next;
    data_end = Header().used_size;
    ASSERT_NE(second_block, 0u);
  }
  const std::string pristine = FileBytes();
  struct Case {
    const char* name;
    // In order: no room for the first block, one slot of 36 bytes short of its end, after half of
    // the first 1000 data pieces, in the middle of the second block's slots, and short of the last
    // entry's 8 bytes. The last is the closest miss.
    uint32_t used_size;
  } cases[] = {{"header only", 16},
               {"inside the first block", 36032 - 36},
               {"inside the data", 36032 + 500 * 8},
               {"inside the second block", second_block + 16 + 36 * 500},
               {"short of the last entry", data_end - 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = pristine;
    PackageHeader header = PackageHeader::Decode(reinterpret_cast<const unsigned char*>(bytes.data()));
    // Nothing else is altered, so the index and the data are still those of a sound package and
    // this size alone has to give it away.
    header.used_size = c.used_size;
    header.Encode(reinterpret_cast<unsigned char*>(bytes.data()));
    testutil::WriteFile(path_.c_str(), bytes);
    fixture_.log.Clear();

    auto reader = Open(false);
    EXPECT_EQ(reader->package->LoadFileList(), PackageLoad::kDamaged);
    // The index itself is readable, so entries may have been seen before the fault was found. None
    // of them may stay registered.
    EXPECT_TRUE(reader->registry.entries.empty());
    EXPECT_TRUE(fixture_.log.Contains("Package file \"" + std::string(path_.c_str()) + "\" is dirty."));

    auto writer = Open(true);
    EXPECT_EQ(writer->package->LoadFileList(), PackageLoad::kReset);
    EXPECT_TRUE(writer->registry.entries.empty());
    EXPECT_EQ(Header().used_size, 36032u);
  }
  // The sound header loads every entry.
  testutil::WriteFile(path_.c_str(), pristine);
  // Shows that the cases above failed because of the size and not because of the way the file is
  // written back.
  EXPECT_EQ(OpenLoaded(false)->registry.entries.size(), 1001u);
}

TEST_F(PackageFileTest, TinyFilesAreRefused) {
  // Just as long as a header, with nothing left for an index block. Even a writer cannot turn it
  // into a package, and an append has to fail without touching it.
  testutil::WriteFile(path_.c_str(), std::string(16, '\0'));
  auto h = Open(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->package->LoadFileList(), PackageLoad::kDamaged);
  Record r = MakeRecord(fixture_.context(), "x", "y", 1);
  EXPECT_FALSE(h->package->AppendRecord(r.entry, reinterpret_cast<const unsigned char*>(r.stored.data())));
  EXPECT_TRUE(fixture_.log.Contains("file size is less than package file header when add package to file \"" +
                                    std::string(path_.c_str()) + "\"."));
  // Too small for an empty package: dirty, and cannot be reset.
  testutil::WriteFile(path_.c_str(), std::string(1000, '\0'));
  auto small = Open(true);
  EXPECT_EQ(small->package->LoadFileList(), PackageLoad::kDamaged);
}

}  // namespace

namespace {

// Index bytes written by someone else: loads must stay inside the file, end,
// and register only entries whose bytes lie inside it.
TEST_F(PackageFileTest, HostileIndexesNeverLeadOutsideTheFile) {
  {
    // The 40 entries take 100 to 139 bytes each, so they fit easily. The scope closes the holder
    // before the file is written over.
    auto h = OpenLoaded(true, 60000);
    for (int i = 0; i < 40; ++i) {
      Record r = MakeRecord(fixture_.context(), "h/" + std::to_string(i), std::string(100 + i, 'q'), 1);
      ASSERT_TRUE(h->package->AppendRecord(r.entry, reinterpret_cast<const unsigned char*>(r.stored.data())));
    }
  }
  const std::string pristine = FileBytes();
  auto write_head = [&](std::string& bytes, uint32_t offset, IndexBlockHead head) {
    head.Encode(reinterpret_cast<unsigned char*>(bytes.data()) + offset);
  };
  auto load_all = [&](const std::string& bytes) {
    testutil::WriteFile(path_.c_str(), bytes);
    // Opened for reading, so that a load cannot reset the file.
    auto h = Open(false);
    ASSERT_TRUE(h);
    // The result is not looked at, since damage and a partial load are both fine here. What counts
    // is that the load ends and what it registers.
    h->package->LoadFileList();
    for (auto& [id, r] : h->registry.entries) {
      // Added in 64 bits, because in 32 an offset of 0xFFFFFF00 with a size of 0x100 would give 0
      // and pass as inside the file.
      EXPECT_LE(uint64_t(r.entry.offset) + r.entry.stored_size, bytes.size());
      EXPECT_TRUE(r.entry.CheckIsRight());
    }
  };

  // A chain that links back to itself, or to an earlier block.
  std::string loop = pristine;
  IndexBlockHead first = IndexBlockHead::Decode(reinterpret_cast<const unsigned char*>(loop.data()) + 16);
  // The first block names itself as the next one. A loader that just follows links would never
  // come to an end.
  first.next = 16;
  write_head(loop, 16, first);
  load_all(loop);
  // A capacity whose slots reach past the end, a count above it, a link past the end.
  for (IndexBlockHead bad : {IndexBlockHead{0x10000000u, 40, 0, 0}, IndexBlockHead{1000, 1001, 0, 0},
                             IndexBlockHead{1000, 40, 0xFFFFFFF0u, 0}}) {
    std::string bytes = pristine;
    write_head(bytes, 16, bad);
    load_all(bytes);
  }
  // Entries with a right check but stored bytes beyond the end are skipped.
  std::string far = pristine;
  // Offset 32 is the first slot, behind the header and the head of the block at 16 bytes each.
  PackageEntry e = PackageEntry::Decode(reinterpret_cast<const unsigned char*>(far.data()) + 32);
  e.offset = 0xFFFFFF00u;
  // Computed anew so that the entry passes its own check. What is left to reject it is the
  // comparison with the size of the file, and 39 of the 40 entries remain.
  e.entry_check = e.ComputeCheck();
  e.Encode(reinterpret_cast<unsigned char*>(far.data()) + 32);
  testutil::WriteFile(path_.c_str(), far);
  {
    auto h = Open(false);
    ASSERT_EQ(h->package->LoadFileList(), PackageLoad::kLoaded);
    EXPECT_EQ(h->registry.entries.size(), 39u);
  }
  // Random damage anywhere in the index area.
  std::mt19937 rng(99);
  for (int round = 0; round < 150; ++round) {
    std::string bytes = pristine;
    // Writes at least one and at most 8 bytes; the limit is drawn again on each pass. The range of
    // 1472 bytes covers the header, the head of the first block and the 40 slots in use.
    for (int k = 0; k < 1 + int(rng() % 8); ++k) bytes[rng() % (32 + 40 * 36)] = static_cast<char>(rng());
    load_all(bytes);
  }
}

}  // namespace
