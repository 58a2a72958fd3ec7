// The update engine through the store's facade, against an update server on
// 127.0.0.1 and download packages written field by field and served from
// memory: the stages and their log lines, a first install, deltas, a group
// member fetched alone, reads on demand, faults in packages and transfers,
// and version files the engine must refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crc32.h"
#include "loopback.h"
#include "os/clock.h"
#include "store/compresser.h"
#include "update/engine_test_util.h"
#include "update/idle_task_file.h"

using namespace enginetest;
using FileSystem::SharedString;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFileTime = 0x01D6B4C0;

std::string Content(size_t n, uint32_t seed) { return storetest::RandomBytes(n, seed); }

// The stored bytes of a loose file: the prefix that names its place on
// disk, then its content.
std::string LooseBytes(const std::string& path, const std::string& content) {
  std::string out;
  out.push_back(static_cast<char>(path.size()));
  out += path;
  Put32(out, 0x20);  // archive attribute
  Put32(out, kFileTime);
  Put32(out, 0x01D6B4C0);
  Put32(out, FileSystem::Crc32(content.data(), content.size()));
  return out + content;
}

// One release, built field by field, in the memory server.
struct Release {
  std::map<std::string, std::string> files;  // what the store must serve
  std::set<std::string> absent;              // what it must not
  std::map<std::string, VersionEntry> entries;
  std::string version_file;
  uint16_t version = 0;
};

std::string Hex(uint64_t id) {
  char text[20];
  std::snprintf(text, sizeof(text), "%016" PRIx64, id);
  return text;
}

TestEntry LooseEntry(const std::string& path, uint16_t version, const std::string& content) {
  TestEntry loose;
  loose.id = Id(path);
  loose.version = version;
  loose.stored = LooseBytes(path, content);
  loose.uncompressed_size = static_cast<uint32_t>(content.size());
  loose.flags = FileSystem::kEntryLooseFile;
  return loose;
}

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    os::NetStartup();
    update_server_ = std::make_unique<FakeUpdateServer>([this](const std::string& query) {
      std::lock_guard<std::mutex> guard(answer_lock_);
      return FakeUpdateServer::Answer(query, announced_version_, announced_size_, base_urls_);
    });
  }

  // Puts the version file's own package and announces it.
  void Announce(const std::string& version_file, uint16_t version) {
    const std::string package = BuildPackage({PlainEntry("version.pcfg", version, version_file)});
    memory_.Put(PackageName(Id("version.pcfg"), 0, version), package);
    std::lock_guard<std::mutex> guard(answer_lock_);
    announced_version_ = version;
    announced_size_ = static_cast<uint32_t>(package.size());
  }

  // A single file's package, and its entry for the version file.
  VersionEntry PutFile(const std::string& path, uint16_t version, const TestEntry& entry) {
    const std::string package = BuildPackage({entry});
    memory_.Put(PackageName(Id(path), 0, version), package);
    return {Id(path), version, static_cast<uint32_t>(package.size())};
  }
  VersionEntry PutPlain(const std::string& path, uint16_t version, const std::string& content) {
    return PutFile(path, version, PlainEntry(path, version, content));
  }

  // Release 1: plain files (one larger than the download unit), a loose
  // file, a compressed one, a link, and the resource group "maps" of three
  // members whose full package also carries the group's own record.
  Release ReleaseOne() {
    Release r;
    r.version = 1;
    r.files["readme.txt"] = "read me first";
    r.files["data/big.bin"] = Content(300000, 1);
    r.files["game.dll"] = Content(70000, 2);
    r.files["packed.txt"] = std::string(50000, 'p') + "end";
    r.files["copy.txt"] = r.files["readme.txt"];
    for (int i = 1; i <= 3; ++i) r.files[Numbered("maps/m", i, ".map")] = Content(20000 + i, 10 + i);

    r.entries["readme.txt"] = PutPlain("readme.txt", 1, r.files["readme.txt"]);
    r.entries["data/big.bin"] = PutPlain("data/big.bin", 1, r.files["data/big.bin"]);
    r.entries["game.dll"] = PutFile("game.dll", 1, LooseEntry("game.dll", 1, r.files["game.dll"]));
    r.entries["packed.txt"] = PutFile("packed.txt", 1, Compressed("packed.txt", 1, r.files["packed.txt"]));
    VersionGroup maps = MapsGroup(1, r, {});
    VersionLink link{r.entries["readme.txt"], {{Id("copy.txt"), 1, r.entries["readme.txt"].size}}};
    r.version_file =
        BuildVersionFile({link}, {maps}, {r.entries["data/big.bin"], r.entries["game.dll"], r.entries["packed.txt"]});
    return r;
  }

  TestEntry Compressed(const std::string& path, uint16_t version, const std::string& content) {
    storetest::StoreFixtureContext codec;
    FileSystem::Compresser compresser(codec.context());
    unsigned char* out = nullptr;
    uint32_t length = 0;
    EXPECT_TRUE(compresser.Compress(content.data(), static_cast<uint32_t>(content.size()), FileSystem::kCompressSnappy,
                                    &out, &length, 0));
    TestEntry entry = PlainEntry(path, version, std::string(reinterpret_cast<char*>(out), length));
    entry.uncompressed_size = static_cast<uint32_t>(content.size());
    entry.compress_type = 0x33;
    codec.context().Free(out);
    return entry;
  }

  // The group "maps" at `version`: its full package (members at their
  // versions, plus the group's own record) and a delta from each version in
  // `deltas` holding the members changed since. Every member also has its
  // own package.
  VersionGroup MapsGroup(uint16_t version, const Release& r, const std::vector<uint16_t>& deltas,
                         const std::map<std::string, uint16_t>& member_versions = {}) {
    VersionGroup group;
    group.id = Id("maps");
    group.latest = group.base = version;
    std::vector<TestEntry> full;
    std::map<uint16_t, std::vector<TestEntry>> delta_entries;
    for (int i = 1; i <= 3; ++i) {
      const std::string path = Numbered("maps/m", i, ".map");
      auto v = member_versions.find(path);
      const uint16_t member_version = v == member_versions.end() ? 1 : v->second;
      const TestEntry entry = PlainEntry(path, member_version, r.files.at(path));
      full.push_back(entry);
      for (uint16_t from : deltas)
        if (member_version > from) delta_entries[from].push_back(entry);
      group.members.push_back(PutFile(path, member_version, entry));
    }
    TestEntry own;
    own.id = group.id;
    own.version = version;
    full.push_back(own);
    const std::string package = BuildPackage(full);
    memory_.Put(PackageName(group.id, 0, version), package);
    group.base_index_size = IndexSizeOf(full.size());
    group.base_size = static_cast<uint32_t>(package.size());
    for (uint16_t from : deltas) {
      const std::string delta = BuildPackage(delta_entries[from]);
      memory_.Put(PackageName(group.id, from, version), delta);
      group.deltas.push_back({from, IndexSizeOf(delta_entries[from].size()), static_cast<uint32_t>(delta.size())});
    }
    return group;
  }

  std::unique_ptr<TestStore> Open(StoreOptions options = {}) {
    if (options.server_ports.empty()) options.server_ports = {update_server_->port()};
    if (options.download_system == nullptr) options.download_system = &memory_;
    auto store = std::make_unique<TestStore>(dir_.path() / "store", options);
    EXPECT_TRUE(store->ok());
    return store;
  }

  void ExpectServes(TestStore& store, const Release& r) {
    for (const auto& [path, content] : r.files) EXPECT_EQ(store.Read(path), content) << path;
    for (const std::string& path : r.absent) EXPECT_EQ(store.Read(path), "<absent>") << path;
  }

  static std::string PackageOf(const std::string& path, unsigned from, unsigned to) {
    return PackageName(Id(path), from, to);
  }

  testutil::TempDir dir_;
  MemoryServer memory_;
  std::mutex answer_lock_;
  uint32_t announced_version_ = 0;
  uint32_t announced_size_ = 0;
  std::vector<std::string> base_urls_ = {"http://127.0.0.1:1/files/"};
  std::unique_ptr<FakeUpdateServer> update_server_;  // last: its thread uses the fields above
};

// ---- installs and updates ----

TEST_F(EngineTest, EmptyStoreInstallsReleaseOneThroughStatesFiveSixSeven) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  EXPECT_TRUE(store->EndedWithStates({5, 6, 7}));
  ExpectServes(*store, r);
  // The loose file is written out beside the packages.
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "store" / "game.dll"), r.files["game.dll"]);
  EXPECT_TRUE(store->get()->IsResourceGroupReady(SharedString("maps")));
  // The group came as one package; its members' own packages were not needed.
  EXPECT_EQ(memory_.Requests(PackageOf("maps", 0, 1)), 1);
  EXPECT_EQ(memory_.Requests(PackageOf("maps/m1.map", 0, 1)), 0);
  // A link costs no download of its own.
  EXPECT_EQ(memory_.Requests(PackageOf("copy.txt", 0, 1)), 0);

  const std::vector<std::string> expected = {"Start query product information 0 / 100.",
                                             "Query product information success \"frhlw\".",
                                             "Start update version file 0 / 100.",
                                             "Update version file success.",
                                             "Begin load version file.",
                                             "Load version file success.",
                                             "file system is ready."};
  size_t next = 0;
  for (const auto& line : store->log.Lines())
    if (next < expected.size() && line.second == expected[next]) ++next;
  EXPECT_EQ(next, expected.size()) << "missing or out of order: " << expected[std::min(next, expected.size() - 1)];
  uint32_t version = 0;
  EXPECT_TRUE(store->get()->GetResourceVersion(&version));
  EXPECT_EQ(version, 1u);
}

TEST_F(EngineTest, ReleaseTwoArrivesAsDeltasWithChangedAddedAndDeletedFiles) {
  Release one = ReleaseOne();
  Announce(one.version_file, 1);
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  Release two = one;
  two.version = 2;
  two.files["readme.txt"] = "read me second";
  two.files["copy.txt"] = two.files["readme.txt"];
  two.files["new.txt"] = "added in two";
  two.files["maps/m2.map"] = Content(25000, 99);
  two.files.erase("packed.txt");
  two.absent = {"packed.txt"};
  const VersionEntry readme = PutPlain("readme.txt", 2, two.files["readme.txt"]);
  const std::vector<VersionEntry> plain = {PutPlain("new.txt", 1, two.files["new.txt"]),
                                           one.entries["data/big.bin"],
                                           one.entries["game.dll"],
                                           {Id("packed.txt"), 2, 0, true}};
  VersionGroup maps = MapsGroup(2, two, {1}, {{"maps/m2.map", 2}});
  VersionLink link{readme, {{Id("copy.txt"), 2, readme.size}}};
  two.version_file = BuildVersionFile({link}, {maps}, plain);
  Announce(two.version_file, 2);

  const uint64_t before = memory_.bytes_served();
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectServes(*store, two);
  // The group took the delta, which holds only the changed member.
  EXPECT_EQ(memory_.Requests(PackageOf("maps", 1, 2)), 1);
  EXPECT_EQ(memory_.Requests(PackageOf("maps", 0, 2)), 0);
  EXPECT_EQ(memory_.Requests(PackageOf("maps/m2.map", 0, 2)), 0);
  // Unchanged files were not fetched again.
  EXPECT_EQ(memory_.Requests(PackageOf("data/big.bin", 0, 1)), 1);
  const uint64_t fetched = memory_.bytes_served() - before;
  EXPECT_LT(fetched, 50000u) << "fetched " << fetched << " bytes";
  // The deleted file is deleted in the store, at the version that deleted it.
  uint16_t packaged = 0, wanted = 0;
  ASSERT_TRUE(store->get()->GetFileVersions(SharedString("packed.txt"), &packaged, &wanted));
  EXPECT_EQ(wanted, 2);
  EXPECT_EQ(packaged, 2);
  EXPECT_FALSE(store->get()->IsFileValid(SharedString("packed.txt")));
}

TEST_F(EngineTest, GroupMemberMissingFromThePackageIsFetchedAlone) {
  Release r = ReleaseOne();
  // A full package that leaves out m3: it checks out, the group's record is
  // written, and m3 comes from its own package.
  VersionGroup maps = MapsGroup(1, r, {});
  std::vector<TestEntry> two_members = {PlainEntry("maps/m1.map", 1, r.files["maps/m1.map"]),
                                        PlainEntry("maps/m2.map", 1, r.files["maps/m2.map"])};
  const std::string package = BuildPackage(two_members);
  memory_.Put(PackageOf("maps", 0, 1), package);
  maps.base_index_size = IndexSizeOf(2);
  maps.base_size = static_cast<uint32_t>(package.size());
  Announce(BuildVersionFile({}, {maps}, {}), 1);
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  for (int i = 1; i <= 3; ++i) {
    const std::string path = Numbered("maps/m", i, ".map");
    EXPECT_EQ(store->Read(path), r.files[path]) << path;
  }
  EXPECT_EQ(memory_.Requests(PackageOf("maps/m3.map", 0, 1)), 1);
  EXPECT_EQ(memory_.Requests(PackageOf("maps/m1.map", 0, 1)), 0);
  EXPECT_TRUE(store->get()->IsResourceGroupReady(SharedString("maps")));
}

TEST_F(EngineTest, ReadOnDemandReturnsTheWholeFileOfAFileNotYetCurrent) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  auto store = Open();
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  for (const std::string path : {"data/big.bin", "packed.txt", "readme.txt"}) {
    EXPECT_FALSE(store->get()->IsFileUpToDate(SharedString(path)));
    FileSystem::Held<FileSystem::IReadFile> file(
        store->get()->OpenReadFile(SharedString(path), FileSystem::kReadPackageThenLoose, true, false));
    ASSERT_TRUE(file) << path;
    ASSERT_TRUE(WaitFor([&] { return file->IsComplete() || file->IsFailed(); }, 20000)) << path;
    ASSERT_TRUE(file->IsReady()) << path;
    std::string content(file->GetSize(), '\0');
    EXPECT_EQ(file->Read(&content[0], static_cast<uint32_t>(content.size())), content.size());
    EXPECT_EQ(content, r.files[path]) << path;
  }
  EXPECT_TRUE(WaitFor([&] { return store->get()->IsFileUpToDate(SharedString("data/big.bin")); }, 20000));
}

// A package that passes its CRC-32 but whose compressed stream is damaged:
// the reader's file fails once and stays failed, and the package is not
// fetched again and again while the reader keeps the file open.
TEST_F(EngineTest, ReadOnDemandOfAPackageThatCannotDecodeFailsOnceAndStaysFailed) {
  TestEntry broken = PlainEntry("broken.txt", 1, std::string(64, '\xff'));  // no valid Snappy stream
  broken.uncompressed_size = 1000;
  broken.compress_type = 0x33;
  const VersionEntry entry = PutFile("broken.txt", 1, broken);
  Announce(BuildVersionFile({}, {}, {entry, PutPlain("fine.txt", 1, "fine")}), 1);
  StoreOptions options;
  options.retry_budget = 3;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::Held<FileSystem::IReadFile> file(
      store->get()->OpenReadFile(SharedString("broken.txt"), FileSystem::kReadPackageThenLoose, true, false));
  ASSERT_TRUE(file);
  ASSERT_TRUE(WaitFor([&] { return file->IsFailed(); }, 20000));
  // Many planner steps later: still failed, and fetched within its budget.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(file->IsFailed());
  EXPECT_TRUE(file->IsReceiveFailed());
  EXPECT_FALSE(file->IsReady());
  const int requests = memory_.Requests(PackageOf("broken.txt", 0, 1));
  EXPECT_GE(requests, 1);
  EXPECT_LE(requests, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(memory_.Requests(PackageOf("broken.txt", 0, 1)), requests);
  // The engine goes on serving other readers.
  FileSystem::Held<FileSystem::IReadFile> fine(
      store->get()->OpenReadFile(SharedString("fine.txt"), FileSystem::kReadPackageThenLoose, true, false));
  ASSERT_TRUE(fine);
  ASSERT_TRUE(WaitFor([&] { return fine->IsReady() || fine->IsFailed(); }, 20000));
  EXPECT_TRUE(fine->IsReady());
}

// ---- faults ----

// A disk slower than the network, through the writer's test seam, against a
// memory server that answers at once. While the writer is held, the 8 MiB
// group (range mode) fills the pipeline to its cap and stops: no block
// starts, so what was fetched stays within the cap plus the blocks running
// when it filled. A read on demand made then waits for room and, once the
// writer goes on (slowly), takes the first there is: it completes long
// before the group does. The engine's memory stays within the same bound.
TEST_F(EngineTest, ASlowWriterHoldsEveryBlockBackAndAReadOnDemandStillGoesFirst) {
  constexpr uint32_t kLimit = 512 * 1024, kUnit = 65536, kMember = 32768, kDownloaders = 5;
  constexpr int kMembers = 256;
  Release r;
  VersionGroup group;
  group.id = Id("maps");
  group.latest = group.base = 1;
  std::vector<TestEntry> full;
  for (int i = 0; i < kMembers; ++i) {
    const std::string path = Numbered("maps/m", i, ".map");
    r.files[path] = Content(kMember, 1000 + i);
    full.push_back(PlainEntry(path, 1, r.files[path]));
    group.members.push_back(PutFile(path, 1, full.back()));
  }
  TestEntry own;
  own.id = group.id;
  own.version = 1;
  full.push_back(own);
  const std::string package = BuildPackage(full);
  memory_.Put(PackageOf("maps", 0, 1), package);
  group.base_index_size = IndexSizeOf(full.size());
  group.base_size = static_cast<uint32_t>(package.size());
  constexpr uint32_t kLate = 200000;
  r.files["late.bin"] = Content(kLate, 7);
  Announce(BuildVersionFile({}, {group}, {PutPlain("late.bin", 1, r.files["late.bin"])}), 1);

  // The writer: held while `held`, else 4 bytes a microsecond.
  std::mutex gate_lock;
  std::condition_variable gate;
  bool held = true;
  StoreOptions options;
  options.download_unit = kUnit;
  options.update_thread_count = kDownloaders;
  memory_.piece = kUnit;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::UpdateManager* engine = store->engine();
  engine->SetPipelineLimit(kLimit);
  engine->SetWriteHook([&](uint64_t batch, uint64_t) {
    std::unique_lock<std::mutex> guard(gate_lock);
    gate.wait(guard, [&] { return !held; });
    std::this_thread::sleep_for(std::chrono::microseconds(batch / 4));
  });
  auto open_gate = [&] {
    std::lock_guard<std::mutex> guard(gate_lock);
    held = false;
    gate.notify_all();
  };
  const size_t before = store->allocator().live_bytes();
  store->allocator().TakePeakBytes();
  const uint64_t served_before = memory_.bytes_served();
  store->get()->RequestFullUpdate();

  // Once the pipeline is over the cap no block starts: only the blocks
  // running then still deliver, each less than a unit and an entry.
  const uint64_t block = kUnit + kMember;
  const uint64_t most = kLimit + kDownloaders * block;
  ASSERT_TRUE(WaitFor([&] { return engine->pipeline_bytes() > kLimit; }, 20000));
  uint64_t served = 0;
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t now = memory_.bytes_served();
    quiet = now == served ? quiet + 1 : 0;
    served = now;
  }
  EXPECT_LE(engine->pipeline_bytes(), most);
  EXPECT_LE(served - served_before, most + IndexSizeOf(full.size())) << "the group went on into memory";

  {
    FileSystem::Held<FileSystem::IReadFile> file(
        store->get()->OpenReadFile(SharedString("late.bin"), FileSystem::kReadPackageThenLoose, true, false));
    ASSERT_TRUE(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(file->IsComplete()) << "no room: the read waits";
    open_gate();
    ASSERT_TRUE(WaitFor([&] { return file->IsComplete() || file->IsFailed(); }, 20000));
    EXPECT_LT(memory_.bytes_served() - served_before, package.size() / 2) << "the read waited behind the group";
    std::string content(file->GetSize(), '\0');
    ASSERT_TRUE(file->IsReady());
    EXPECT_EQ(file->Read(&content[0], static_cast<uint32_t>(content.size())), content.size());
    EXPECT_EQ(content, r.files["late.bin"]);
  }
  ASSERT_TRUE(WaitFor([&] { return store->get()->IsUpdateDone(); }, 60000));
  const size_t peak = store->allocator().TakePeakBytes() - before;
  engine->SetWriteHook(nullptr);
  ExpectServes(*store, r);
  // Memory: the pipeline's most, the downloads' buffers (an entry each; the
  // reader's package whole, and the reader's copy), the group's index.
  const uint64_t bound = most + kDownloaders * kMember + 2 * (kLate + 100) + IndexSizeOf(full.size());
  std::printf("peak allocated %.0f KiB, bound %.0f KiB, the group %.0f KiB\n", peak / 1024.0, bound / 1024.0,
              package.size() / 1024.0);
  EXPECT_LE(peak, bound);
}

TEST_F(EngineTest, CorruptedDeltaFallsBackToTheFullPackage) {
  Release one = ReleaseOne();
  Announce(one.version_file, 1);
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  Release two = one;
  two.files["maps/m1.map"] = Content(21000, 77);
  VersionGroup maps = MapsGroup(2, two, {1}, {{"maps/m1.map", 2}});
  Announce(BuildVersionFile({}, {maps}, {}), 2);
  const std::string bad_delta = PackageOf("maps", 1, 2);
  memory_.SetFault([&](const std::string& name, uint32_t offset, std::string& bytes) {
    if (name == bad_delta && bytes.size() > 500) bytes[bytes.size() - 10] ^= 0x55;
    return true;
  });
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  EXPECT_EQ(store->Read("maps/m1.map"), two.files["maps/m1.map"]);
  EXPECT_EQ(memory_.Requests(bad_delta), 2);
  EXPECT_EQ(memory_.Requests(PackageOf("maps", 0, 2)), 1);
  EXPECT_TRUE(
      store->log.Contains("Delta package of " + Hex(Id("maps")) + ".pak failed its checks, taking the full package."));
  EXPECT_FALSE(store->get()->HasUpdateFailures());
}

// Releases whose full package is not the latest version, built by hand (the
// publisher always makes the full package at the latest). The group "maps"
// at version 5 has its full package at version 3; m1 changed in 5, m2 in 4,
// m3 in 3. A delta that keeps failing gives way to what still leads to 5:
// for a store past the full package the delta from an older version (the
// store never goes back to the full package's version), for a store before
// it the full package and the delta from there.
TEST_F(EngineTest, FailingDeltaGivesWayToWhatLeadsToTheLatestVersion) {
  const std::map<std::string, std::map<uint16_t, std::string>> history = {
      {"maps/m1.map", {{1, Content(21000, 61)}, {5, Content(22000, 65)}}},
      {"maps/m2.map", {{1, Content(23000, 71)}, {4, Content(24000, 74)}}},
      {"maps/m3.map", {{1, Content(25000, 81)}, {3, Content(26000, 83)}}},
  };
  // A member's version and content in group version `g`.
  auto member_at = [&](const std::string& path, uint16_t g) {
    const auto& versions = history.at(path);
    auto it = versions.upper_bound(g);
    --it;
    return *it;
  };
  // The group at `latest` with its full package at `base` and deltas from
  // `deltas`, every package put in the memory server.
  auto group_at = [&](uint16_t latest, uint16_t base, const std::vector<uint16_t>& deltas) {
    VersionGroup group;
    group.id = Id("maps");
    group.latest = latest;
    group.base = base;
    std::vector<TestEntry> full;
    for (const auto& [path, versions] : history) {
      const auto [version, content] = member_at(path, base);
      full.push_back(PlainEntry(path, version, content));
    }
    TestEntry own;
    own.id = group.id;
    own.version = base;
    full.push_back(own);
    const std::string full_package = BuildPackage(full);
    memory_.Put(PackageOf("maps", 0, base), full_package);
    group.base_index_size = IndexSizeOf(full.size());
    group.base_size = static_cast<uint32_t>(full_package.size());
    for (uint16_t from : deltas) {
      std::vector<TestEntry> changed;
      for (const auto& [path, versions] : history) {
        const auto [version, content] = member_at(path, latest);
        if (version > from) changed.push_back(PlainEntry(path, version, content));
      }
      const std::string delta = BuildPackage(changed);
      memory_.Put(PackageOf("maps", from, latest), delta);
      group.deltas.push_back({from, IndexSizeOf(changed.size()), static_cast<uint32_t>(delta.size())});
    }
    for (const auto& [path, versions] : history) {
      const auto [version, content] = member_at(path, latest);
      group.members.push_back(PutPlain(path, version, content));
    }
    return group;
  };

  struct Case {
    const char* name;
    uint16_t installed;
    std::vector<uint16_t> deltas;
    uint16_t damaged;  // the delta from this version fails every check
    std::vector<std::string> taken;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"store past the full package", 4, {3, 4}, 4, {PackageOf("maps", 3, 5)}, "taking the delta from version 3."},
      {"store before the full package",
       1,
       {1, 3},
       1,
       {PackageOf("maps", 0, 3), PackageOf("maps", 3, 5)},
       "taking the full package."},
  };
  uint16_t version_file = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "store");
    memory_.SetFault(nullptr);
    Announce(BuildVersionFile({}, {group_at(c.installed, c.installed, {})}, {}), ++version_file);
    {
      auto store = Open();
      ASSERT_TRUE(store->RunFullUpdate());
      ASSERT_EQ(store->get()->package_manager()->GetVersion(Id("maps")), c.installed);
    }
    Announce(BuildVersionFile({}, {group_at(5, 3, c.deltas)}, {}), ++version_file);
    const std::string damaged = PackageOf("maps", c.damaged, 5);
    memory_.SetFault([&](const std::string& name, uint32_t, std::string& bytes) {
      if (name == damaged && bytes.size() > 200) bytes[bytes.size() - 10] ^= 0x55;
      return true;
    });
    std::map<std::string, int> before;
    for (const std::string& name : c.taken) before[name] = memory_.Requests(name);
    const int damaged_before = memory_.Requests(damaged);
    StoreOptions options;
    options.retry_budget = 6;
    auto store = Open(options);
    ASSERT_TRUE(store->RunFullUpdate());
    for (const auto& [path, versions] : history) EXPECT_EQ(store->Read(path), versions.rbegin()->second) << path;
    EXPECT_TRUE(store->get()->IsResourceGroupReady(SharedString("maps")));
    EXPECT_FALSE(store->get()->HasUpdateFailures());
    EXPECT_EQ(store->get()->package_manager()->GetVersion(Id("maps")), 5);
    EXPECT_EQ(memory_.Requests(damaged) - damaged_before, 2);
    for (const std::string& name : c.taken) EXPECT_EQ(memory_.Requests(name) - before[name], 1) << name;
    EXPECT_TRUE(store->log.Contains("Delta package of " + Hex(Id("maps")) + ".pak failed its checks, " + c.log));
  }
}

TEST_F(EngineTest, FileThatKeepsFailingIsTriedOncePlusItsRetriesThenFailsCleanly) {
  struct Case {
    const char* name;
    bool corrupt;  // else the transfer fails
  };
  for (const Case c : {Case{"corrupted package", true}, Case{"failing transfer", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "store");
    memory_.SetFault(nullptr);
    Release r = ReleaseOne();
    Announce(r.version_file, 1);
    const std::string bad = PackageOf("readme.txt", 0, 1);
    memory_.SetFault([&](const std::string& name, uint32_t offset, std::string& bytes) {
      if (name != bad) return true;
      if (!c.corrupt) return false;
      bytes[bytes.size() - 1] ^= 1;
      return true;
    });
    const int before = memory_.Requests(bad);
    StoreOptions options;
    options.retry_budget = 3;
    auto store = Open(options);
    EXPECT_FALSE(store->RunFullUpdate());
    EXPECT_EQ(memory_.Requests(bad) - before, 4);
    EXPECT_TRUE(store->log.Contains("Update file " + Hex(Id("readme.txt")) + ".pak failed."));
    EXPECT_TRUE(store->get()->IsFileUpdateFailed(SharedString("readme.txt")));
    EXPECT_TRUE(store->get()->IsFileUpdateFailed(SharedString("copy.txt")));
    EXPECT_TRUE(store->get()->HasUpdateFailures());
    // Nothing damaged was stored; the other files are all there.
    EXPECT_EQ(store->get()->package_manager()->GetVersion(Id("readme.txt")), 0);
    EXPECT_EQ(store->Read("data/big.bin"), r.files["data/big.bin"]);
    // Forgetting the failures lets the full update try again.
    memory_.SetFault(nullptr);
    store->get()->FreeUpdateLists();
    EXPECT_TRUE(WaitFor([&] { return store->get()->IsUpdateDone(); }, 20000));
    EXPECT_EQ(store->Read("readme.txt"), r.files["readme.txt"]);
  }
}

// One attempt at the version file uses up its downloads; the next attempt
// succeeds. The failed attempt leaves no failure behind: the update is done
// and reports none.
TEST_F(EngineTest, VersionFileAttemptThatFailsThenSucceedsLeavesNoFailure) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  const std::string version_package = PackageOf("version.pcfg", 0, 1);
  std::atomic<int> refused{0};
  memory_.SetFault([&](const std::string& name, uint32_t, std::string&) {
    if (name != version_package) return true;
    return ++refused > 4;  // the first attempt: one try and its three retries
  });
  StoreOptions options;
  options.retry_budget = 3;
  auto store = Open(options);
  ASSERT_TRUE(store->RunFullUpdate());
  EXPECT_TRUE(store->log.Contains("Start update version file 1 / 100."));
  EXPECT_GE(memory_.Requests(version_package), 5);
  EXPECT_TRUE(store->get()->IsUpdateDone());
  EXPECT_FALSE(store->get()->HasUpdateFailures());
  EXPECT_FALSE(store->get()->IsFileUpdateFailed(SharedString("version.pcfg")));
  EXPECT_TRUE(store->engine()->FailedFiles().empty());
  ExpectServes(*store, r);
}

TEST_F(EngineTest, GroupWhoseDeltaAndFullPackageBothFailIsFailed) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  memory_.SetFault([&](const std::string& name, uint32_t, std::string& bytes) {
    if (name == PackageOf("maps", 0, 1)) bytes[bytes.size() - 1] ^= 1;
    return true;
  });
  auto store = Open();
  EXPECT_FALSE(store->RunFullUpdate());
  EXPECT_TRUE(store->get()->IsResourceGroupFailed(SharedString("maps")));
  EXPECT_FALSE(store->get()->IsResourceGroupReady(SharedString("maps")));
  EXPECT_EQ(store->Read("readme.txt"), r.files["readme.txt"]);
  // The members of the failed package were checked before anything was
  // stored: entries before the damaged one arrived whole and may be there,
  // the damaged one is not.
  EXPECT_NE(store->Read("maps/m3.map"), "<short>");
}

TEST_F(EngineTest, DeadBaseUrlCostsItsScoreAndTheOtherServesEverything) {
  base_urls_ = {"http://dead.invalid/", "http://127.0.0.1:1/files/"};
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectServes(*store, r);
  size_t dead = 0;
  for (const std::string& request : memory_.RequestLog())
    if (request.find("dead") != std::string::npos) ++dead;
  EXPECT_GE(dead, 1u);
  EXPECT_LT(dead, memory_.RequestLog().size() / 2);
}

TEST_F(EngineTest, ThreeUpdateServersOneDeadOneAnsweringGarbage) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  FakeUpdateServer garbage([](const std::string&) { return std::string(64, '\x06'); });
  const uint16_t dead = testutil::FreePort();
  StoreOptions options;
  options.server_ports = {dead, garbage.port(), update_server_->port()};
  auto store = Open(options);
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectServes(*store, r);
  EXPECT_GE(garbage.queries(), 1);
}

// ---- version files the engine refuses or reads with care ----

TEST_F(EngineTest, VersionFilesThatCannotBeUsedStopTheEngine) {
  const std::string good = ReleaseOne().version_file;
  VersionGroup unreachable;
  unreachable.id = Id("maps");
  unreachable.latest = 5;
  unreachable.base = 3;
  unreachable.base_index_size = 68;
  unreachable.base_size = 100;
  unreachable.deltas = {{4, 68, 100}};
  VersionGroup twice = unreachable;
  twice.base = 5;
  twice.deltas.clear();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() - 3)},
      {"group with base 3, latest 5 and only a delta from 4", BuildVersionFile({}, {unreachable}, {})},
      {"the same group twice", BuildVersionFile({}, {twice, twice}, {})},
      {"a count larger than the file", std::string("\xff\xff\xff\x7f", 4)},
      // Version 0 is "not held": the entry could never become current and
      // would be fetched on every step.
      {"a plain entry of version 0", BuildVersionFile({}, {}, {{Id("zero.txt"), 0, 100}})},
  };
  uint16_t version = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "store");
    Announce(c.bytes, ++version);
    auto store = Open();
    EXPECT_TRUE(store->WaitForState(FileSystem::kStateFailed));
    EXPECT_EQ(store->engine()->stage(), FileSystem::kUpdateStageStopped);
    EXPECT_TRUE(store->log.Contains("Begin load version file."));
    EXPECT_FALSE(store->log.Contains("Load version file success."));
  }
}

TEST_F(EngineTest, EntryListedTwiceKeepsItsFirstListing) {
  const VersionEntry first = PutPlain("a.txt", 2, "second version");
  PutPlain("a.txt", 1, "first version");
  const VersionEntry second = {Id("a.txt"), 1, first.size - 1};
  Announce(BuildVersionFile({}, {}, {first, second}), 1);
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  uint16_t packaged = 0, wanted = 0;
  ASSERT_TRUE(store->get()->GetFileVersions(SharedString("a.txt"), &packaged, &wanted));
  EXPECT_EQ(wanted, 2);
  EXPECT_EQ(store->Read("a.txt"), "second version");
}

TEST_F(EngineTest, VersionFileAlreadyHeldLoadsAtOnce) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  auto store = Open();
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  EXPECT_TRUE(store->log.Contains("Version file is ready."));
  EXPECT_FALSE(store->log.Contains("Update version file success."));
  EXPECT_EQ(memory_.Requests(PackageOf("version.pcfg", 0, 1)), 1);
  EXPECT_TRUE(store->get()->IsFileUpToDate(SharedString("data/big.bin")));
}

// A run killed after storing the new version file and before storing its
// deletion records: the next run finds the version file current, and still
// records the deletions (without a full update).
TEST_F(EngineTest, DeletionsAKilledRunLeftBehindAreRecordedByTheNextRun) {
  Release one = ReleaseOne();
  Announce(one.version_file, 1);
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  const VersionEntry readme = PutPlain("readme.txt", 2, "read me second");
  const std::vector<VersionEntry> plain = {
      one.entries["data/big.bin"], {Id("game.dll"), 2, 0, true}, {Id("packed.txt"), 2, 0, true}};
  const std::string two =
      BuildVersionFile({{readme, {{Id("copy.txt"), 2, readme.size}}}}, {MapsGroup(1, one, {})}, plain);
  Announce(two, 2);
  {
    // What the killed run left: the new version file, no deletion record.
    // No update server answers, so this run's engine never gets further.
    StoreOptions options;
    options.server_ports = {testutil::FreePort()};
    auto store = Open(options);
    FileSystem::PackageManager* packages = store->get()->package_manager();
    ASSERT_TRUE(WaitFor([&] { return packages->stage() == FileSystem::kStageReady; }, 20000));
    FileSystem::PackageEntry record;
    record.file_id = Id("version.pcfg");
    record.version = 2;
    record.stored_size = record.uncompressed_size = record.allocated_size = static_cast<uint32_t>(two.size());
    record.content_check = FileSystem::Crc32(two.data(), two.size());
    record.entry_check = record.ComputeCheck();
    ASSERT_TRUE(packages->WriteRecord(record, reinterpret_cast<const unsigned char*>(two.data())));
    ASSERT_EQ(packages->GetVersion(Id("version.pcfg")), 2);
    ASSERT_EQ(packages->GetVersion(Id("packed.txt")), 1);
  }
  auto store = Open();
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  EXPECT_TRUE(store->log.Contains("Version file is ready."));
  EXPECT_EQ(memory_.Requests(PackageOf("version.pcfg", 0, 2)), 0);
  for (const char* path : {"packed.txt", "game.dll"}) {
    SCOPED_TRACE(path);
    uint16_t packaged = 0, wanted = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          return store->get()->GetFileVersions(SharedString(path), &packaged, &wanted) && packaged == 2 && wanted == 2;
        },
        10000));
    EXPECT_EQ(store->Read(path), "<absent>");
    EXPECT_FALSE(store->get()->IsFileValid(SharedString(path)));
  }
  // What the release keeps is untouched.
  EXPECT_EQ(store->Read("data/big.bin"), one.files["data/big.bin"]);
  EXPECT_EQ(store->Read("maps/m2.map"), one.files["maps/m2.map"]);
}

// ---- groups of the launcher ----

TEST_F(EngineTest, UpdateGroupsQueueRequestsAndTellTheListener) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  auto store = Open();
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::FileSystem* fs = store->get();
  const SharedString def("default");
  EXPECT_FALSE(fs->AddGroupToGroup(SharedString("maps"), SharedString("nosuchgroup")));
  EXPECT_TRUE(store->listener.Heard("group failed maps"));
  EXPECT_TRUE(fs->AddFileToGroup(SharedString("not/in/release.txt"), def));
  EXPECT_TRUE(store->listener.Heard("file failed not/in/release.txt"));
  EXPECT_TRUE(fs->AddFileToGroup(SharedString("readme.txt"), def));
  EXPECT_FALSE(fs->AddFileToGroup(SharedString("readme.txt"), def));
  EXPECT_TRUE(fs->AddGroupToGroup(SharedString("maps"), def));
  EXPECT_TRUE(WaitFor([&] { return fs->GetRemainingFileCount() == 0; }, 20000));
  EXPECT_EQ(store->Read("readme.txt"), r.files["readme.txt"]);
  EXPECT_TRUE(store->listener.Heard("current readme.txt"));
  EXPECT_TRUE(store->listener.Heard("group ready maps"));
  // A ready group is answered at once and queued nowhere.
  EXPECT_TRUE(fs->AddGroupToGroup(SharedString("maps"), def));
  EXPECT_EQ(fs->GetRemainingFileCount(), 0u);
  // Only what was asked for came down.
  EXPECT_EQ(memory_.Requests(PackageOf("data/big.bin", 0, 1)), 0);
  FileSystem::ProgressRecord stats;
  ASSERT_TRUE(fs->GetDownloadStatistics(&stats));
  EXPECT_EQ(stats.done, stats.total);
  fs->SetRecompressThreadCount(0);
  EXPECT_EQ(fs->GetRecompressThreadCount(), 1u);
  fs->SetRecompressThreadCount(3);
  EXPECT_EQ(fs->GetRecompressThreadCount(), 3u);
}

TEST_F(EngineTest, ProgressCounterRestartsFromWhatRemains) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  StoreOptions options;
  options.download_system = &memory_;
  memory_.piece = 512;  // slow enough to look at
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::FileSystem* fs = store->get();
  fs->RequestFullUpdate();
  FileSystem::ProgressRecord first;
  ASSERT_TRUE(fs->GetDownloadStatistics(&first));
  EXPECT_GT(first.total, 300000u);
  ASSERT_TRUE(WaitFor([&] { return fs->IsFileUpToDate(SharedString("data/big.bin")); }, 30000));
  fs->ResetProgressCounter();
  FileSystem::ProgressRecord after;
  ASSERT_TRUE(fs->GetDownloadStatistics(&after));
  EXPECT_LT(after.total, first.total);
  EXPECT_EQ(after.done, 0u);
  EXPECT_TRUE(WaitFor([&] { return fs->IsUpdateDone(); }, 30000));
}

// ---- bandwidth ----

TEST_F(EngineTest, ACapHoldsEveryDownloaderOfTheEngineToItsRate) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  StoreOptions options;
  options.max_bytes_per_second = 256 << 10;
  const auto start = std::chrono::steady_clock::now();
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  ASSERT_TRUE(store->RunFullUpdate());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t received = store->engine()->bytes_received();
  EXPECT_GT(received, 400000u);
  // Never more than the rate allows, beyond the quarter of a second's worth
  // the bucket starts with and a piece per downloader.
  EXPECT_LE(received, seconds * (256 << 10) + (64 << 10) + 5 * 4096);
  ExpectServes(*store, r);
}

TEST_F(EngineTest, WhileTheGameRunsBackgroundWorkKeepsToOneDownloadAndWhatTheGameWaitsForIsNotHeldBack) {
  Release r = ReleaseOne();
  Announce(r.version_file, 1);
  StoreOptions options;
  options.playing_bytes_per_second = 1;  // background work all but stops
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::FileSystem* fs = store->get();
  fs->SetGameRunning(true);
  fs->RequestFullUpdate();
  const std::string maps = PackageOf("maps", 0, 1);
  const std::string version_file = PackageOf("version.pcfg", 0, 1);
  auto background_requests = [&] {
    int count = 0;
    for (const std::string& line : memory_.RequestLog())
      if (line.find(version_file) == std::string::npos) ++count;
    return count;
  };
  // The full update's first download (the group) trickles, and nothing else
  // of it starts meanwhile.
  ASSERT_TRUE(WaitFor([&] { return memory_.Requests(maps) == 1; }, 20000));
  os::SleepMilliseconds(300);
  EXPECT_EQ(background_requests(), 1);

  // The game reads a file nobody fetched yet: it arrives whole, its blocks
  // on every downloader the background download leaves.
  {
    FileSystem::Held<FileSystem::IReadFile> file(
        fs->OpenReadFile(SharedString("data/big.bin"), FileSystem::kReadPackageThenLoose, true, false));
    ASSERT_TRUE(file);
    ASSERT_TRUE(WaitFor([&] { return file->IsComplete() || file->IsFailed(); }, 20000));
    ASSERT_TRUE(file->IsReady());
    std::string content(file->GetSize(), '\0');
    EXPECT_EQ(file->Read(&content[0], static_cast<uint32_t>(content.size())), content.size());
    EXPECT_EQ(content, r.files["data/big.bin"]);
  }
  EXPECT_GE(memory_.Requests(PackageOf("data/big.bin", 0, 1)), 1);
  EXPECT_FALSE(fs->IsResourceGroupReady(SharedString("maps")));

  // The game asks for the group the full update began: the download goes
  // on at full speed, not fetched again.
  EXPECT_TRUE(fs->AddGroupToGroup(SharedString("maps"), SharedString("default")));
  EXPECT_TRUE(WaitFor([&] { return fs->IsResourceGroupReady(SharedString("maps")); }, 20000));
  EXPECT_EQ(memory_.Requests(maps), 1);

  // The game ends: the rest follows.
  fs->SetGameRunning(false);
  EXPECT_TRUE(store->RunFullUpdate());
  ExpectServes(*store, r);
}

TEST_F(EngineTest, WhileTheGameRunsABackgroundDownloadTakesOneRangeAtATime) {
  const std::string big = Content(300000, 21);  // five blocks of the 64 KiB unit
  const VersionEntry entry = PutPlain("data/big.bin", 1, big);
  Announce(BuildVersionFile({}, {}, {entry}), 1);
  StoreOptions options;
  options.playing_bytes_per_second = 1;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  store->get()->SetGameRunning(true);
  store->get()->RequestFullUpdate();
  const std::string package = PackageOf("data/big.bin", 0, 1);
  auto ranges = [&] {
    int count = 0;
    for (const std::string& line : memory_.RequestLog())
      if (line.find(package) != std::string::npos) ++count;
    return count;
  };
  ASSERT_TRUE(WaitFor([&] { return ranges() == 1; }, 20000));
  os::SleepMilliseconds(300);
  EXPECT_EQ(ranges(), 1);
  store->get()->SetGameRunning(false);
  ASSERT_TRUE(store->RunFullUpdate());
  EXPECT_EQ(ranges(), 5);
  EXPECT_EQ(store->Read("data/big.bin"), big);
}

// ---- idle update tasks ----

// The list file of an idle task naming `first` and then `second`.
std::string IdleList(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  IdleTaskFile::Lists lists;
  for (const std::string& name : first) lists.first.push_back(Id(name));
  for (const std::string& name : second) lists.second.push_back(Id(name));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(IdleTaskFile::Write(lists, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Where each package was first asked for in the request log; -1 when never.
std::map<std::string, int> FirstRequests(const std::vector<std::string>& log) {
  std::map<std::string, int> first;
  for (size_t i = 0; i < log.size(); ++i) {
    const size_t slash = log[i].rfind('/');
    const std::string name = log[i].substr(slash + 1, log[i].find(' ', slash) - slash - 1);
    first.emplace(name, static_cast<int>(i));
  }
  return first;
}

TEST_F(EngineTest, IdleTaskWaitsForItsSwitchThenFetchesItsListInOrderBehindForegroundWork) {
  Release r = ReleaseOne();
  std::vector<VersionEntry> plain = {r.entries["data/big.bin"], r.entries["game.dll"], r.entries["packed.txt"]};
  std::vector<std::string> foreground;
  for (int i = 0; i < 4; ++i) {
    foreground.push_back(Numbered("fg/f", i, ".bin"));
    r.files[foreground.back()] = Content(40000, 50 + i);
    plain.push_back(PutPlain(foreground.back(), 1, r.files[foreground.back()]));
  }
  plain.push_back(PutPlain("tasks/one.idleupdate.pcfg", 1, IdleList({"packed.txt", "maps"}, {"data/big.bin"})));
  // A list naming only what the first task leaves current.
  plain.push_back(PutPlain("tasks/two.idleupdate.pcfg", 1, IdleList({"maps/m2.map"}, {"packed.txt"})));
  const VersionGroup maps = MapsGroup(1, r, {});
  Announce(BuildVersionFile({}, {maps}, plain), 1);

  StoreOptions options;
  options.update_thread_count = 1;  // one download at a time: the order shows in the request log
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::FileSystem* fs = store->get();
  const SharedString one("tasks/one");
  EXPECT_TRUE(fs->IsIdleUpdateQueueEmpty());
  ASSERT_TRUE(fs->AddIdleUpdateTask(one));
  EXPECT_FALSE(fs->IsIdleUpdateQueueEmpty());

  // With the switch off the task stays unloaded and fetches nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(memory_.Requests(PackageOf("tasks/one.idleupdate.pcfg", 0, 1)), 0);
  FileSystem::ProgressRecord progress;
  ASSERT_TRUE(fs->GetTaskProgress(one, &progress));
  EXPECT_EQ(progress.total, 0u);
  EXPECT_EQ(progress.complete, 0);

  for (const std::string& path : foreground)
    ASSERT_TRUE(fs->AddFileToGroup(SharedString(path), SharedString("default")));
  fs->SetIdleUpdate(true);
  EXPECT_TRUE(fs->GetIdleUpdate());
  std::vector<FileSystem::ProgressRecord> samples;
  ASSERT_TRUE(WaitFor(
      [&] {
        FileSystem::ProgressRecord sample;
        EXPECT_TRUE(fs->GetTaskProgress(one, &sample));
        samples.push_back(sample);
        return sample.complete != 0;
      },
      30000));

  // Foreground first, then the list, then its items in list order.
  const auto first = FirstRequests(memory_.RequestLog());
  const std::vector<std::string> idle_order = {PackageOf("tasks/one.idleupdate.pcfg", 0, 1),
                                               PackageOf("packed.txt", 0, 1), PackageOf("maps", 0, 1),
                                               PackageOf("data/big.bin", 0, 1)};
  for (const std::string& name : idle_order) ASSERT_EQ(first.count(name), 1u) << name;
  for (const std::string& path : foreground)
    EXPECT_LT(first.at(PackageOf(path, 0, 1)), first.at(idle_order[0])) << path;
  for (size_t i = 1; i < idle_order.size(); ++i) EXPECT_LT(first.at(idle_order[i - 1]), first.at(idle_order[i]));
  EXPECT_EQ(first.count(PackageOf("game.dll", 0, 1)), 0u);  // not listed, not fetched

  // The counters only grow, from nothing to every byte of the list.
  uint64_t listed = r.entries["packed.txt"].size + r.entries["data/big.bin"].size;
  for (const VersionEntry& member : maps.members) listed += member.size;
  EXPECT_EQ(samples.front().complete, 0);
  EXPECT_LT(samples.front().done, listed);
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_GE(samples[i].done, samples[i - 1].done);
  EXPECT_EQ(samples.back().total, listed);
  EXPECT_EQ(samples.back().done, listed);
  EXPECT_EQ(samples.back().failed, 0);
  for (const std::string path : {"packed.txt", "maps/m1.map", "maps/m3.map", "data/big.bin"})
    EXPECT_EQ(store->Read(path), r.files[path]) << path;
  EXPECT_TRUE(store->log.Contains("Load idle update task config file " + Hex(Id("tasks/one.idleupdate.pcfg")) +
                                  ".pak success."));
  FileSystem::ProgressRecord state;
  ASSERT_TRUE(fs->GetTaskState(one, &state));
  EXPECT_EQ(state.complete, 1);
  EXPECT_EQ(state.done, state.total);

  // A list whose items are all current loads finished, done = total, and
  // fetches nothing but itself.
  const SharedString two("tasks/two");
  const size_t requests = memory_.RequestLog().size();
  ASSERT_TRUE(fs->AddIdleUpdateTask(two));
  ASSERT_TRUE(WaitFor([&] { return fs->GetTaskProgress(two, &progress) && progress.complete != 0; }, 20000));
  EXPECT_EQ(progress.total, maps.members[1].size + r.entries["packed.txt"].size);
  EXPECT_EQ(progress.done, progress.total);
  EXPECT_EQ(memory_.RequestLog().size(), requests + 1);
  FileSystem::ProgressRecord all;
  ASSERT_TRUE(fs->GetTotalTaskProgress(&all));
  EXPECT_EQ(all.total, listed + progress.total);
  EXPECT_EQ(all.done, all.total);
  EXPECT_EQ(all.complete, 1);

  // Cleared: no task is known any more, and the same path may come again.
  fs->ClearIdleUpdateTasks();
  EXPECT_TRUE(fs->IsIdleUpdateQueueEmpty());
  FileSystem::ProgressRecord gone;
  gone.total = 5;
  EXPECT_FALSE(fs->GetTaskProgress(one, &gone));
  EXPECT_EQ(gone.total, 0u);
  EXPECT_FALSE(fs->GetTaskState(SharedString("tasks/never"), &gone));
  ASSERT_TRUE(fs->AddIdleUpdateTask(one));
  ASSERT_TRUE(fs->AddIdleUpdateTask(one));
  ASSERT_TRUE(fs->AddIdleUpdateTask(two));
  ASSERT_TRUE(fs->GetGroupStatistics(&all));
  fs->ClearIdleUpdateTasks();
  EXPECT_TRUE(fs->IsIdleUpdateQueueEmpty());
}

// The cursor stays on the first item still on its way while the walk goes on
// to start the items behind it.
TEST_F(EngineTest, IdleCursorWaitsOnAFileStillDownloadingWhileLaterItemsStart) {
  std::map<std::string, std::string> files = {
      {"a.txt", "already here"}, {"b.bin", Content(3 << 20, 7)}, {"c.txt", "fetched meanwhile"}};
  std::map<std::string, VersionEntry> entries;
  std::vector<VersionEntry> plain;
  for (const auto& [path, content] : files) plain.push_back(entries[path] = PutPlain(path, 1, content));
  plain.push_back(PutPlain("tasks/abc.idleupdate.pcfg", 1, IdleList({"a.txt", "b.bin", "c.txt"}, {})));
  Announce(BuildVersionFile({}, {}, plain), 1);
  StoreOptions options;
  options.idle_update = true;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::FileSystem* fs = store->get();
  const SharedString def("default");
  ASSERT_TRUE(fs->AddFileToGroup(SharedString("a.txt"), def));
  ASSERT_TRUE(WaitFor([&] { return fs->IsFileUpToDate(SharedString("a.txt")); }, 20000));
  memory_.held = Id("b.bin");  // b.bin crawls until released
  ASSERT_TRUE(fs->AddFileToGroup(SharedString("b.bin"), def));
  const SharedString task("tasks/abc");
  ASSERT_TRUE(fs->AddIdleUpdateTask(task));

  ASSERT_TRUE(WaitFor([&] { return fs->IsFileUpToDate(SharedString("c.txt")); }, 20000));
  FileSystem::ProgressRecord progress;
  ASSERT_TRUE(fs->GetTaskProgress(task, &progress));
  ASSERT_FALSE(fs->IsFileUpToDate(SharedString("b.bin")));
  EXPECT_EQ(progress.total, uint64_t(entries["a.txt"].size) + entries["b.bin"].size + entries["c.txt"].size);
  EXPECT_EQ(progress.done, entries["a.txt"].size);
  EXPECT_EQ(progress.complete, 0);
  memory_.held = 0;
  ASSERT_TRUE(WaitFor([&] { return fs->GetTaskProgress(task, &progress) && progress.complete; }, 30000));
  EXPECT_EQ(progress.done, progress.total);
  EXPECT_EQ(memory_.Requests(PackageOf("c.txt", 0, 1)), 1);
}

TEST_F(EngineTest, IdleTaskWhoseListCannotBeUsedFinishesAsFailedAndTheStoreGoesOn) {
  Release r = ReleaseOne();
  std::vector<VersionEntry> plain = {r.entries["data/big.bin"], r.entries["game.dll"], r.entries["packed.txt"]};
  std::string short_list = IdleList({"data/big.bin"}, {});
  short_list[0] = 3;  // three ids announced, one there
  plain.push_back(PutPlain("tasks/short.idleupdate.pcfg", 1, short_list));
  plain.push_back(PutPlain("tasks/corrupt.idleupdate.pcfg", 1, IdleList({"packed.txt"}, {})));
  plain.push_back({Id("tasks/deleted.idleupdate.pcfg"), 2, 0, true});
  const VersionGroup maps = MapsGroup(1, r, {});
  Announce(BuildVersionFile({}, {maps}, plain), 1);
  const std::string corrupt = PackageOf("tasks/corrupt.idleupdate.pcfg", 0, 1);
  memory_.SetFault([&](const std::string& name, uint32_t, std::string& bytes) {
    if (name == corrupt) bytes[bytes.size() - 1] ^= 1;
    return true;
  });

  StoreOptions options;
  options.idle_update = true;
  options.retry_budget = 2;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::FileSystem* fs = store->get();
  const char* const tasks[] = {"tasks/absent", "tasks/short", "tasks/corrupt", "tasks/deleted"};
  for (const char* task : tasks) ASSERT_TRUE(fs->AddIdleUpdateTask(SharedString(task)));
  for (const char* task : tasks) {
    SCOPED_TRACE(task);
    FileSystem::ProgressRecord progress;
    ASSERT_TRUE(
        WaitFor([&] { return fs->GetTaskProgress(SharedString(task), &progress) && progress.complete; }, 20000));
    EXPECT_EQ(progress.failed, 1);
    EXPECT_EQ(progress.total, 0u);
  }
  EXPECT_EQ(memory_.Requests(corrupt), 3);  // once and its two retries
  // Nothing the damaged lists name was fetched; the store works as before.
  EXPECT_EQ(memory_.Requests(PackageOf("data/big.bin", 0, 1)), 0);
  EXPECT_EQ(memory_.Requests(PackageOf("packed.txt", 0, 1)), 0);
  EXPECT_EQ(fs->GetState(), FileSystem::kStateReady);
  ASSERT_TRUE(fs->AddFileToGroup(SharedString("game.dll"), SharedString("default")));
  EXPECT_TRUE(WaitFor([&] { return fs->IsFileUpToDate(SharedString("game.dll")); }, 20000));
  FileSystem::ProgressRecord all;
  ASSERT_TRUE(fs->GetTotalTaskProgress(&all));
  EXPECT_EQ(all.complete, 1);
  EXPECT_EQ(all.failed, 1);
}

}  // namespace
