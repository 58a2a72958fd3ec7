// Mappings, the head lock and every reader and writer of the store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "os/file_map.h"
#include "store/compresser.h"
#include "store/entry_reader.h"
#include "store/file_mapping.h"
#include "store/loose_files.h"
#include "store/merging_file.h"
#include "store/packaged_files.h"
#include "store/scrambler.h"
#include "store/store_test_util.h"
#include "test_util.h"

using namespace FileSystem;
using storetest::CompressibleBytes;
using storetest::RandomBytes;
using storetest::StoreFixtureContext;

namespace {

// Waits (bounded) until an asynchronous file is done.
template <typename File>
bool WaitDone(File* file) {
  // Two thousand sleeps of 5 ms give a background thread at least 10 seconds. A thread that hangs
  // then turns into a failed assertion in the caller instead of a test that never ends.
  for (int i = 0; i < 2000; ++i) {
    if (file->IsDone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Reads from the file's current position, not from its start, until a read gives 0 bytes. Each
// piece is appended at the length Read reported, so a short last piece adds no padding. The
// position is left at the end, so a caller that wants the bytes again has to seek first.
std::string ReadAll(IReadFile* file, uint32_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    uint32_t n = file->Read(buffer.data(), piece);
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  return out;
}

// The members build on each other: system_ takes the context of fixture_, so it is declared after
// it and destroyed before it. Mappings held in a test body are locals and go before all of them,
// which keeps the allocator and the directory alive for their release.
class FileObjects : public ::testing::Test {
 protected:
  // Maps a file holding `bytes`.
  IFileMapping* MapBytes(const std::string& bytes, bool writable = false, IFileMappingSystem* system = nullptr) {
    // The counter gives every call a file of its own, so a second mapping in one test never
    // rewrites the bytes under the first.
    std::string path = (dir_.path() / ("f" + std::to_string(counter_++))).string();
    testutil::WriteFile(path, bytes);
    // The size passed is 0 because the file already exists and its own length counts. The caller
    // owns the mapping returned.
    return (system != nullptr ? system : &system_)->CreateFileMapping(SharedString(path), 0, writable);
  }

  testutil::TempDir dir_;
  StoreFixtureContext fixture_;
  FileMappingSystem system_{fixture_.context()};
  int counter_ = 0;
};

// The parameter is the second constructor argument of FileMappingSystem. Both values must show the
// same behaviour from outside, so the test body never asks which one is running.
class MappingModes : public FileObjects, public ::testing::WithParamInterface<bool> {};

TEST_P(MappingModes, CreateZeroFilledFilesAndMapExactRanges) {
  // This local hides the fixture's member of the same name. Without it both parameter values would
  // test the fixture's default mode.
  FileMappingSystem system_(fixture_.context(), GetParam());
  SharedString path((dir_.path() / "new.pak").string());
  Held<IFileMapping> mapping(system_.CreateFileMapping(path, 200000, true));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->GetSize(), 200000u);
  EXPECT_NE(mapping->GetFileDescriptor(), -1);
  EXPECT_TRUE(mapping->IsWritable());

  // A view at an offset off the granularity points at the requested byte.
  Held<IFileMappingBuffer> view(mapping->MapView(70001, 10, true, true));
  ASSERT_TRUE(view);
  // The view reports the 10 bytes asked for, although the system can only map from an aligned
  // offset. With 4096-byte pages, for example, byte 70001 lies 369 bytes into the page that starts
  // at 69632.
  EXPECT_EQ(view->GetSize(), 10u);
  EXPECT_EQ(std::memcmp(view->GetBuffer(), std::string(10, '\0').data(), 10), 0);
  std::memcpy(view->GetBuffer(), "0123456789", 10);
  EXPECT_TRUE(view->Flush());

  // A size of 0 asks for everything from the offset to the end, here 200000 - 199999 = 1 byte.
  Held<IFileMappingBuffer> last(mapping->MapView(199999, 0, true, false));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->GetSize(), 1u);
  // At the very end nothing is left to map, so even the "rest of the file" form is refused.
  EXPECT_EQ(mapping->MapView(200000, 0, true, false), nullptr);
  // 199990 + 11 is 200001, one byte too many. The request is refused as a whole and not shortened
  // to fit.
  EXPECT_EQ(mapping->MapView(199990, 11, true, false), nullptr);
  // In 32 bits this offset plus this size wraps round to 0x10, which looks like a small valid end.
  // The range check must not be fooled by that sum.
  EXPECT_EQ(mapping->MapView(0xFFFFFFF0u, 0x20, true, false), nullptr);
  // A view still alive keeps its mapping: it reads on after the mapping's
  // owner let go, and the last of them takes the mapping along (the
  // allocator check at the end sees it).
  mapping.reset();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view->GetBuffer()), 10), "0123456789");
  EXPECT_TRUE(view->Flush());
  EXPECT_EQ(last->GetBuffer()[0], 0);
  view.reset();
  last.reset();

  // An existing file keeps its length whatever size is asked for; read-only
  // mappings refuse write views.
  Held<IFileMapping> again(system_.CreateFileMapping(path, 5, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetSize(), 200000u);
  EXPECT_EQ(again->MapView(0, 4, true, true), nullptr);
  Held<IFileMappingBuffer> back(again->MapView(70001, 10, true, false));
  ASSERT_TRUE(back);
  // These bytes were written through a view of the first mapping, so reading them here shows that
  // they reached the file.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back->GetBuffer()), 10), "0123456789");
  EXPECT_EQ(testutil::ReadFile(path.c_str()).size(), 200000u);

  SharedString missing((dir_.path() / "missing.pak").string());
  // Without write access a missing file is not created, whatever size is given. The failure has to
  // leave a line in the log too.
  EXPECT_EQ(system_.CreateFileMapping(missing, 100, false), nullptr);
  EXPECT_FALSE(fixture_.log.Lines().empty());
  EXPECT_EQ(fixture_.log.Lines().back().first, 1u);
}

INSTANTIATE_TEST_SUITE_P(Views, MappingModes, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "whole_file" : "per_view"); });

// The 32-bit mapping mode: small views come out of a few windows kept per
// mapping, so the address space taken stays bounded however many views are
// made, and every view still reads exactly its own bytes.
TEST_F(FileObjects, WindowedMappingsKeepAFewWindowsAndServeEveryRange) {
  // Six full windows and 100 bytes more, so the last window is a partial one. The fixed seeds here
  // and below make a failing range repeatable.
  const std::string bytes = RandomBytes(6 * kMappingWindowSize + 100, 11);
  FileMappingSystem windowed(fixture_.context(), false);
  Held<IFileMapping> held(MapBytes(bytes, false, &windowed));
  ASSERT_TRUE(held);
  // The window count is read through the concrete class, so the cast relies on this system handing
  // out FileMapping objects.
  auto* mapping = static_cast<FileMapping*>(held.get());
  // The null and size checks come before the comparison, so a refused or short view fails the test
  // instead of being read out of bounds.
  auto matches = [&](IFileMappingBuffer* view, uint32_t offset, uint32_t size) {
    return view != nullptr && view->GetSize() == size &&
           std::memcmp(view->GetBuffer(), bytes.data() + offset, size) == 0;
  };

  // A view pinned in the first window while the others come and go.
  Held<IFileMappingBuffer> pinned(mapping->MapView(100, 5000, true, false));
  ASSERT_TRUE(matches(pinned.get(), 100, 5000));
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    uint32_t size = 1 + rng() % (200 * 1024);
    // The modulus keeps offset + size below the file's length, at most one byte short of it. The
    // loop therefore never touches the last byte; the fixed ranges further down do.
    uint32_t offset = rng() % (uint32_t(bytes.size()) - size);
    Held<IFileMappingBuffer> view(mapping->MapView(offset, size, true, false));
    ASSERT_TRUE(matches(view.get(), offset, size)) << offset << "+" << size;
    // The extra one leaves room for the window that the pinned view holds in use while the others
    // are replaced. Once that view is released, the plain limit applies again.
    ASSERT_LE(mapping->mapped_windows(), kCachedMappingWindows + 1);
  }
  EXPECT_TRUE(matches(pinned.get(), 100, 5000));
  pinned.reset();
  EXPECT_LE(mapping->mapped_windows(), kCachedMappingWindows);

  // Across a window's end, up to the file's last byte, and larger than a
  // window (a view of its own, outside the count).
  const uint32_t last = static_cast<uint32_t>(bytes.size()) - 1;
  // The first range takes 10 bytes from one window and 90 from the next. The second ends at last -
  // 50 + 51, exactly the file's length. The fourth starts at 3 and is three windows long, so it
  // reaches into a fourth one.
  for (auto [offset, size] : {std::pair<uint32_t, uint32_t>{kMappingWindowSize - 10, 100},
                              {last - 50, 51},
                              {last, 1},
                              {3, 3 * kMappingWindowSize}}) {
    size_t before = mapping->mapped_windows();
    Held<IFileMappingBuffer> view(mapping->MapView(offset, size, true, false));
    EXPECT_TRUE(matches(view.get(), offset, size)) << offset << "+" << size;
    if (size > kMappingWindowSize) {
      // A view larger than a window must neither add to the windows kept nor push one out.
      EXPECT_EQ(mapping->mapped_windows(), before);
    }
  }
  EXPECT_EQ(mapping->MapView(last, 2, true, false), nullptr);
}

// Two descriptors are opened on one file because a lock that belongs to the process as a whole, as
// classic POSIX record locks do, would let the second one straight through. The store needs
// threads of one process to exclude each other as well.
TEST_F(FileObjects, HeadLockExcludesASecondDescriptorOfTheSameProcess) {
  std::string path = (dir_.path() / "lock.pak").string();
  testutil::WriteFile(path, std::string(64, 'x'));
  int first = os::OpenFileDescriptor(path.c_str(), true);
  int second = os::OpenFileDescriptor(path.c_str(), true);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    FileLock held(first);
    ASSERT_TRUE(held.Lock());
    // The waiter writes this flag while the main thread reads it, so it has to be atomic. It is
    // set only after Lock has returned.
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
      FileLock other(second);
      EXPECT_TRUE(other.Lock());
      acquired = true;
    });
    // The wait gives the thread time to reach the lock. A slow start can only make the next check
    // pass too easily; it can't make a correct lock fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired.load());
    // The lock must be given up before the join. The other way round, the main thread would wait
    // for a thread that is itself waiting for this lock.
    held.Unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
  }
  // Without a descriptor there is nothing to lock and Lock reports success. Mappings of embedded
  // bytes give -1 as their descriptor, so code that locks them needs no special case.
  FileLock none(-1);
  EXPECT_TRUE(none.Lock());
  os::CloseFileDescriptor(first);
  os::CloseFileDescriptor(second);
}

TEST_F(FileObjects, PackagedFileReadsInPlaceAndCopiesOnlyForWriting) {
  std::string content = "terminated plain entry";
  // The 22 content bytes start at offset 8 and are followed by a terminator. The "tail" behind it
  // would show up in any read that runs on too far.
  Held<IFileMapping> mapping(MapBytes(std::string(8, 'h') + content + '\0' + "tail"));
  ASSERT_TRUE(mapping);
  // The view includes the terminator, hence the 1 added. It is a plain pointer because the file
  // made below takes it over; releasing it here as well would release it twice.
  IFileMappingBuffer* view = mapping->MapView(8, content.size() + 1, true, false);
  ASSERT_NE(view, nullptr);
  const StoreContext& c = fixture_.context();
  Held<IReadFile> file(NewObject<PackagedFile>(c.allocator, "test", 0, c, view, view->GetBuffer(), content.size()));
  EXPECT_EQ(file->GetBuffer(), view->GetBuffer());
  EXPECT_FALSE(file->HasWriteableBuffer());
  // Pieces of 5 split the 22 bytes into four full reads and a last one of 2.
  EXPECT_EQ(ReadAll(file.get(), 5), content);
  EXPECT_EQ(static_cast<const char*>(file->GetBuffer())[content.size()], '\0');
  void* writable = file->GetWriteableBuffer();
  // The mapping is read-only, so a caller that wants to write gets a copy. GetBuffer still points
  // at the mapped bytes afterwards.
  EXPECT_NE(writable, file->GetBuffer());
  // Building the string from a bare pointer works only because the copy is terminated too.
  EXPECT_EQ(std::string(static_cast<char*>(writable)), content);
  // Origin 2 counts from the end, as in fseek: 22 - 3 is 19, where "try" begins.
  EXPECT_TRUE(file->Seek(-3, 2));
  EXPECT_EQ(ReadAll(file.get(), 100), "try");
  EXPECT_FALSE(file->Seek(1, 2));
  EXPECT_FALSE(file->Seek(-1, 0));
  // The two refused seeks, one past the end and one before the start, left the position where the
  // last read had put it.
  EXPECT_EQ(file->Tell(), content.size());
  EXPECT_EQ(file->Read(nullptr, 4), 0u);
}

// Opening an entry tells what kept it from being read: damage, which the
// caller checks against the content check, or a shortage of memory, which
// says nothing about the package.
TEST_F(FileObjects, OpeningAnEntryTellsDamageFromAShortageOfMemory) {
  const StoreContext& c = fixture_.context();
  const std::string text = CompressibleBytes(3000, 8);
  unsigned char* packed = nullptr;
  uint32_t packed_size = 0;
  ASSERT_TRUE(
      Compresser(c).Compress(text.data(), static_cast<uint32_t>(text.size()), kCompressLzo, &packed, &packed_size, 0));
  // The bytes are copied out before the block goes back to the store's allocator, which is where
  // Compress got it from.
  std::string stored(reinterpret_cast<char*>(packed), packed_size);
  c.Free(packed);
  Held<IFileMapping> mapping(MapBytes(std::string(8, 'h') + stored + "plain!"));
  ASSERT_TRUE(mapping);
  PackageEntry lzo;
  lzo.offset = 8;
  lzo.stored_size = packed_size;
  lzo.uncompressed_size = static_cast<uint32_t>(text.size());
  lzo.version = 1;
  lzo.compress_type = kCompressLzo;
  PackageEntry plain;
  plain.offset = 8 + packed_size;
  plain.stored_size = plain.uncompressed_size = 6;
  plain.version = 1;

  struct Case {
    const char* name;
    PackageEntry entry;
    bool asynchronous;
    // The number of allocations let through before one fails: 0 stops the first and 1 the second.
    // That is how the cases pick the step that runs out of memory.
    long fail_allocation;  // -1: none
    EntryOpen expected;
  };
  // Each copy starts as a readable entry and then gets one thing changed, so the status can be
  // traced to that change alone.
  PackageEntry deleted = plain, longer = plain, past_end = plain, bad_lzo = lzo, loose = plain;
  deleted.flags = kEntryDeleted;
  longer.uncompressed_size = 7;
  // Both sizes move together. If only one did, the entry would already be damaged for having
  // unequal sizes, and the range check would go untested.
  past_end.stored_size = past_end.uncompressed_size = 600000;
  // The bytes still unpack to 3000, but the entry now claims 3001. A result of the wrong length
  // counts as damage.
  bad_lzo.uncompressed_size += 1;
  // A prefix is a length byte, that many bytes and 16 more. Here the first byte is 'p', which is
  // 112, so the prefix would take 129 bytes where only 6 are stored.
  loose.flags = kEntryLooseFile;  // the first stored byte announces a prefix longer than the bytes
  const Case cases[] = {
      {"plain", plain, false, -1, EntryOpen::kOk},
      {"lzo", lzo, false, -1, EntryOpen::kOk},
      {"asynchronous", lzo, true, -1, EntryOpen::kOk},
      {"deleted", deleted, false, -1, EntryOpen::kAbsent},
      {"content longer than the stored bytes", longer, false, -1, EntryOpen::kDamaged},
      {"stored bytes past the end", past_end, false, -1, EntryOpen::kDamaged},
      {"does not uncompress", bad_lzo, false, -1, EntryOpen::kDamaged},
      {"prefix past the stored bytes", loose, false, -1, EntryOpen::kDamaged},
      {"no memory for the reader", plain, false, 0, EntryOpen::kNoMemory},
      {"no memory for the view", lzo, false, 0, EntryOpen::kNoMemory},
      {"no memory for the content", lzo, false, 1, EntryOpen::kNoMemory},
      {"no memory for the asynchronous reader", lzo, true, 0, EntryOpen::kNoMemory},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fixture_.allocator.FailAfter(k.fail_allocation);
    OpenedEntry opened = OpenPackagedEntry(c, mapping.get(), k.entry, k.asynchronous);
    // Failing is switched off again before anything else runs, so the shortage hits nothing but
    // the open itself.
    fixture_.allocator.FailAfter(-1);
    Held<IReadFile> file(opened.file);
    EXPECT_EQ(opened.status, k.expected);
    // A file comes back exactly when the status is kOk; with every other status the pointer must
    // be null.
    EXPECT_EQ(file != nullptr, k.expected == EntryOpen::kOk);
  }
}

TEST_F(FileObjects, LargePlainEntriesStreamThroughShortViews) {
  std::string content = RandomBytes(3 * 1024 * 1024, 5);
  // One length byte, the 5 bytes it announces and 16 more make 22. With the 12 bytes in front, the
  // content of a loose entry starts at offset 34, which is not a multiple of 4.
  std::string prefix = std::string(1, '\x05') + "a.bin" + std::string(16, '\x01');
  FileMappingSystem per_view(fixture_.context(), false);
  // Rounds 0 and 1 use the per-view system, 2 and 3 the fixture's own. The odd rounds carry the
  // prefix, so each system sees both layouts.
  for (int round = 0; round < 4; ++round) {
    bool loose = round % 2 == 1;
    IFileMappingSystem* system = round < 2 ? &per_view : &system_;
    SCOPED_TRACE(round);
    // 12 bytes of something else first, so the content is 4-byte aligned only without a prefix.
    std::string stored = (loose ? prefix : "") + content;
    Held<IFileMapping> mapping(MapBytes(std::string(12, 'h') + stored + '\0', false, system));
    ASSERT_TRUE(mapping);
    const StoreContext& c = fixture_.context();
    Held<IReadFile> file(
        NewObject<UnCompressPackagedFile>(c.allocator, "test", 0, c, mapping.get(), 12, stored.size(), loose, true));
    // The reader was given the stored size, prefix included, and has to take the 22 bytes off
    // itself. Positions and seeks then count from the first content byte.
    EXPECT_EQ(file->GetSize(), content.size());
    EXPECT_EQ(file->IsPackagedFile(), !loose);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 3 MiB of random bytes.
    EXPECT_TRUE(ReadAll(file.get(), 1000) == content);
    ASSERT_TRUE(file->Seek(-10, 2));
    char tail[10];
    EXPECT_EQ(file->Read(tail, 10), 10u);
    EXPECT_EQ(std::memcmp(tail, content.data() + content.size() - 10, 10), 0);

    const char* whole = static_cast<const char*>(file->GetBuffer());
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::memcmp(whole, content.data(), content.size()), 0);
    EXPECT_EQ(whole[content.size()], '\0');
    // Aligned and terminated content is handed out of the view; otherwise copied.
    EXPECT_EQ(file->HasWriteableBuffer(), true);
    char* writable = static_cast<char*>(file->GetWriteableBuffer());
    EXPECT_EQ(std::memcmp(writable, content.data(), content.size()), 0);
  }
}

// One stored form of the same content. A codec of 0 means that the bytes are stored as they are,
// and corrupt entries are expected to end failed.
struct AsyncCase {
  const char* name;
  uint8_t flags;
  uint8_t codec;
  bool corrupt;
};

class AsyncPackaged : public FileObjects, public ::testing::WithParamInterface<AsyncCase> {};

// The entry is built in the order compress, prefix, damage, scramble, and the reader has to undo
// it backwards. The id given to ScrambleBuffer must be the one given to the reader, or the bytes
// come out as noise.
TEST_P(AsyncPackaged, EndsReadyWithEveryByteOrFailed) {
  const AsyncCase& k = GetParam();
  const uint64_t id = 0x1122334455667788ull;
  std::string content = CompressibleBytes(50000, 2);
  std::string body = content;
  if (k.codec != 0) {
    Compresser compresser(fixture_.context());
    unsigned char* packed = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(compresser.Compress(content.data(), content.size(), k.codec, &packed, &n, 0));
    body.assign(reinterpret_cast<char*>(packed), n);
    fixture_.context().Free(packed);
  }
  // The shortest possible prefix: a length byte of 0, no bytes after it, then the 16, so 17 bytes
  // in all.
  std::string stored = ((k.flags & kEntryLooseFile) ? std::string(1, '\0') + std::string(16, '\x07') : "") + body;
  // Both changes belong to the if, joined by the comma. One bit is flipped in the middle and 9
  // bytes are cut from the end, so the data is also too short. This happens before scrambling, so
  // the damage is still there once the reader has unscrambled it.
  if (k.corrupt) stored[stored.size() / 2] ^= 0x40, stored.resize(stored.size() - 9);
  if (k.flags & kEntryScrambled) ScrambleBuffer(id, stored.data(), stored.size());
  Held<IFileMapping> mapping(MapBytes(std::string(40, 'h') + stored + '\0'));
  ASSERT_TRUE(mapping);
  const StoreContext& c = fixture_.context();
  auto* file = NewObject<AsynchronismReadPackagedFile>(c.allocator, "test", 0, c, mapping.get(), id, 40, stored.size(),
                                                       content.size(), k.codec, k.flags);
  // The work runs in the background from here on. State and content are checked only after
  // WaitDone, when they no longer change.
  file->Start();
  EXPECT_TRUE(file->IsAsynchronous());
  ASSERT_TRUE(WaitDone(file));
  EXPECT_EQ(file->IsPackagedFile(), (k.flags & kEntryLooseFile) == 0);
  if (k.corrupt) {
    EXPECT_TRUE(file->IsFailed());
    EXPECT_FALSE(file->IsReady());
    // A failed file hands out no buffer at all, so partly unpacked bytes can't be taken for
    // content.
    EXPECT_EQ(file->GetBuffer(), nullptr);
  } else {
    EXPECT_TRUE(file->IsReady());
    EXPECT_EQ(file->GetAvailableSize(), content.size());
    // 50000 bytes in pieces of 777 make 64 full reads and a last one of 272.
    EXPECT_TRUE(ReadAll(file, 777) == content);
    const char* whole = static_cast<const char*>(file->GetBuffer());
    EXPECT_EQ(std::memcmp(whole, content.data(), content.size()), 0);
    // Callers may treat the content as a C string in every form, also where it was unpacked or
    // unscrambled and no terminator was stored with it.
    EXPECT_EQ(whole[content.size()], '\0');
    char* writable = static_cast<char*>(file->GetWriteableBuffer());
    EXPECT_EQ(std::memcmp(writable, content.data(), content.size()), 0);
  }
  file->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AsyncPackaged,
    ::testing::Values(AsyncCase{"plain_terminated", kEntryTerminated, 0, false}, AsyncCase{"plain", 0, 0, false},
                      AsyncCase{"scrambled", kEntryScrambled, 0, false},
                      AsyncCase{"lzma_scrambled_loose", kEntryScrambled | kEntryLooseFile, kCompressLzma, false},
                      AsyncCase{"snappy", 0, kCompressSnappy, false}, AsyncCase{"lzo_corrupt", 0, kCompressLzo, true},
                      AsyncCase{"lzma_corrupt_scrambled", kEntryScrambled, kCompressLzma, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileObjects, AsyncPackagedEmptyContentIsReadyAndEmpty) {
  Held<IFileMapping> mapping(MapBytes(std::string(16, 'h')));
  const StoreContext& c = fixture_.context();
  auto* file = NewObject<AsynchronismReadPackagedFile>(c.allocator, "test", 0, c, mapping.get(), 1, 0, 0, 0, 0, 0);
  file->Start();
  ASSERT_TRUE(WaitDone(file));
  EXPECT_TRUE(file->IsReady());
  // The mapped byte at this offset is 'h', so the terminator can't come from the mapping. Even
  // empty content needs a buffer of its own.
  EXPECT_EQ(static_cast<const char*>(file->GetBuffer())[0], '\0');
  EXPECT_EQ(file->GetSize(), 0u);
  file->Release();
}

TEST_F(FileObjects, AsyncPackagedReleasedWhileWorkingStopsAndFreesEverything) {
  std::string content = CompressibleBytes(4 << 20, 6);
  Compresser compresser(fixture_.context());
  unsigned char* packed = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(compresser.Compress(content.data(), content.size(), kCompressSnappy, &packed, &n, 0));
  std::string stored(reinterpret_cast<char*>(packed), n);
  fixture_.context().Free(packed);
  // The 7 is the id that the readers below are given.
  ScrambleBuffer(7, stored.data(), stored.size());
  Held<IFileMapping> mapping(MapBytes(stored));
  const StoreContext& c = fixture_.context();
  // The first file is released right after Start and the others 1 to 4 ms later, so that Release
  // meets the thread at different stages. Nothing is asserted in the loop: a hang, a crash or a
  // block left in the allocator is what would fail.
  for (int i = 0; i < 5; ++i) {
    auto* file = NewObject<AsynchronismReadPackagedFile>(c.allocator, "test", 0, c, mapping.get(), 7, 0, stored.size(),
                                                         content.size(), kCompressSnappy, kEntryScrambled);
    file->Start();
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    file->Release();
  }
}

TEST_F(FileObjects, LooseFilesReadOnDemandAndInTheBackground) {
  std::string content = RandomBytes(2500, 3);
  std::string path = (dir_.path() / "loose.bin").string();
  testutil::WriteFile(path, content);
  const StoreContext& c = fixture_.context();

  // The stream goes to the file object, so nothing here closes it.
  Held<IReadFile> sync(NewObject<UnPackagedFile>(c.allocator, "test", 0, c, std::fopen(path.c_str(), "rb")));
  EXPECT_EQ(sync->GetSize(), 2500u);
  char head[10];
  EXPECT_EQ(sync->Read(head, 10), 10u);
  EXPECT_EQ(sync->Tell(), 10u);
  EXPECT_FALSE(sync->IsPackagedFile());
  const char* whole = static_cast<const char*>(sync->GetBuffer());
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(whole, 2500), content);
  EXPECT_EQ(whole[2500], '\0');
  // GetBuffer loads the whole file but leaves the read position at 10, so both ways of reading can
  // be mixed.
  EXPECT_EQ(sync->Tell(), 10u);
  EXPECT_TRUE(sync->Seek(2490, 0));
  EXPECT_EQ(ReadAll(sync.get(), 4), content.substr(2490));

  // An empty file must end ready and not failed, with a buffer that holds just the terminator. A
  // null buffer would look like a failure to callers.
  for (size_t size : {size_t(2500), size_t(0)}) {
    testutil::WriteFile(path, content.substr(0, size));
    auto* file = NewObject<AsynchronismReadUnPackagedFile>(c.allocator, "test", 0, c, std::fopen(path.c_str(), "rb"));
    file->Start();
    ASSERT_TRUE(WaitDone(file));
    EXPECT_TRUE(file->IsReady());
    EXPECT_FALSE(file->IsFailed());
    EXPECT_EQ(file->GetAvailableSize(), size);
    EXPECT_EQ(ReadAll(file, 300), content.substr(0, size));
    ASSERT_NE(file->GetBuffer(), nullptr);
    EXPECT_EQ(static_cast<const char*>(file->GetBuffer())[size], '\0');
    file->Release();
  }

  // Destroying a file whose thread is still reading stops the thread.
  testutil::WriteFile(path, std::string(8 << 20, 'z'));
  auto* busy = NewObject<AsynchronismReadUnPackagedFile>(c.allocator, "test", 0, c, std::fopen(path.c_str(), "rb"));
  busy->Start();
  busy->Release();

  // A file that cannot start (no stream) is failed at once.
  auto* none = NewObject<AsynchronismReadUnPackagedFile>(c.allocator, "test", 0, c, nullptr);
  none->Start();
  // There is no wait here on purpose: the file has to be marked failed by the time Start returns,
  // or a caller would poll for a thread that never ran.
  EXPECT_TRUE(none->IsFailed());
  none->Release();
}

TEST_F(FileObjects, WriteFileWritesSeeksAndFlushes) {
  std::string path = (dir_.path() / "out.bin").string();
  const StoreContext& c = fixture_.context();
  Held<IWriteFile> file(NewObject<WriteFile>(c.allocator, "test", 0, c, std::fopen(path.c_str(), "wb")));
  EXPECT_EQ(file->Write("hello world", 11), 11u);
  EXPECT_EQ(file->Write(nullptr, 3), 0u);
  EXPECT_TRUE(file->Seek(6, 0));
  // The seek goes back to the 'w' at offset 6 and one byte is replaced. The position becomes 7,
  // and the "orld" behind it stays because writing does not cut the file.
  EXPECT_EQ(file->Write("W", 1), 1u);
  EXPECT_EQ(file->Tell(), 7u);
  EXPECT_TRUE(file->Flush());
  // Letting go of the file before the path is read back makes sure the check sees what is left
  // after closing.
  file.reset();
  EXPECT_EQ(testutil::ReadFile(path), "hello World");
}

TEST_F(FileObjects, ConfigurationMappingAnswersOnlyItsOwnName) {
  static const char bytes[] = "embedded package bytes";
  const StoreContext& c = fixture_.context();
  SharedString name("data.pak");
  // sizeof counts the literal's terminator, so the mapping is 23 bytes long, not 22.
  ResourceMgrFileMappingSystem system(c, bytes, sizeof(bytes), name);
  EXPECT_EQ(system.CreateFileMapping(SharedString("other.pak"), 0, false), nullptr);
  // The name is a new string with equal text, so the match goes by content and not by object.
  Held<IFileMapping> mapping(system.CreateFileMapping(SharedString("data.pak"), 0, false));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->GetFileDescriptor(), -1);
  EXPECT_FALSE(mapping->IsWritable());
  EXPECT_EQ(mapping->GetSize(), sizeof(bytes));
  Held<IFileMappingBuffer> view(mapping->MapView(9, 7, true, false));
  ASSERT_TRUE(view);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view->GetBuffer()), 7), "package");
  // Nothing can have been written through this view, yet Flush reports success, so callers need
  // not ask what kind of mapping they have.
  EXPECT_TRUE(view->Flush());
  // 23 - 8 is 15 bytes from offset 9, which ends at 24, one past the end.
  EXPECT_EQ(mapping->MapView(9, sizeof(bytes) - 8, true, false), nullptr);
  EXPECT_EQ(mapping->MapView(0, 4, true, true), nullptr);
}

TEST_F(FileObjects, MergingFileKeepsACopyOfAMatchingRecord) {
  MergingFile merging(fixture_.context());
  PackageEntry record;
  record.file_id = 42;
  record.stored_size = 5;
  // The size handed over must equal the record's stored_size; 4 bytes against 5 are refused. So is
  // a null pointer when bytes are expected.
  EXPECT_FALSE(merging.MergeFile(record, "abcd", 4));
  EXPECT_FALSE(merging.MergeFile(record, nullptr, 5));
  ASSERT_TRUE(merging.MergeFile(record, "abcde", 5));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(merging.data()), 5), "abcde");
  EXPECT_EQ(merging.file_id(), 42u);
  record.stored_size = 0;
  // With a size of 0 the null pointer is fine, and the copy kept from the merge before is dropped.
  EXPECT_TRUE(merging.MergeFile(record, nullptr, 0));
  EXPECT_EQ(merging.data(), nullptr);
}

}  // namespace
