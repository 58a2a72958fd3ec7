// The store's facade: start-up and its log lines, the state derivation, the
// file link table, reads by source, check-out, and the refusals outside
// state 7.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "filesystem/file_system.h"
#include "os/directory.h"
#include "store/file_id.h"
#include "store/package_fixture.h"
#include "store/package_format.h"
#include "store/store_test_util.h"
#include "store/test_registry.h"
#include "test_util.h"

using namespace FileSystem;
using storetest::FileSpec;
namespace fs = std::filesystem;

namespace {

// Counted in 100-nanosecond units since 1601. Less the 116444736000000000 units up to 1970, it
// leaves 1577836800 seconds: the start of 2020 in UTC, with no fraction of a second.
constexpr uint64_t kTime2020 = 132223104000000000ull;

// Builds the bytes of a link table, all numbers little-endian: a 32-bit count of targets, then for
// each target its id, a 32-bit count of links and the ids of the links. Names are stored only as
// ids. One target with two links takes 4 + (14 + 4) + 2 * 14 = 50 bytes.
std::string LinkTable(const std::vector<std::pair<std::string, std::vector<std::string>>>& targets) {
  std::string out;
  auto put32 = [&](uint32_t v) {
    unsigned char b[4];
    PutLe32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
  };
  // The low half goes first, so the eight bytes form one little-endian 64-bit number.
  auto put64 = [&](uint64_t v) {
    put32(static_cast<uint32_t>(v));
    put32(static_cast<uint32_t>(v >> 32));
  };
  put32(static_cast<uint32_t>(targets.size()));
  for (const auto& [target, linked] : targets) {
    put64(ComputeFileId(target));
    // Six zero bytes follow every id, target or link, which makes an id field 14 bytes long.
    out.append(6, '\0');
    put32(static_cast<uint32_t>(linked.size()));
    for (const auto& name : linked) {
      put64(ComputeFileId(name));
      out.append(6, '\0');
    }
  }
  return out;
}

// SetUp only fills in the parameters. A test changes them as it needs, writes the package with
// Make and then starts the store with Create, in that order. The allocator and the log are
// members, so they are still there when TearDown releases the store.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params_.allocator = &allocator_;
    params_.log_system = &log_;
    params_.root_directory = SharedString((dir_.path() / "root").string());
    params_.update_package_base_name = SharedString("data");
    params_.update_package_extension = SharedString("pak");
    params_.base_packages = {SharedString(Package().string())};
    params_.synchronous = 1;
    fs::create_directories(dir_.path() / "root");
  }
  // The store must go before the count, since its own blocks are live until then. A test that
  // releases the store itself sets store_ to null, or it would be released a second time here.
  void TearDown() override {
    if (store_ != nullptr) store_->Release();
    EXPECT_EQ(allocator_.live(), 0u);
  }
  fs::path Package() const { return dir_.path() / "data.pak"; }

  // A failed ASSERT returns from this helper only, not from the test that called it. The builder
  // is not handed allocator_, and it is gone before the store starts.
  void Make(const std::vector<FileSpec>& files) {
    storetest::StoreFixtureContext builder;
    ASSERT_TRUE(storetest::MakePackage(builder.context(), Package(), files));
  }
  void Create() {
    store_ = CreateFileSystem(&params_);
    ASSERT_NE(store_, nullptr);
  }
  // A refused open gives "<null>", which keeps it apart from an empty file, read as "". The buffer
  // starts out as zeros, so a read that falls short shows up as a wrong text in the caller's
  // comparison.
  std::string Read(const std::string& path, int source) {
    Held<IReadFile> file(store_->OpenReadFile(SharedString(path), source, false, false));
    if (!file) return "<null>";
    std::string out(file->GetSize(), '\0');
    if (!out.empty()) file->Read(out.data(), static_cast<uint32_t>(out.size()));
    return out;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (auto& line : log_.Lines()) out.push_back(line.second);
    return out;
  }

  testutil::TempDir dir_;
  storetest::CountingAllocator allocator_;
  storetest::RecordingLog log_;
  FileSystemInitParams params_;
  IFileSystem* store_ = nullptr;
};

// The second call has a log system but no allocator, so the empty log shows that the allocator is
// checked before the first line is written.
TEST_F(FileSystemTest, CreateNeedsARecordAndAnAllocator) {
  EXPECT_EQ(CreateFileSystem(nullptr), nullptr);
  params_.allocator = nullptr;
  EXPECT_EQ(CreateFileSystem(&params_), nullptr);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(FileSystemTest, SynchronousStartReachesStateSevenWithItsLogLines) {
  Make({{"a.txt", "alpha"}});
  Create();
  EXPECT_EQ(store_->GetState(), 7u);
  const std::vector<std::string> expected = {"Init Log System...", "Init Log System success.",
                                             "Init File Link Manager...", "Init File Link Manager success.",
                                             "Init Package Manager..."};
  std::vector<std::string> texts = Texts();
  // Guards the iterator arithmetic below, which takes the first five lines and counts back three
  // from the end.
  ASSERT_GE(texts.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5), expected);
  // A missing line gives texts.size(), which is less than no other result, so each EXPECT_LT fails
  // when its left line is absent. The last line on the right is looked for again by its exact
  // place, third from the end.
  auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  EXPECT_LT(at("file system is ready."), at("Init Package Manager success."));
  EXPECT_LT(at("Init Package Manager success."), at("Init Update Manager..."));
  EXPECT_EQ(texts[texts.size() - 3], "Init Update Manager...");
  EXPECT_EQ(texts[texts.size() - 2], "Init Update success.");
  EXPECT_EQ(texts.back(), "Init File System success.");
  EXPECT_EQ(Read("a.txt", 2), "alpha");

  // Leaves only the shutdown lines to compare. They come in the reverse order of the start:
  // update, package, file link, log.
  log_.Clear();
  store_->Release();
  store_ = nullptr;
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Exit Update Manager.", "Exit Package manager.",
                                               "Exit File Link manager.", "Exit Log manager.", "Exit Log System."}));
}

TEST_F(FileSystemTest, LoaderThreadStartReachesStateSeven) {
  Make({{"a.txt", "alpha"}});
  params_.synchronous = 0;
  params_.check_out_stage = 1;
  Create();
  // The loader thread moves the state on, so the test polls. At most 5000 sleeps of a millisecond
  // or more turn a start that hangs into a failed check on the next line.
  for (int i = 0; i < 5000 && store_->GetState() != 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(store_->GetState(), 7u);
  EXPECT_EQ(store_->GetCheckOutProgress(), 1.0f);
  EXPECT_EQ(store_->GetVerifyProgress(), 1.0f);  // not enabled
  EXPECT_TRUE(store_->IsFileUpToDate(SharedString("a.txt")));
}

// With run-time update the store waits for an update manager that has no
// version table yet: it stays in state 5, and nothing claims to be current.
TEST_F(FileSystemTest, OutsideStateSevenEveryCheckedOperationRefuses) {
  Make({{"a.txt", "alpha"}});
  // Stays readable in state 5 through source 4, while sources 0 to 3 are refused.
  testutil::WriteFile(dir_.path() / "loose.txt", "on disk");
  params_.run_time_update = 1;
  params_.synchronous = 0;
  Create();
  for (int i = 0; i < 5000 && store_->GetState() != 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An ASSERT, because the refusals below are only meaningful in this state; in state 7 several of
  // these calls would succeed.
  ASSERT_EQ(store_->GetState(), 5u);
  SharedString a("a.txt");
  const std::string loose = (dir_.path() / "loose.txt").string();
  for (int source = 0; source <= 3; ++source) EXPECT_EQ(Read("a.txt", source), "<null>") << source;
  EXPECT_EQ(Read(loose, 4), "on disk");
  EXPECT_FALSE(store_->IsFileValid(a));
  EXPECT_FALSE(store_->IsFileUpToDate(a));
  EXPECT_FALSE(store_->IsFileUpToDateByPath("a.txt"));
  EXPECT_FALSE(store_->AddFileToGroup(a, SharedString("default")));
  EXPECT_FALSE(store_->RequestFullUpdate());
  EXPECT_FALSE(store_->IsUpdateDone());
  uint16_t packaged = 9, wanted = 9;
  EXPECT_FALSE(store_->GetFileVersions(a, &packaged, &wanted));
  uint32_t attributes = 0;
  uint64_t time = 0;
  EXPECT_FALSE(store_->GetPackagedFileAttributeAndTime(a, &attributes, &time));
  EXPECT_FALSE(store_->CheckOutFile(a, SharedString((dir_.path() / "out.txt").string())));
  ProgressRecord record;
  EXPECT_FALSE(store_->GetDownloadStatistics(&record));
  // Starts at 5 so that the 0 checked afterwards proves that a refused call still writes its
  // output. A null output pointer is refused as well.
  uint32_t version = 5;
  EXPECT_FALSE(store_->GetResourceVersion(&version));
  EXPECT_EQ(version, 0u);
  EXPECT_FALSE(store_->GetResourceVersion(nullptr));
  // These work in any state.
  EXPECT_EQ(store_->GetFileId(a), ComputeFileId("a.txt"));
  char buffer[4] = {'a', 'b', 'c', 'd'};
  // Scrambling is its own inverse for the same file id and length: the second call brings "abcd"
  // back.
  EXPECT_TRUE(store_->ScrambleBuffer(a, buffer, 4));
  EXPECT_TRUE(store_->ScrambleBuffer(a, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_FALSE(store_->ScrambleBuffer(a, nullptr, 4));
  Held<IWriteFile> out(store_->OpenWriteFile(SharedString((dir_.path() / "w.txt").string()), false));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Write("xy", 2), 2u);
}

TEST_F(FileSystemTest, RunTimeUpdateCannotWaitSynchronously) {
  Make({{"a.txt", "alpha"}});
  params_.run_time_update = 1;
  // Calls the factory directly, since Create asserts a store. SetUp left synchronous at 1, and
  // together with run_time_update that makes creation return null, with the reason in the log.
  EXPECT_EQ(CreateFileSystem(&params_), nullptr);
  EXPECT_TRUE(log_.Contains("can not wait for ready when enable run time update."));
  EXPECT_TRUE(log_.Contains("Init Update failed."));
}

TEST_F(FileSystemTest, LinkTableResolvesAliasesAndAMalformedOneFailsTheStore) {
  // The table is an ordinary package entry named version.pcfg. "Other.TXT" is linked but read
  // below as "other.txt", which works because ids ignore case.
  Make({{"real.txt", "the content"}, {"version.pcfg", LinkTable({{"real.txt", {"alias.txt", "Other.TXT"}}})}});
  Create();
  ASSERT_EQ(store_->GetState(), 7u);
  EXPECT_EQ(Read("alias.txt", 2), "the content");
  EXPECT_EQ(Read("other.txt", 2), "the content");
  EXPECT_TRUE(store_->IsFileValid(SharedString("alias.txt")));
  store_->Release();
  store_ = nullptr;
  fs::remove(Package());

  const std::string good = LinkTable({{"real.txt", {"alias.txt"}}});
  // The good table has 4 + 18 + 14 = 36 bytes, so the first case stops at 35, inside the last id
  // field. The third announces two targets and then ends; its explicit length of 4 is needed
  // because a plain C string would stop at the first zero byte.
  const std::vector<std::string> malformed = {
      good.substr(0, good.size() - 1),                                     // short read
      LinkTable({{"real.txt", {"alias.txt"}}, {"b.txt", {"alias.txt"}}}),  // linked twice
      std::string("\x02\x00\x00\x00", 4),                                  // counts with nothing behind
  };
  for (const std::string& table : malformed) {
    Make({{"real.txt", "x"}, {"version.pcfg", table}});
    // Without this the failure line of the previous pass would satisfy the check for this one.
    log_.Clear();
    // A bad link table does not make creation return null. The store exists in state 8, refuses
    // even the intact real.txt, and still has to be released.
    Create();
    EXPECT_EQ(store_->GetState(), 8u);
    EXPECT_TRUE(log_.Contains("Load file link information failed."));
    EXPECT_EQ(Read("real.txt", 2), "<null>");
    store_->Release();
    store_ = nullptr;
    fs::remove(Package());
  }
}

TEST_F(FileSystemTest, SourcesChooseBetweenPackagesAndLooseFiles) {
  const std::string loose = (dir_.path() / "both.txt").string();
  const std::string only_packaged = (dir_.path() / "packaged.txt").string();
  // The entries are named by full disk paths, so one name can mean both a package entry and a
  // loose file.
  Make({{loose, "packaged copy"}, {only_packaged, "in package"}});
  testutil::WriteFile(loose, "loose copy");
  Create();
  // Source 0 tries the package and then the disk, 1 the disk and then the package, 2 the package
  // alone and 3 the disk alone. The files that exist in one place only, read below, show the
  // fallback of 0 and 1 and the lack of one in 2 and 3.
  EXPECT_EQ(Read(loose, 0), "packaged copy");
  EXPECT_EQ(Read(loose, 1), "loose copy");
  EXPECT_EQ(Read(loose, 2), "packaged copy");
  EXPECT_EQ(Read(loose, 3), "loose copy");
  EXPECT_EQ(Read(only_packaged, 1), "in package");
  EXPECT_EQ(Read(only_packaged, 3), "<null>");
  const std::string only_loose = (dir_.path() / "disk.txt").string();
  // Written after the store has started: loose files are looked up when they are opened, not
  // listed at start-up.
  testutil::WriteFile(only_loose, "disk");
  EXPECT_EQ(Read(only_loose, 0), "disk");
  EXPECT_EQ(Read(only_loose, 2), "<null>");
  Held<IReadFile> async(store_->OpenReadFile(SharedString(only_loose), 3, false, true));
  ASSERT_TRUE(async);
  while (!async->IsReady() && !async->IsFailed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(std::string(static_cast<const char*>(async->GetBuffer()), async->GetSize()), "disk");
}

// A slot cleared to version 0 (the verify stage's clear, or a writer killed
// while rewriting in place) holds no file: the loose file on disk is read and
// nothing claims the file is packaged.
TEST_F(FileSystemTest, AClearedSlotIsNoEntry) {
  const std::string cleared = (dir_.path() / "cleared.dll").string();
  const std::string kept = (dir_.path() / "kept.txt").string();
  Make({{cleared, "packaged copy"}, {kept, "kept"}});
  testutil::WriteFile(cleared, "loose copy");
  {
    // The block ends these objects before Create opens the same package file.
    storetest::StoreFixtureContext holder;
    storetest::MapRegistry registry;
    FileMappingSystem system(holder.context());
    PackageFile package(holder.context(), &registry);
    SharedString path(Package().string());
    package.Attach(system.CreateFileMapping(path, 0, true), path, true);
    // Loading the list fills the registry, which is where ClearEntry's slot number comes from, so
    // it has to come first.
    ASSERT_EQ(package.LoadFileList(), PackageLoad::kLoaded);
    const uint64_t id = ComputeFileId(cleared);
    ASSERT_TRUE(package.ClearEntry(registry.entries.at(id).slot, id));
  }
  Create();
  SharedString path(cleared);
  EXPECT_EQ(Read(cleared, 0), "loose copy");
  EXPECT_EQ(Read(cleared, 2), "<null>");
  EXPECT_FALSE(store_->IsFileValid(path));
  EXPECT_FALSE(store_->IsFileUpToDate(path));
  // Both start at 9 so that the 0 checked below must have been written by the call. A cleared slot
  // is not an error here: the call succeeds and reports packaged version 0.
  uint16_t packaged = 9, wanted = 9;
  ASSERT_TRUE(store_->GetFileVersions(path, &packaged, &wanted));
  EXPECT_EQ(packaged, 0);
  EXPECT_EQ(Read(kept, 2), "kept");
}

TEST_F(FileSystemTest, CheckOutFileCopiesContentAttributesAndTime) {
  // Sends one entry through decompression, unscrambling and the restoring of attributes, while
  // plain.txt below is checked out with none of these set.
  FileSpec tool{"bin/tool.exe", storetest::CompressibleBytes(10000, 2)};
  tool.loose = true;
  tool.codec = kCompressSnappy;
  tool.scramble = true;
  tool.file_time = kTime2020;
  tool.attributes = os::kFileAttributeReadOnly;
  Make({tool, {"plain.txt", "plain"}});
  Create();
  // Neither out nor deeper exists yet, so the check-out has to create the directories on the way.
  const fs::path out = dir_.path() / "out/deeper/tool.exe";
  ASSERT_TRUE(store_->CheckOutFile(SharedString("bin/tool.exe"), SharedString(out.string())));
  EXPECT_EQ(testutil::ReadFile(out), tool.content);
  uint64_t time = 0;
  uint32_t attributes = 0;
  ASSERT_TRUE(os::GetFileAttributesAndWriteTime(out.string().c_str(), &attributes, &time));
  // Compared in whole seconds, so a file system that stores coarser times than 100 nanoseconds
  // still passes.
  EXPECT_EQ(time / 10000000, kTime2020 / 10000000);
  EXPECT_NE(attributes & os::kFileAttributeReadOnly, 0u);
  // Windows will not delete a file that is marked read-only, so the mark is taken off again.
  os::SetFileAttributesAndTime(out.string().c_str(), os::kFileAttributeNormal, time);

  const fs::path plain = dir_.path() / "plain.txt";
  ASSERT_TRUE(store_->CheckOutFile(SharedString("plain.txt"), SharedString(plain.string())));
  EXPECT_EQ(testutil::ReadFile(plain), "plain");
  EXPECT_FALSE(store_->CheckOutFile(SharedString("missing.txt"), SharedString(plain.string())));
}

// Maps through the built-in system, but views that start at or past `limit`
// fail: a package whose bytes stop being readable part way.
class ShortMappingSystem : public IFileMappingSystem {
 public:
  ShortMappingSystem(const StoreContext& context, uint32_t limit) : inner_(context), limit_(limit) {}
  // The wrapper takes over the reference to the inner mapping. A failed mapping stays null instead
  // of being wrapped.
  IFileMapping* CreateFileMapping(const SharedString& path, uint32_t size, bool writable) override {
    IFileMapping* mapping = inner_.CreateFileMapping(path, size, writable);
    return mapping != nullptr ? new ShortMapping(mapping, limit_) : nullptr;
  }

 private:
  class ShortMapping : public IFileMapping {
   public:
    ShortMapping(IFileMapping* inner, uint32_t limit) : inner_(inner), limit_(limit) {}
    IFileMappingBuffer* MapView(uint32_t offset, uint32_t size, bool read, bool write) override {
      return offset >= limit_ ? nullptr : inner_->MapView(offset, size, read, write);
    }
    // Still reports the full size, so a reader learns of the missing bytes only when a view fails.
    uint32_t GetSize() override { return inner_->GetSize(); }
    int GetFileDescriptor() override { return inner_->GetFileDescriptor(); }
    bool IsWritable() override { return inner_->IsWritable(); }
    // The inner mapping is held by a single reference however often the wrapper is shared, so it
    // is released once, with the wrapper's last reference.
    void Release() override {
      if (--references_ > 0) return;
      inner_->Release();
      delete this;
    }
    void AddRef() override { ++references_; }

   private:
    IFileMapping* inner_;
    uint32_t limit_;
    std::atomic<int> references_{1};
  };

  FileMappingSystem inner_;
  uint32_t limit_;
};

// A streamed entry whose bytes stop being readable part way: the check-out
// fails and leaves no file behind.
TEST_F(FileSystemTest, CheckOutFailsWithoutAFileWhenTheContentCannotBeReadToTheEnd) {
  const std::string big = storetest::RandomBytes(3 << 20, 4);
  Make({{"big.bin", big}});
  storetest::StoreFixtureContext mapping_context;
  // The limit is 36032 + 2097152 = 2133184, while the entry holds 3145728 random bytes. Wherever
  // it begins, it runs past the limit.
  ShortMappingSystem short_mapping(mapping_context.context(), 36032 + (2 << 20));
  params_.file_mapping_system = &short_mapping;
  Create();
  const fs::path out = dir_.path() / "out/big.bin";
  EXPECT_FALSE(store_->CheckOutFile(SharedString("big.bin"), SharedString(out.string())));
  EXPECT_FALSE(fs::exists(out));
  // Released here and not in TearDown, because short_mapping is a local that the store still
  // points to and that is gone once the test body returns.
  store_->Release();
  store_ = nullptr;
}

// Readers may outlive the store that made them: each keeps the package
// mapping it reads from until it is released itself.
TEST_F(FileSystemTest, ReadersOutliveTheStore) {
  const std::string big = storetest::RandomBytes((1 << 20) + 100, 5);
  FileSpec packed{"packed.txt", storetest::CompressibleBytes(5000, 6)};
  packed.codec = kCompressLzma;
  Make({{"plain.txt", "plain content"}, {"big.bin", big}, packed});
  Create();
  auto open = [&](const char* path, bool asynchronous) {
    return Held<IReadFile>(store_->OpenReadFile(SharedString(path), 2, false, asynchronous));
  };
  Held<IReadFile> in_place = open("plain.txt", false);
  Held<IReadFile> streamed = open("big.bin", false);
  Held<IReadFile> in_memory = open("packed.txt", false);
  Held<IReadFile> background = open("big.bin", true);
  Held<IReadFile> background_packed = open("packed.txt", true);
  for (IReadFile* file : {in_place.get(), streamed.get(), in_memory.get(), background.get(), background_packed.get()})
    ASSERT_NE(file, nullptr);
  store_->Release();
  store_ = nullptr;

  EXPECT_EQ(std::string(static_cast<const char*>(in_place->GetBuffer()), in_place->GetSize()), "plain content");
  // Two reads, 1000 bytes and then the other 1047676, show that the reader keeps its position and
  // goes on streaming after the store is gone.
  std::string streamed_bytes(streamed->GetSize(), '\0');
  EXPECT_EQ(streamed->Read(streamed_bytes.data(), 1000), 1000u);
  EXPECT_EQ(streamed->Read(streamed_bytes.data() + 1000, static_cast<uint32_t>(big.size() - 1000)), big.size() - 1000);
  EXPECT_EQ(streamed_bytes, big);
  EXPECT_EQ(std::string(static_cast<const char*>(in_memory->GetBuffer()), in_memory->GetSize()), packed.content);
  // These readers may still be loading when the store is released, so each is awaited, for a
  // bounded time, before its buffer is used.
  for (IReadFile* file : {background.get(), background_packed.get()}) {
    for (int i = 0; i < 5000 && !file->IsReady() && !file->IsFailed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(file->IsReady());
  }
  EXPECT_EQ(std::string(static_cast<const char*>(background->GetBuffer()), background->GetSize()), big);
  EXPECT_EQ(std::string(static_cast<const char*>(background_packed->GetBuffer()), background_packed->GetSize()),
            packed.content);
  // Released in an order unlike the order of making; the allocator check at
  // the end sees that the package went with the last of them.
  background.reset();
  in_place.reset();
  streamed.reset();
  in_memory.reset();
  background_packed.reset();
}

TEST_F(FileSystemTest, ReinitNeedsTheSameAllocatorAndThreadCountsStartAtOne) {
  Make({{"a.txt", "alpha"}});
  Create();
  EXPECT_TRUE(store_->Reinit(&params_));
  EXPECT_EQ(store_->GetState(), 7u);
  EXPECT_FALSE(store_->Reinit(nullptr));
  store_->SetRecompressThreadCount(0);
  EXPECT_EQ(store_->GetRecompressThreadCount(), 1u);
  storetest::CountingAllocator other;
  FileSystemInitParams changed = params_;
  changed.allocator = &other;
  // A refused allocator does not leave the store as it was: it drops from state 7 to 0 and reads
  // nothing. It must still be released, and its blocks still count against allocator_.
  EXPECT_FALSE(store_->Reinit(&changed));
  EXPECT_EQ(store_->GetState(), 0u);
  EXPECT_EQ(Read("a.txt", 2), "<null>");
}

TEST_F(FileSystemTest, WritePackagedFileStoresWithRunTimeUpdate) {
  Make({{"a.txt", "alpha"}});
  Create();  // without run-time update nothing is writable
  BuiltRecord r;
  storetest::StoreFixtureContext builder;
  ASSERT_TRUE(BuildRecord(builder.context(), ComputeFileId("b.txt"), "bravo", 5, 1, 0, false, nullptr, &r));
  EXPECT_FALSE(store_->WritePackagedFile(r.entry, r.data));
  EXPECT_EQ(Read("b.txt", 2), "<null>");
  // The refused write did not take the data over, so the test gives it back to the context that
  // BuildRecord was called with.
  builder.context().Free(r.data);
}

}  // namespace
