// The package manager: which packages load, which version wins, readers,
// verify and check-out at start-up, moving files aside, the refusal of loose
// files that would land outside the root, and writes into update packages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/crc32.h"
#include "os/directory.h"
#include "os/file_map.h"
#include "store/file_id.h"
#include "store/package_builder.h"
#include "store/package_fixture.h"
#include "store/package_manager.h"
#include "store/record_preparation.h"
#include "store/store_test_util.h"
#include "store/test_registry.h"
#include "store/texture_builder.h"
#include "store/texture_file_converter.h"
#include "store/texture_format.h"
#include "test_util.h"

using namespace FileSystem;
using storetest::FileSpec;
using storetest::MakePackage;
namespace fs = std::filesystem;

namespace {

// Counted in 100-nanosecond ticks since 1601: 13,222,310,400 seconds times 10,000,000. Dividing by
// 10000000 therefore gives whole seconds.
constexpr uint64_t kTime2020 = 132223104000000000ull;  // 2020-01-01 00:00 UTC

// Collects the manager's stage at each notification. It holds a pointer to the fixture's pointer
// because the fixture builds it before any manager exists. The lock lets the loader thread append
// while the test thread copies the list.
class StageRecorder : public IStageObserver {
 public:
  explicit StageRecorder(PackageManager** manager) : manager_(manager) {}
  void OnStageChanged() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (*manager_ != nullptr) stages.push_back((*manager_)->stage());
  }
  std::vector<int> Stages() {
    std::lock_guard<std::mutex> guard(lock_);
    return stages;
  }
  std::vector<int> stages;

 private:
  PackageManager** manager_;
  std::mutex lock_;
};

// Gives each test its own temporary directory, with game for base packages and root for update
// packages and checked-out files. A test fills these with Make, adjusts params_, calls Start and
// then looks at Read, the disk or the log. manager_ is declared last and so destroyed first, which
// keeps the recorder, allocator and directory alive for it.
class PackageManagerTest : public ::testing::Test {
 protected:
  PackageManagerTest() : recorder_(&manager_ptr_) {}
  ~PackageManagerTest() override {
    if (manager_) manager_->Exit();
    manager_.reset();
  }

  fs::path Root() const { return dir_.path() / "root"; }
  fs::path Game() const { return dir_.path() / "game"; }

  void SetUp() override {
    fs::create_directories(Root());
    fs::create_directories(Game());
    params_.allocator = &fixture_.allocator;
    params_.root_directory = SharedString(Root().string());
    params_.update_package_base_name = SharedString("data");
    params_.update_package_extension = SharedString("pak");
    params_.base_packages = {SharedString((Game() / "data.pak").string())};
    // With this set, tests use the manager as soon as Start returns, without waiting for a stage.
    params_.synchronous = 1;
  }

  // ASSERT_TRUE leaves just this helper, so after a failure the test is marked failed but runs on.
  void Make(const fs::path& path, const std::vector<FileSpec>& files) {
    ASSERT_TRUE(MakePackage(fixture_.context(), path, files)) << path;
  }

  // Also serves as a restart. The old manager exits first, since the assignment destroys it only
  // after the new one is constructed and both work on the same directories. params_ is passed
  // again each time, so changes between calls take effect.
  bool Start() {
    if (manager_) manager_->Exit();
    manager_ = std::make_unique<PackageManager>(fixture_.context(), &recorder_);
    manager_ptr_ = manager_.get();
    return manager_->Init(params_);
  }

  // Returns markers instead of failing, so a test can expect a missing file as "<null>". An empty
  // file gives "" without a call to Read, which keeps it distinct from a missing one.
  std::string Read(const std::string& name) {
    Held<IReadFile> file(manager_->OpenReadFile(ComputeFileId(name), false));
    if (!file) return "<null>";
    std::string out(file->GetSize(), '\0');
    if (!out.empty() && file->Read(out.data(), static_cast<uint32_t>(out.size())) != out.size()) return "<short>";
    return out;
  }

  testutil::TempDir dir_;
  storetest::StoreFixtureContext fixture_;
  FileSystemInitParams params_;
  PackageManager* manager_ptr_ = nullptr;
  StageRecorder recorder_;
  std::unique_ptr<PackageManager> manager_;
};

TEST_F(PackageManagerTest, BaseSiblingsAndUpdatePackagesStopAtTheFirstGap) {
  Make(Game() / "data.pak", {{"a.txt", "a"}});
  Make(Game() / "data1.pak", {{"b.txt", "b"}});
  Make(Game() / "data3.pak", {{"c.txt", "c"}});  // data2.pak is missing
  Make(Root() / "data_1.pak", {{"d.txt", "d"}});
  Make(Root() / "data_3.pak", {{"e.txt", "e"}});  // data_2.pak is missing
  params_.run_time_update = 1;
  ASSERT_TRUE(Start());
  // Counts data.pak, data1.pak and data_1.pak. Siblings of a base package add the digit directly,
  // while update packages in the root put an underscore before it. data3.pak and data_3.pak exist
  // but lie behind a gap.
  EXPECT_EQ(manager_->package_count(), 3u);
  EXPECT_EQ(Read("a.txt"), "a");
  EXPECT_EQ(Read("b.txt"), "b");
  EXPECT_EQ(Read("d.txt"), "d");
  EXPECT_EQ(Read("c.txt"), "<null>");
  EXPECT_EQ(Read("e.txt"), "<null>");
  EXPECT_EQ(recorder_.Stages().back(), kStageReady);
}

// Each package holds the newer version of one file, so neither "first loaded wins" nor "last
// loaded wins" could pass in either order.
TEST_F(PackageManagerTest, HighestVersionWinsInEitherLoadOrder) {
  Make(Game() / "old.pak", {{"x.bin", "version two", 2}, {"y.bin", "y3", 3}});
  Make(Game() / "new.pak", {{"x.bin", "version three", 3}, {"y.bin", "y2", 2}});
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    params_.base_packages = {SharedString((Game() / "old.pak").string()), SharedString((Game() / "new.pak").string())};
    if (reversed) std::swap(params_.base_packages[0], params_.base_packages[1]);
    ASSERT_TRUE(Start());
    EXPECT_EQ(manager_->GetVersion(ComputeFileId("x.bin")), 3);
    EXPECT_EQ(Read("x.bin"), "version three");
    EXPECT_EQ(manager_->GetVersion(ComputeFileId("y.bin")), 3);
    EXPECT_EQ(Read("y.bin"), "y3");
  }
}

TEST_F(PackageManagerTest, ReadsEveryCodecScrambledOrNotAndAnswersDeletedAndEmptyEntries) {
  std::vector<FileSpec> files;
  const std::string text = storetest::CompressibleBytes(70000, 3);
  for (uint8_t codec = 0; codec <= 3; ++codec) {
    for (bool scramble : {false, true}) {
      for (bool loose : {false, true}) {
        FileSpec f;
        f.name = "f" + std::to_string(codec) + std::to_string(scramble) + std::to_string(loose);
        // Each codec starts 100 bytes further into the text, so codec 3 has 69,700 bytes and a
        // mix-up between codecs shows as wrong content.
        f.content = text.substr(codec * 100);
        f.codec = codec;
        f.scramble = scramble;
        f.loose = loose;
        files.push_back(f);
      }
    }
  }
  FileSpec big{"big.bin", storetest::RandomBytes(0x100000 + 17, 9)};
  files.push_back(big);
  files.push_back(FileSpec{"empty.txt", ""});
  FileSpec gone{"gone.txt", "deleted"};
  gone.deleted = true;
  files.push_back(gone);
  Make(Game() / "data.pak", files);
  params_.root_directory = SharedString((dir_.path() / "elsewhere").string());
  ASSERT_TRUE(Start());
  for (const FileSpec& f : files) {
    if (f.deleted) continue;
    EXPECT_EQ(Read(f.name), f.content) << f.name;
  }
  EXPECT_EQ(Read("empty.txt"), "");
  EXPECT_EQ(Read("gone.txt"), "<null>");
  // A deleted entry opens no reader but still reports its version, which sets it apart from an
  // unknown name, whose version is 0.
  EXPECT_NE(manager_->GetVersion(ComputeFileId("gone.txt")), 0);
  EXPECT_EQ(manager_->GetVersion(ComputeFileId("nothing")), 0);

  // Asynchronous readers deliver the same bytes.
  Held<IReadFile> file(manager_->OpenReadFile(ComputeFileId("f211"), true));
  ASSERT_TRUE(file);
  while (!file->IsReady() && !file->IsFailed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(file->IsFailed());
  // The name f211 means codec 2, scrambled and loose, so its content begins 2 * 100 = 200 bytes
  // into the text.
  EXPECT_EQ(std::string(static_cast<const char*>(file->GetBuffer()), file->GetSize()), text.substr(200));
}

// A holder that only reads learns from the generation that another holder
// condemned, reset and refilled its package, and never serves the new bytes
// under an old name. The refill takes as many appends as the package had
// before, so a reset that restarted the generation at 0 would hide it.
TEST_F(PackageManagerTest, AReaderNoticesAPackageRewrittenByAnotherHolder) {
  Make(Game() / "data.pak", {{"z.txt", std::string(100, 'z')}, {"x.txt", std::string(100, 'x')}});
  ASSERT_TRUE(Start());
  // Proves that the manager knows z.txt before the other holder changes the package, so the later
  // "<null>" cannot come from a failed load.
  ASSERT_EQ(Read("z.txt"), std::string(100, 'z'));
  {
    storetest::StoreFixtureContext other;
    storetest::MapRegistry registry;
    FileMappingSystem system(other.context());
    SharedString path((Game() / "data.pak").string());
    PackageFile writer(other.context(), &registry);
    writer.Attach(system.CreateFileMapping(path, 0, true), path, true);
    ASSERT_EQ(writer.LoadFileList(), PackageLoad::kLoaded);
    // Copied by value, so the slot and offset stay usable whatever Condemn does to the registry.
    const storetest::Registered x = registry.entries.at(ComputeFileId("x.txt"));
    {
      // Mode "r+b" updates the file without truncating it. The write at the entry's offset turns
      // the first stored 'x' into 'X'.
      FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, static_cast<long>(x.entry.offset), SEEK_SET);
      std::fputc('X', f);
      std::fclose(f);
    }
    ASSERT_TRUE(writer.Condemn(x.slot, x.entry.file_id));
    std::vector<BuiltRecord> records(2);
    ASSERT_TRUE(BuildRecord(other.context(), ComputeFileId("y.txt"), std::string(100, 'y').data(), 100, 1, 0, false,
                            nullptr, &records[0]));
    ASSERT_TRUE(BuildRecord(other.context(), ComputeFileId("w.txt"), "w", 1, 1, 0, false, nullptr, &records[1]));
    for (BuiltRecord& r : records) {
      EXPECT_TRUE(writer.AppendRecord(r.entry, r.data));  // the first one resets the package
      other.context().Free(r.data);
    }
    // y.txt has the 100-byte length of z.txt and now its offset too. A manager that still used its
    // old entry for z.txt would read a full 100 bytes of 'y', with no short read to give the
    // mistake away.
    ASSERT_EQ(registry.entries.at(ComputeFileId("y.txt")).entry.offset, 36032u);  // where z.txt was
  }
  EXPECT_EQ(Read("z.txt"), "<null>");
  EXPECT_EQ(manager_->GetVersion(ComputeFileId("z.txt")), 0);
  EXPECT_EQ(Read("y.txt"), std::string(100, 'y'));
  EXPECT_EQ(Read("w.txt"), "w");
}

TEST_F(PackageManagerTest, CheckOutSkipsACorrectFileAndRewritesAWrongOne) {
  const std::string content = storetest::CompressibleBytes(9000, 5);
  FileSpec good{"bin/good.dll", content};
  good.loose = true;
  good.codec = kCompressLzma;
  good.scramble = true;
  good.file_time = kTime2020;
  FileSpec bad = good;
  bad.name = "bin/bad.dll";
  Make(Game() / "data.pak", {good, bad});
  fs::create_directories(Root() / "bin");
  // Has the right bytes but a current write time, not the recorded kTime2020. A rewrite would set
  // the recorded time, as it does for bad.dll, and the comparison with before would then fail.
  testutil::WriteFile(Root() / "bin/good.dll", content);
  testutil::WriteFile(Root() / "bin/bad.dll", content + "x");  // wrong length
  uint64_t before = 0;
  uint32_t attributes_ignored = 0;
  ASSERT_TRUE(
      os::GetFileAttributesAndWriteTime((Root() / "bin/good.dll").string().c_str(), &attributes_ignored, &before));
  params_.check_out_stage = 1;
  ASSERT_TRUE(Start());

  uint64_t after = 0, bad_time = 0;
  ASSERT_TRUE(
      os::GetFileAttributesAndWriteTime((Root() / "bin/good.dll").string().c_str(), &attributes_ignored, &after));
  EXPECT_EQ(after, before) << "a correct file was rewritten";
  EXPECT_EQ(testutil::ReadFile(Root() / "bin/bad.dll"), content);
  ASSERT_TRUE(
      os::GetFileAttributesAndWriteTime((Root() / "bin/bad.dll").string().c_str(), &attributes_ignored, &bad_time));
  // Compared in whole seconds, so a file system that rounds the finer part of the time still
  // passes.
  EXPECT_EQ(bad_time / 10000000, kTime2020 / 10000000);
  EXPECT_EQ(manager_->check_out_progress(), 1.0f);

  uint32_t attributes = 0;
  uint64_t time = 0;
  EXPECT_TRUE(manager_->GetPackagedFileAttributeAndTime(ComputeFileId("bin/bad.dll"), &attributes, &time));
  EXPECT_EQ(attributes, 0x20u);
  EXPECT_EQ(time, kTime2020);
}

TEST_F(PackageManagerTest, LooseFilesNeverLandOutsideTheRoot) {
  // Climbs out with "..", directly and after a subdirectory, then tries an absolute path, a drive
  // path, a drive-relative path, a leading backslash and an empty entry that is replaced below.
  const char* paths[] = {"../outside.txt",
                         "sub/../../outside.txt",
                         "/tmp/loader-abs-outside.txt",
                         "C:/outside.txt",
                         "C:outside.txt",
                         "\\outside.txt",
                         ""};
  std::vector<FileSpec> files;
  int n = 0;
  for (const char* p : paths) {
    FileSpec f{"evil" + std::to_string(n++), "payload"};
    f.loose = true;
    f.loose_path = p;
    // MakePackage falls back to the name when loose_path is empty, which would make evil6 a normal
    // path inside the root. A string of one NUL character is not empty, so it reaches the record
    // as given.
    if (f.loose_path.empty()) f.loose_path = std::string(1, '\0');
    files.push_back(f);
  }
  Make(Game() / "data.pak", files);
  params_.check_out_stage = 1;
  ASSERT_TRUE(Start());
  for (int i = 0; i < n; ++i) EXPECT_FALSE(manager_->CheckOutPackagedFile(ComputeFileId("evil" + std::to_string(i))));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists("/tmp/loader-abs-outside.txt"));
  // Where drive letters mean nothing, C:outside.txt is an ordinary name that would land inside the
  // root, so its refusal needs a check of its own.
  EXPECT_FALSE(fs::exists(Root() / "C:outside.txt"));
  // Nothing at all was written below the root either.
  EXPECT_TRUE(fs::is_empty(Root()));
  int refusals = 0;
  for (const auto& line : fixture_.log.Lines())
    if (line.first == 2 && line.second.find("Refused to write unpackaged file") == 0) ++refusals;
  EXPECT_EQ(refusals, 2 * n);  // at the check-out stage and once more here
}

TEST_F(PackageManagerTest, RemovedFilesAreEmptiedAtStartUp) {
  Make(Game() / "data.pak", {{"a.txt", "a"}});
  fs::create_directories(Root() / "removed_files");
  testutil::WriteFile(Root() / "removed_files/game.dll", "old");
  testutil::WriteFile(Root() / "removed_files/game.dll0", "older");
  ASSERT_TRUE(Start());
  // is_empty throws for a missing path, so the directory itself has to survive while its contents
  // go.
  EXPECT_TRUE(fs::is_empty(Root() / "removed_files"));
}

#ifdef _WIN32
}  // namespace
#include <windows.h>
namespace {
// A mapped file cannot be deleted on Windows but can be renamed: it goes to
// removed_files and the next start deletes it.
TEST_F(PackageManagerTest, AFileInUseIsMovedAsideAndDeletedAtTheNextStart) {
  FileSpec dll{"game.dll", "new content"};
  dll.loose = true;
  Make(Game() / "data.pak", {dll});
  const std::string target = (Root() / "game.dll").string();
  testutil::WriteFile(target, "old content, in use");
  // Opened as the loader opens a DLL: sharing reading and deletion.
  HANDLE file = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE section = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  // The section keeps the file in use after this handle is closed, so the mapping alone stands in
  // the way of deletion.
  CloseHandle(file);
  ASSERT_NE(section, nullptr);
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  params_.check_out_stage = 1;
  ASSERT_TRUE(Start());
  EXPECT_EQ(testutil::ReadFile(target), "new content");
  for (const auto& line : fixture_.log.Lines())
    if (line.first == 2) ADD_FAILURE() << line.second;
  // Either outcome is accepted. If the old file was moved aside, the second start has to delete
  // it, which needs the view and section released first. If it is not there, nothing is left to
  // clean up.
  bool aside = fs::exists(Root() / "removed_files/game.dll");
  UnmapViewOfFile(view);
  CloseHandle(section);
  if (aside) {
    ASSERT_TRUE(Start());
    EXPECT_FALSE(fs::exists(Root() / "removed_files/game.dll"));
  }
}
#endif

TEST_F(PackageManagerTest, VerifyStageDropsAnEntryWhoseContentIsDamaged) {
  Make(Root() / "data_1.pak", {{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  // Damage b.txt's stored bytes in place.
  std::string bytes = testutil::ReadFile(Root() / "data_1.pak");
  // The entries use the default codec 0 without scrambling, so the text stands unchanged in the
  // package and its position is the file offset to damage.
  size_t at = bytes.find("bravo");
  ASSERT_NE(at, std::string::npos);
  {
    FILE* f = std::fopen((Root() / "data_1.pak").string().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fputc('X', f);
    std::fclose(f);
  }
  params_.base_packages.clear();
  params_.verify_stage = 1;
  params_.run_time_update = 1;
  ASSERT_TRUE(Start());
  // a.txt shares the package with the damaged entry, so this shows that verification drops the
  // single entry and not the whole package.
  EXPECT_EQ(Read("a.txt"), "alpha");
  EXPECT_EQ(Read("b.txt"), "<null>");
  char line[80];
  std::snprintf(line, sizeof(line), "the content of file %016llx.pak is not correct.",
                static_cast<unsigned long long>(ComputeFileId("b.txt")));
  EXPECT_TRUE(fixture_.log.Contains(line));
  EXPECT_EQ(manager_->verify_progress(), 1.0f);
}

TEST_F(PackageManagerTest, LoaderThreadPassesEveryEnabledStage) {
  FileSpec loose{"x.txt", "x"};
  loose.loose = true;
  Make(Game() / "data.pak", {loose});
  // Start may now return before loading is done, so the test polls the stage up to 5000 times, a
  // millisecond apart, before it asserts.
  params_.synchronous = 0;
  params_.verify_stage = params_.reserved_stage = params_.check_out_stage = 1;
  ASSERT_TRUE(Start());
  for (int i = 0; i < 5000 && manager_->stage() != kStageReady; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(manager_->stage(), kStageReady);
  manager_->Exit();
  std::vector<int> stages = recorder_.Stages();
  // Repeats in a row collapse, so 1, 1, 2, 3, 3 becomes 1, 2, 3. A return to an earlier stage
  // would still show, as in 1, 2, 1, and fail the comparison.
  std::vector<int> distinct;
  for (int s : stages)
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  EXPECT_EQ(distinct, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(testutil::ReadFile(Root() / "x.txt"), "x");
}

TEST_F(PackageManagerTest, DiscardMovesUpdatePackagesAside) {
  Make(Game() / "data.pak", {{"a.txt", "base"}});
  // Version 2 would beat version 1 of the base package if this one were loaded, so reading "base"
  // at the end shows that it was left out.
  Make(Root() / "data_1.pak", {{"a.txt", "update", 2}});
  testutil::WriteFile(Root() / "keep.pak", "not an update package");
  params_.discard_stage = 1;
  ASSERT_TRUE(Start());
  EXPECT_FALSE(fs::exists(Root() / "data_1.pak"));
  EXPECT_TRUE(fs::exists(Root() / "keep.pak"));
  EXPECT_EQ(Read("a.txt"), "base");
}

// ---- writing ----

BuiltRecord Record(const StoreContext& context, const std::string& name, const std::string& content, uint16_t version) {
  // The caller owns r.data and frees it through the context. EXPECT_TRUE is used because
  // ASSERT_TRUE cannot return from a function that has a result.
  BuiltRecord r;
  EXPECT_TRUE(BuildRecord(context, ComputeFileId(name), content.data(), static_cast<uint32_t>(content.size()), version,
                          0, false, nullptr, &r));
  return r;
}

TEST_F(PackageManagerTest, WriteRecordWithAnEqualVersionWritesNothing) {
  Make(Root() / "data_1.pak", {{"a.txt", "one", 4}});
  params_.base_packages.clear();
  params_.run_time_update = 1;
  ASSERT_TRUE(Start());
  const std::string before = testutil::ReadFile(Root() / "data_1.pak");
  // Same version but different content, so a write would show both in the package bytes and in
  // Read. WriteRecord still returns true: an equal version counts as done, not as an error.
  BuiltRecord same = Record(fixture_.context(), "a.txt", "two", 4);
  EXPECT_TRUE(manager_->WriteRecord(same.entry, same.data));
  EXPECT_EQ(testutil::ReadFile(Root() / "data_1.pak"), before);
  EXPECT_EQ(Read("a.txt"), "one");
  BuiltRecord newer = Record(fixture_.context(), "a.txt", "three", 5);
  EXPECT_TRUE(manager_->WriteRecord(newer.entry, newer.data));
  EXPECT_EQ(Read("a.txt"), "three");
  fixture_.context().Free(same.data);
  fixture_.context().Free(newer.data);
}

TEST_F(PackageManagerTest, AFullSetOfPackagesMakesTheNextWriteCreateTheNextUpdatePackage) {
  // data_1.pak holds exactly its records: no room for anything more.
  Make(Root() / "data_1.pak", {{"a.txt", "aaaa"}});
  Make(Game() / "data.pak", {{"base.txt", "base v1"}});
  params_.run_time_update = 1;
  ASSERT_TRUE(Start());
  BuiltRecord r = Record(fixture_.context(), "new.txt", "fresh", 1);
  ASSERT_TRUE(manager_->WriteRecord(r.entry, r.data));
  ASSERT_TRUE(fs::exists(Root() / "data_2.pak"));
  // 0xA00000 is 10,485,760 bytes, while "fresh" needs five. The new package has spare room, so the
  // base.txt record below fits and data_3.pak is not created.
  EXPECT_GE(fs::file_size(Root() / "data_2.pak"), 0xA00000u);
  EXPECT_EQ(Read("new.txt"), "fresh");
  // A newer version of a file of the read-only base package goes to an update package.
  BuiltRecord b = Record(fixture_.context(), "base.txt", "base v2", 2);
  ASSERT_TRUE(manager_->WriteRecord(b.entry, b.data));
  EXPECT_EQ(Read("base.txt"), "base v2");
  EXPECT_FALSE(fs::exists(Root() / "data_3.pak"));
  fixture_.context().Free(r.data);
  fixture_.context().Free(b.data);

  // After a restart the registry finds the same.
  ASSERT_TRUE(Start());
  // The new manager knows just what the packages on disk tell it, so this shows that both writes
  // reached the files and that version 2 of base.txt still beats the base package.
  EXPECT_EQ(Read("new.txt"), "fresh");
  EXPECT_EQ(Read("base.txt"), "base v2");
}

TEST_F(PackageManagerTest, WriteRecordListStoresEveryRecordAndChecksOutLooseFiles) {
  Make(Game() / "data.pak", {{"old.txt", "old", 1}});
  params_.run_time_update = 1;
  ASSERT_TRUE(Start());
  EXPECT_FALSE(manager_->WriteRecordList(nullptr, nullptr));
  std::vector<BuiltRecord> built;
  // The seed i lets the check below generate the same 5000 bytes again instead of keeping a copy.
  // The thirty files make 150,000 bytes in one call.
  for (int i = 0; i < 30; ++i)
    built.push_back(Record(fixture_.context(), "f" + std::to_string(i), storetest::RandomBytes(5000, i), 1));
  built.push_back(Record(fixture_.context(), "old.txt", "new", 2));
  BuiltRecord loose;
  LooseFileInfo info{"out/tool.exe", 0x20, kTime2020};
  // Scrambled in the package, yet the file on disk has to hold plain "tool", so check-out must
  // undo the scrambling.
  ASSERT_TRUE(BuildRecord(fixture_.context(), ComputeFileId("out/tool.exe"), "tool", 4, 1, 0, true, &info, &loose));
  built.push_back(loose);
  std::vector<PendingRecord> records, left;
  // Each pending record borrows its buffer from built, so the buffers are freed after the write.
  // The entry for loose is a copy with the same pointer, and the loop frees it once.
  for (auto& b : built) records.push_back(PendingRecord{b.entry, b.data, nullptr});
  EXPECT_TRUE(manager_->WriteRecordList(&records, &left));
  EXPECT_TRUE(left.empty());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Read("f" + std::to_string(i)), storetest::RandomBytes(5000, i));
  EXPECT_EQ(Read("old.txt"), "new");
  EXPECT_EQ(testutil::ReadFile(Root() / "out/tool.exe"), "tool");
  for (auto& b : built) fixture_.context().Free(b.data);
}

// A loose texture is stored converted; the copy on disk holds the converted
// bytes, which later check-outs must take for current, while a damaged copy
// is still written again.
TEST_F(PackageManagerTest, AConvertedLooseFileCountsAsCurrentAndADamagedCopyIsRewritten) {
  Make(Game() / "data.pak", {{"old.txt", "old", 1}});
  params_.run_time_update = 1;
  ASSERT_TRUE(Start());
  std::vector<unsigned char> rgba(16 * 8 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i * 7);
  TextureBuildOptions options;
  options.tag = kTextureWebp;
  std::vector<unsigned char> container;
  std::string error;
  ASSERT_TRUE(BuildTextureContainer(rgba.data(), 16, 8, options, &container, &error)) << error;
  const uint64_t id = ComputeFileId("tex/wall.vmt");
  LooseFileInfo info{"tex/wall.vmt", 0x20, kTime2020};
  BuiltRecord delivered;
  ASSERT_TRUE(BuildRecord(fixture_.context(), id, container.data(), static_cast<uint32_t>(container.size()), 1,
                          kCompressLzo, false, &info, &delivered, kTextureConversionKind));
  TextureFileConverter converter;
  // Preparation works on this copy and makes it describe the prepared bytes. delivered.entry keeps
  // the original stored size, which is passed as the length of the input.
  PackageEntry record = delivered.entry;
  unsigned char* prepared = nullptr;
  ASSERT_TRUE(PrepareDeliveredRecord(fixture_.context(), &converter, &record, delivered.data,
                                     delivered.entry.stored_size, &prepared));
  std::vector<PendingRecord> records = {PendingRecord{record, prepared, nullptr}}, left;
  ASSERT_TRUE(manager_->WriteRecordList(&records, &left));
  fixture_.context().Free(prepared);
  fixture_.context().Free(delivered.data);

  const fs::path disk = Root() / "tex/wall.vmt";
  const std::string converted = testutil::ReadFile(disk);
  ASSERT_EQ(converted.size(), record.uncompressed_size);
  // The container was delivered as WebP. Bytes 4 to 7 now read "ARGB", so the disk holds the
  // converted form.
  EXPECT_EQ(converted.substr(4, 4), "ARGB");
  // One hour, or 36,000,000,000 ticks, after the recorded time. A rewrite would put kTime2020
  // back, so finding the marker afterwards shows that the file was left alone.
  const uint64_t marker = kTime2020 + 3600ull * 10000000;
  ASSERT_TRUE(os::SetFileAttributesAndTime(disk.string().c_str(), 0x20, marker));
  EXPECT_TRUE(manager_->CheckOutPackagedFile(id));
  uint32_t attributes = 0;
  uint64_t time = 0;
  ASSERT_TRUE(os::GetFileAttributesAndWriteTime(disk.string().c_str(), &attributes, &time));
  EXPECT_EQ(time / 10000000, marker / 10000000) << "a current converted file was written again";

  std::string damaged = converted;
  // Flips one bit and keeps the length, so the size cannot reveal the damage and the content has
  // to be compared.
  damaged[kTextureSingleLevelOverhead + 5] ^= 0x40;
  testutil::WriteFile(disk, damaged);
  EXPECT_TRUE(manager_->CheckOutPackagedFile(id));
  EXPECT_EQ(testutil::ReadFile(disk), converted);
}

TEST_F(PackageManagerTest, NothingIsWrittenBeforeTheManagerIsReadyOrWithoutWriteAccess) {
  Make(Game() / "data.pak", {{"a.txt", "a"}});
  BuiltRecord r = Record(fixture_.context(), "b.txt", "b", 1);
  // Init is not called on this manager, so it stays short of ready and must refuse the write. It
  // also has no observer.
  PackageManager idle(fixture_.context(), nullptr);
  EXPECT_FALSE(idle.WriteRecord(r.entry, r.data));
  ASSERT_TRUE(Start());  // no run-time update: nothing is writable
  // This manager has finished loading, so readiness is not what stops the write. Without
  // run_time_update there is no package to write to, and no data_1.pak may be created for the
  // record.
  EXPECT_FALSE(manager_->WriteRecord(r.entry, r.data));
  EXPECT_FALSE(fs::exists(Root() / "data_1.pak"));
  fixture_.context().Free(r.data);
}

}  // namespace
