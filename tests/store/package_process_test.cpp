// Package files shared between processes: writers in two spawned processes
// appending at once, and writers killed while appending.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/crc32.h"
#include "os/child_process.h"
#include "os/codepage.h"
#include "os/process.h"
#include "store/file_mapping.h"
#include "store/package_file.h"
#include "store/store_test_util.h"
#include "store/test_registry.h"
#include "store/writer_records.h"
#include "test_util.h"

using namespace FileSystem;

namespace {

// Tests one package file under two kinds of stress: two child processes appending at once, and
// children killed in mid-write. The fixture creates the package in a temporary directory, starts
// the writer program found next to the test executable, then loads the package again in this
// process. Loading fills a registry, and each registered entry's stored bytes are checked against
// its CRC. Writers share nothing with the test but the package file, so progress is read from the
// header's generation on disk and results from a fresh load.
std::string ChildProgram() {
  std::string self;
  os::WideToMultiByte(os::kCodePageAnsi, os::ExecutablePath().c_str(), self);
  size_t slash = self.find_last_of("/\\");
  // The separator is kept, so the program name can be appended directly. A path without one gives
  // an empty directory and leaves the bare name.
  std::string dir = slash == std::string::npos ? "" : self.substr(0, slash + 1);
#ifdef _WIN32
  return dir + "package_writer_child.exe";
#else
  return dir + "package_writer_child";
#endif
}

class PackageProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = SharedString((dir_.path() / "data_1.pak").string());
    // 8 << 20 is 8388608 bytes. The returned holder dies with SetUp, so this process has released
    // its package before a test spawns a writer.
    auto h = Load(true, 8 << 20);  // creates and resets the package
    ASSERT_TRUE(h);
  }

  // Keeps a loaded package together with the registry it was given by address. The destructor body
  // runs before the members are destroyed, so the package is released while its registry still
  // exists.
  struct Holder {
    storetest::MapRegistry registry;
    PackageFile* package = nullptr;
    ~Holder() {
      if (package) package->Release();
    }
  };
  // Returns null if the mapping cannot be made or the file list is not usable. In the second case
  // the holder still releases the package on the way out.
  std::unique_ptr<Holder> Load(bool writable, uint32_t size = 0) {
    const StoreContext& c = fixture_.context();
    IFileMapping* mapping = system_.CreateFileMapping(path_, size, writable);
    if (mapping == nullptr) return nullptr;
    auto h = std::make_unique<Holder>();
    h->package = NewObject<PackageFile>(c.allocator, "test", 0, c, &h->registry);
    h->package->Attach(mapping, path_, writable);
    if (!Usable(h->package->LoadFileList())) return nullptr;
    return h;
  }

  // Every registered entry's stored bytes match its content check.
  static size_t CountSoundEntries(Holder* h) {
    // A view that cannot be mapped is left out of the count just like a CRC mismatch, so callers
    // compare the result with the number of entries.
    size_t sound = 0;
    for (auto& [id, r] : h->registry.entries) {
      Held<IFileMappingBuffer> view(h->package->mapping()->MapView(r.entry.offset, r.entry.stored_size, true, false));
      if (view && Crc32(view->GetBuffer(), r.entry.stored_size) == r.entry.content_check) ++sound;
    }
    return sound;
  }

  // The header's change counter, as another process sees it on disk.
  uint32_t Generation() const {
    // Reads through a plain stream rather than a mapping. A missing or too short file gives 0.
    unsigned char head[kPackageHeaderSize];
    std::ifstream in(path_.c_str(), std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) return 0;
    return PackageHeader::Decode(head).generation;
  }

  // A count of 0 makes the child write until it is killed. Without a mode the argument is omitted
  // altogether, and the child then appends new records.
  bool Spawn(const std::string& tag, int count, os::ChildProcess* child, const char* mode = nullptr) {
    std::vector<std::string> argv = {ChildProgram(), path_.c_str(), tag, std::to_string(count)};
    if (mode != nullptr) argv.push_back(mode);
    return os::StartChildProcess(argv, child);
  }

  testutil::TempDir dir_;
  storetest::StoreFixtureContext fixture_;
  FileMappingSystem system_{fixture_.context()};
  SharedString path_;
};

// The tags give the two writers separate names, a/0 to a/299 and b/0 to b/299, so 600 entries must
// remain. An append that overwrote the other process's work would show up as a missing entry, a
// bad CRC or a generation below 600.
TEST_F(PackageProcesses, TwoProcessesAppendingAtOnceLoseNothing) {
  constexpr int kEach = 300;
  os::ChildProcess a, b;
  ASSERT_TRUE(Spawn("a", kEach, &a)) << ChildProgram();
  ASSERT_TRUE(Spawn("b", kEach, &b));
  EXPECT_EQ(os::WaitChildProcess(&a), 0);
  EXPECT_EQ(os::WaitChildProcess(&b), 0);

  auto h = Load(false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->registry.entries.size(), 2u * kEach);
  EXPECT_EQ(CountSoundEntries(h.get()), 2u * kEach);
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = std::string(tag) + "/" + std::to_string(i);
      // Rebuilds the record from the same name and index the child used, so no expected data has
      // to pass between the processes.
      storetest::WriterRecord expected = storetest::MakeWriterRecord(name, i);
      auto it = h->registry.entries.find(expected.record.file_id);
      ASSERT_NE(it, h->registry.entries.end()) << name;
      EXPECT_EQ(it->second.entry.content_check, expected.record.content_check) << name;
      EXPECT_EQ(it->second.entry.version, expected.record.version) << name;
    }
  }
  std::string bytes = testutil::ReadFile(path_.c_str());
  PackageHeader header = PackageHeader::Decode(reinterpret_cast<const unsigned char*>(bytes.data()));
  EXPECT_TRUE(header.IsValid(bytes.size()));
  EXPECT_EQ(header.generation, 2u * kEach);  // one per append, none lost
}

TEST_F(PackageProcesses, KilledWritersAlwaysLeaveALoadablePackage) {
  std::mt19937 rng(12345);
  auto start = std::chrono::steady_clock::now();
  size_t previous = 0;
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() - start < std::chrono::seconds(90); ++round) {
    // Must be read before the spawn; otherwise the child's first append could already be included
    // and the wait below would miss it.
    const uint32_t generation_before = Generation();
    os::ChildProcess writer;
    // A new tag per round gives new record names, so the entries of successive rounds add up.
    ASSERT_TRUE(Spawn("k" + std::to_string(round), 0, &writer));
    // Killed only once it has appended something, however slowly a loaded
    // machine starts it; then at a random moment of its run.
    for (auto wait = std::chrono::steady_clock::now();
         Generation() == generation_before && std::chrono::steady_clock::now() - wait < std::chrono::seconds(30);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits 0 to 399 ms more. The fixed seed repeats the delays, though not the exact point each
    // kill hits.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    os::KillChildProcess(&writer);

    auto h = Load(true);
    ASSERT_TRUE(h) << "round " << round;
    size_t loaded = h->registry.entries.size();
    EXPECT_EQ(CountSoundEntries(h.get()), loaded) << "round " << round;
    // Nothing written earlier is lost.
    EXPECT_GE(loaded, previous) << "round " << round;
    previous = loaded;
  }
  // With no entries at all the checks in the loop would hold trivially, as 0 equals 0.
  EXPECT_GT(previous, 0u);
}

// An in-place rewrite first clears the slot, so a writer killed while the new
// bytes go in leaves the file absent (to be fetched again), never an entry
// whose content fails its check and condemns the whole package.
TEST_F(PackageProcesses, WritersKilledWhileRewritingInPlaceLeaveNoDamagedEntry) {
  std::mt19937 rng(777);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60); ++round) {
    os::ChildProcess writer;
    ASSERT_TRUE(Spawn("r" + std::to_string(round), 0, &writer, "rewrite"));
    // Waits 150 to 549 ms from the spawn, without watching the generation.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 400));
    os::KillChildProcess(&writer);
    auto h = Load(true);
    ASSERT_TRUE(h) << "round " << round;
    // The number of entries itself is not checked, because a kill may leave the rewritten file
    // absent.
    EXPECT_EQ(CountSoundEntries(h.get()), h->registry.entries.size()) << "round " << round;
    ++rounds;
  }
  EXPECT_GT(rounds, 0);
}

}  // namespace
