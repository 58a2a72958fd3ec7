// The update engine against the real parts: releases made by the publisher,
// nginx serving the publish directory and the reference update server
// announcing it, all on 127.0.0.1. Under Wine a ctest fixture starts the two
// servers (LOADER_TEST_SERVERS_DIR) and only the first cases run.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "loopback.h"
#include "os/child_process.h"
#include "os/disk_space.h"
#include "store/local_nginx.h"
#include "store/texture_file_converter.h"
#include "store/texture_format.h"
#include "store/texture_test_util.h"
#include "update/download_package.h"
#include "update/engine_test_util.h"
#include "update/faulty_relay.h"
#include "update/package_manifest.h"
#include "update/publisher.h"
#include "update/release_policy.h"

using namespace enginetest;
using FileSystem::SharedString;
namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest =
    "product frhlw\n"
    "loose bin/*\n"
    "group maps maps\n"
    "group sounds sounds\n"
    "codec * lzo\n"
    "codec snd none\n"
    "codec txt snappy\n"
    "scramble data/secret*\n";

std::string Bytes(size_t n, uint32_t seed, bool compressible) {
  return compressible ? storetest::CompressibleBytes(n, seed) : storetest::RandomBytes(n, seed);
}

// Several hundred files, a few MB: loose programs, plain and scrambled
// files, one file of several download units, and two resource groups.
void WriteRelease(const fs::path& root, uint32_t seed, int plain_files = 300) {
  std::mt19937 rng(seed);
  auto put = [&](const std::string& path, const std::string& bytes) {
    fs::create_directories((root / path).parent_path());
    testutil::WriteFile(root / path, bytes);
  };
  for (int i = 0; i < 3; ++i) put(Numbered("bin/tool", i, ".dll"), Bytes(60000 + i, seed + i, false));
  for (int i = 0; i < plain_files; ++i) {
    const size_t size = rng() % 12000;
    put(Numbered("data/d", i / 50, "/f") + std::to_string(i) + (i % 3 ? ".txt" : ".bin"),
        Bytes(size, seed * 1000 + i, i % 2 == 0));
  }
  put("data/secret.cfg", "the operator's secret settings");
  put("data/empty.txt", "");
  put("data/large.bin", Bytes(1500000, seed + 77, false));
  for (int i = 0; i < 20; ++i) put(Numbered("maps/m", i, ".map"), Bytes(10000 + rng() % 60000, seed + 100 + i, true));
  for (int i = 0; i < 12; ++i)
    put(Numbered("sounds/s", i, ".snd"), Bytes(20000 + rng() % 120000, seed + 200 + i, false));
}

std::map<std::string, std::string> FilesOf(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), root).generic_string()] = testutil::ReadFile(entry.path());
  }
  return files;
}

// The reference update server: started here natively, by the ctest fixture
// under Wine (its port in update.port of the fixture's directory).
class ReferenceUpdateServer {
 public:
  ReferenceUpdateServer(const fs::path& dir, const fs::path& publish, const std::vector<std::string>& base_urls) {
    if (const char* state = std::getenv("LOADER_TEST_SERVERS_DIR")) {
      std::ifstream in(fs::path(state) / "update.port");
      int port = 0;
      in >> port;
      port_ = static_cast<uint16_t>(port);
      return;
    }
#ifdef UPDATE_SERVER_PATH
    const uint16_t port = testutil::FreePort();
    std::string catalog = Numbered("listen 127.0.0.1 ", port, "\nproduct frhlw ") + publish.string() + "\n";
    for (const std::string& url : base_urls) catalog += "baseurl frhlw " + url + " preferred\n";
    testutil::WriteFile(dir / "catalog", catalog);
    if (os::StartChildProcess({UPDATE_SERVER_PATH, (dir / "catalog").string()}, &child_) &&
        testutil::WaitForPort(port)) {
      port_ = port;
    }
#endif
  }
  ~ReferenceUpdateServer() {
    if (child_.handle != 0) os::KillChildProcess(&child_);
  }
  uint16_t port() const { return port_; }

 private:
  os::ChildProcess child_;
  uint16_t port_ = 0;
};

// Under Wine the servers come from a fixture with one fixed base URL, and
// every case is slow: only the first cases and the signed-release ones run
// there.
bool UnderFixture() { return std::getenv("LOADER_TEST_SERVERS_DIR") != nullptr; }
#define NATIVE_ONLY() \
  if (UnderFixture()) GTEST_SKIP() << "runs natively only"

class EngineChain : public testing::Test {
 protected:
  void SetUp() override {
    os::NetStartup();
    ASSERT_TRUE(nginx_.ok());
    publish_ = nginx_.root() / "publish";
    fs::remove_all(publish_);
  }

  // Publishes the release directory as it stands.
  void Publish(const std::string& manifest_text = kManifest) {
    Publish::Manifest manifest;
    std::string error;
    ASSERT_TRUE(Publish::ParseManifest(manifest_text, manifest, error)) << error;
    Publish::Report report;
    ASSERT_TRUE(Publish::PublishRelease(manifest, release_, publish_, report, error)) << error;
    published_version_ = report.version_file_version;
  }
  // Signs the version published last.
  void Sign(const Signing::PrivateKey& key) {
    std::string error;
    ASSERT_TRUE(Publish::SignRelease(publish_, "frhlw", published_version_, key, error)) << error;
  }
  std::string BaseUrl(uint16_t port) const { return Numbered("http://127.0.0.1:", port, "/publish/"); }
  void StartUpdateServer(const std::vector<std::string>& base_urls) {
    update_server_ = std::make_unique<ReferenceUpdateServer>(dir_.path(), publish_, base_urls);
    ASSERT_NE(update_server_->port(), 0);
  }
  std::unique_ptr<TestStore> Open(StoreOptions options = {}) {
    if (options.server_ports.empty()) options.server_ports = {update_server_->port()};
    options.download_unit = 256 * 1024;
    auto store = std::make_unique<TestStore>(store_dir_, options);
    EXPECT_TRUE(store->ok());
    return store;
  }
  // Every file of the release, byte for byte, through the store; loose
  // files also on disk.
  void ExpectRelease(TestStore& store) {
    const auto files = FilesOf(release_);
    ASSERT_GT(files.size(), 30u);
    int wrong = 0;
    for (const auto& [path, content] : files) {
      if (store.Read(path) != content && ++wrong < 5) {
        ADD_FAILURE() << path;
      }
      if (path.rfind("bin/", 0) == 0) {
        EXPECT_EQ(testutil::ReadFile(store_dir_ / path), content) << path;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  uint64_t PublishedSize(const std::string& name) { return fs::file_size(publish_ / name); }

  testutil::TempDir dir_;
  httptest::LocalNginx nginx_;
  fs::path release_ = dir_.path() / "release";
  fs::path store_dir_ = dir_.path() / "store";
  fs::path publish_;
  std::unique_ptr<ReferenceUpdateServer> update_server_;
  unsigned published_version_ = 0;
};

TEST_F(EngineChain, EmptyStoreToReleaseOneThenToReleaseTwo) {
  WriteRelease(release_, 1);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
    EXPECT_TRUE(store->EndedWithStates({5, 6, 7}));
    for (const char* line : {"Query product information success \"frhlw\".", "Update version file success.",
                             "Load version file success.", "file system is ready."})
      EXPECT_TRUE(store->log.Contains(line)) << line;
    ExpectRelease(*store);
  }

  // Release 2: changed, added and deleted files, changed group members.
  testutil::WriteFile(release_ / "data/d0/f1.txt", "changed in two");
  testutil::WriteFile(release_ / "data/added.txt", "added in two");
  fs::remove(release_ / "data/d0/f2.txt");
  testutil::WriteFile(release_ / "maps/m3.map", storetest::CompressibleBytes(30000, 999));
  fs::remove(release_ / "maps/m4.map");
  testutil::WriteFile(release_ / "sounds/s1.snd", storetest::RandomBytes(50000, 998));
  Publish();
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
  EXPECT_EQ(store->Read("data/d0/f2.txt"), "<absent>");
  EXPECT_EQ(store->Read("maps/m4.map"), "<absent>");
  // The groups came as deltas: far fewer bytes than their full packages.
  const uint64_t fetched = store->engine()->bytes_received();
  const uint64_t full_groups =
      PublishedSize(PackageName(Id("maps"), 0, 2)) + PublishedSize(PackageName(Id("sounds"), 0, 2));
  std::printf("release 1 to 2 fetched %" PRIu64 " bytes; the two full group packages hold %" PRIu64 "\n", fetched,
              full_groups);
  EXPECT_LT(fetched, full_groups / 2);
}

TEST_F(EngineChain, StoreMissingOneGroupMemberFetchesThatMemberAlone) {
  NATIVE_ONLY();
  WriteRelease(release_, 2);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  // Damage one member's bytes in the store; the verify stage clears it.
  {
    auto store = Open();
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
    FileSystem::RegistryEntry entry;
    ASSERT_TRUE(store->get()->package_manager()->Lookup(Id("maps/m5.map"), &entry));
    const std::string path = entry.package->path().c_str();
    store->Close();
    std::fstream package(path, std::ios::in | std::ios::out | std::ios::binary);
    package.seekp(entry.entry.offset + 10);
    package.put('\x5a');
  }
  StoreOptions options;
  options.verify_stage = true;
  auto store = Open(options);
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
  // Only that member's own package crossed the network.
  const uint64_t member = PublishedSize(PackageName(Id("maps/m5.map"), 0, 1));
  EXPECT_EQ(store->engine()->bytes_received(), member);
}

TEST_F(EngineChain, ReadOnDemandOfAFileNotYetCurrent) {
  WriteRelease(release_, 3);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  auto store = Open();
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  for (const std::string path : {"data/large.bin", "data/d0/f0.bin", "data/secret.cfg"}) {
    FileSystem::Held<FileSystem::IReadFile> file(
        store->get()->OpenReadFile(SharedString(path), FileSystem::kReadPackageThenLoose, true, true));
    ASSERT_TRUE(file) << path;
    ASSERT_TRUE(WaitFor([&] { return file->IsReady() || file->IsFailed(); }, 30000)) << path;
    std::string content(file->GetSize(), '\0');
    file->Read(content.empty() ? nullptr : &content[0], static_cast<uint32_t>(content.size()));
    EXPECT_EQ(content, testutil::ReadFile(release_ / path)) << path;
  }
}

// ---- faults ----

TEST_F(EngineChain, RelayThatCutsStallsAndResetsConnections) {
  NATIVE_ONLY();
  WriteRelease(release_, 4);
  Publish();
  FaultyRelay relay(nginx_.port(), [](int connection) {
    RelayFault fault;
    switch (connection % 4) {
      case 0: fault.kind = RelayFault::kCut; break;
      case 1:
        fault.kind = RelayFault::kStall;
        fault.stall_ms = 4000;
        break;
      case 2: fault.kind = RelayFault::kReset; break;
      default: break;
    }
    fault.after = 3000 + (connection * 7919) % 200000;
    return fault;
  });
  StartUpdateServer({BaseUrl(relay.port())});
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate(240000));
  ExpectRelease(*store);
  EXPECT_GT(relay.faults(), 3);
}

// Every fifth pick of a base URL walks the preferred ones, the dead one
// included, and each visit there costs a download its connect retries: the
// release is kept small.
TEST_F(EngineChain, DeadBaseUrlBesideALiveOne) {
  NATIVE_ONLY();
  WriteRelease(release_, 5, 20);
  Publish();
  StartUpdateServer({BaseUrl(testutil::FreePort()), BaseUrl(nginx_.port())});
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate(240000));
  ExpectRelease(*store);
}

TEST_F(EngineChain, ThreeUpdateServersOneDeadOneAnsweringGarbage) {
  NATIVE_ONLY();
  WriteRelease(release_, 6);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  FakeUpdateServer garbage([](const std::string&) { return storetest::RandomBytes(300, 5); });
  StoreOptions options;
  options.server_ports = {testutil::FreePort(), garbage.port(), update_server_->port()};
  auto store = Open(options);
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
}

// Flips one byte inside the first entry's stored bytes of a published package.
void Damage(const fs::path& package) {
  std::fstream file(package, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(32 + 8);
  unsigned char offset[4];
  file.read(reinterpret_cast<char*>(offset), 4);
  file.seekp(FileSystem::GetLe32(offset) + 5);
  file.put('\x77');
}

TEST_F(EngineChain, CorruptedDeltaFallsBackToTheFullPackage) {
  NATIVE_ONLY();
  WriteRelease(release_, 7);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  testutil::WriteFile(release_ / "maps/m1.map", storetest::CompressibleBytes(40000, 4242));
  Publish();
  Damage(publish_ / PackageName(Id("maps"), 1, 2));
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
  EXPECT_TRUE(store->log.Contains("Delta package of " + PackageName(Id("maps"), 0, 0).substr(0, 16) +
                                  ".pak failed its checks, taking the full package."));
}

TEST_F(EngineChain, CorruptedFullPackageFailsAfterItsRetriesAndStoresNothingDamaged) {
  NATIVE_ONLY();
  WriteRelease(release_, 8);
  Publish();
  Damage(publish_ / PackageName(Id("data/large.bin"), 0, 1));
  StartUpdateServer({BaseUrl(nginx_.port())});
  auto store = Open();
  EXPECT_FALSE(store->RunFullUpdate());
  char line[64];
  std::snprintf(line, sizeof(line), "Update file %016" PRIx64 ".pak failed.", Id("data/large.bin"));
  EXPECT_TRUE(store->log.Contains(line));
  EXPECT_EQ(store->get()->package_manager()->GetVersion(Id("data/large.bin")), 0);
  EXPECT_EQ(store->Read("data/d1/f60.bin"), testutil::ReadFile(release_ / "data/d1/f60.bin"));
}

// ---- vpak sync killed again and again ----

#ifdef VPAK_PATH
TEST_F(EngineChain, SyncKilledAtRandomMomentsFinishesAndLeavesSoundPackages) {
  WriteRelease(release_, 9);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  const std::vector<std::string> sync = {VPAK_PATH,   "sync",
                                         "--server",  Numbered("127.0.0.1:", update_server_->port()),
                                         "--threads", "2",
                                         "--unit",    "65536",
                                         "--log",     (dir_.path() / "sync.log").string(),
                                         "frhlw",     store_dir_.string()};
  std::mt19937 rng(20261214);
  for (int round = 0; round < 50; ++round) {
    os::ChildProcess child;
    ASSERT_TRUE(os::StartChildProcess(sync, &child));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 1200));
    os::KillChildProcess(&child);
  }
  os::ChildProcess last;
  ASSERT_TRUE(os::StartChildProcess(sync, &last));
  EXPECT_EQ(os::WaitChildProcess(&last), 0);
  // Every package the killed runs left behind loads and checks out.
  int packages = 0;
  for (const auto& entry : fs::directory_iterator(store_dir_)) {
    if (entry.path().extension() != ".pak") continue;
    ++packages;
    os::ChildProcess verify;
    ASSERT_TRUE(os::StartChildProcess({VPAK_PATH, "verify", entry.path().string()}, &verify));
    EXPECT_EQ(os::WaitChildProcess(&verify), 0) << entry.path();
  }
  EXPECT_GE(packages, 1);
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
  EXPECT_EQ(store->engine()->bytes_received(), 0u);
}
#endif

#ifdef VPAK_PATH
// vpak sync killed during an update that deletes files, half of the rounds at
// random moments and half as soon as its log says the new version file is
// stored (the window before its deletion records are). The run after each
// kill, without a full update, records every deletion and leaves every other
// file as one of the two releases has it; a full update then brings release 2.
TEST_F(EngineChain, SyncKilledBetweenTheVersionFileAndItsDeletionsLosesNoDeletion) {
  NATIVE_ONLY();
  WriteRelease(release_, 10, 100);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  auto sync = [&](const fs::path& log) {
    return std::vector<std::string>{
        VPAK_PATH,   "sync",       "--server", Numbered("127.0.0.1:", update_server_->port()),
        "--threads", "2",          "--unit",   "65536",
        "--log",     log.string(), "frhlw",    store_dir_.string()};
  };
  {
    os::ChildProcess first;
    ASSERT_TRUE(os::StartChildProcess(sync(dir_.path() / "first.log"), &first));
    ASSERT_EQ(os::WaitChildProcess(&first), 0);
  }
  const fs::path snapshot = dir_.path() / "store-one";
  fs::copy(store_dir_, snapshot, fs::copy_options::recursive);

  // Release 2 deletes a loose file, plain and scrambled files and a group
  // member, changes two files and adds one.
  const std::vector<std::string> deleted = {"bin/tool1.dll", "data/d0/f3.bin", "data/d1/f61.txt", "data/secret.cfg",
                                            "maps/m2.map"};
  for (const std::string& path : deleted) ASSERT_TRUE(fs::remove(release_ / path)) << path;
  testutil::WriteFile(release_ / "data/d0/f1.txt", "changed in two");
  testutil::WriteFile(release_ / "maps/m3.map", storetest::CompressibleBytes(30000, 31));
  testutil::WriteFile(release_ / "data/added.txt", "added in two");
  Publish();
  ASSERT_EQ(published_version_, 2u);
  const auto two = FilesOf(release_);

  std::mt19937 rng(20261215);
  int in_window = 0;
  const int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(store_dir_);
    fs::copy(snapshot, store_dir_, fs::copy_options::recursive);
    const fs::path log = dir_.path() / Numbered("sync", round, ".log");
    // The rounds that aim at the window make every write wait (vpak sync's
    // tool-only hook), so the window stays open long enough to be hit on a
    // busy machine too.
    if (round % 2 == 0) {
      unsetenv("VPAK_SYNC_WRITE_DELAY_MS");
    } else {
      setenv("VPAK_SYNC_WRITE_DELAY_MS", "100", 1);
    }
    os::ChildProcess child;
    ASSERT_TRUE(os::StartChildProcess(sync(log), &child));
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    } else {
      WaitFor([&] { return testutil::ReadFile(log).find("Update version file success.") != std::string::npos; }, 20000);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    os::KillChildProcess(&child);
    {
      // What the kill left, seen by a store whose engine gets nowhere.
      StoreOptions options;
      options.server_ports = {testutil::FreePort()};
      auto store = Open(options);
      FileSystem::PackageManager* packages = store->get()->package_manager();
      ASSERT_TRUE(WaitFor([&] { return packages->stage() == FileSystem::kStageReady; }, 20000));
      bool pending = false;
      for (const std::string& path : deleted) pending = pending || packages->GetVersion(Id(path)) == 1;
      if (packages->GetVersion(Id("version.pcfg")) == 2 && pending) ++in_window;
    }
    auto store = Open();
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady, 30000));
    for (const std::string& path : deleted) {
      uint16_t packaged = 0, wanted = 0;
      EXPECT_TRUE(WaitFor(
          [&] {
            return store->get()->GetFileVersions(SharedString(path), &packaged, &wanted) && wanted == 2 &&
                   packaged == 2;
          },
          10000))
          << path << " held at " << packaged;
      EXPECT_EQ(store->Read(path), "<absent>") << path;
    }
    // Every other file is served as release 2 has it, or not served yet (a
    // file not current is fetched first): never damaged, never stale.
    int wrong = 0;
    for (const auto& [path, content] : two) {
      const std::string held = store->Read(path);
      if (held != content && held != "<absent>" && ++wrong < 5) ADD_FAILURE() << path;
    }
    EXPECT_EQ(wrong, 0);
    if (round % 4 == 3) {
      ASSERT_TRUE(store->RunFullUpdate());
      ExpectRelease(*store);
    }
  }
  unsetenv("VPAK_SYNC_WRITE_DELAY_MS");
  std::printf("%d of %d killed runs left the new version file without its deletion records\n", in_window, kRounds);
  EXPECT_GE(in_window, 1);
}
#endif

// ---- textures ----

#ifdef VPAK_PATH
TEST_F(EngineChain, TexturesOfEveryPixelFormatArriveAsTheGameReadsThem) {
  // One container per pixel format from the same PNG image, made by vpak, and
  // a damaged one beside them.
  const fs::path images = fs::path(LOADER_SOURCE_DIR) / "tests/tools/textures";
  const char* const formats[] = {"RGBA", "ARGB", "WEBP", "COLR", "COLA", "COLW"};
  fs::create_directories(release_ / "tex");
  for (const char* format : formats) {
    os::ChildProcess vpak;
    ASSERT_TRUE(
        os::StartChildProcess({VPAK_PATH, "texture", "-f", format, "--value", "7", (images / "rgba8.png").string(),
                               (release_ / "tex" / (std::string(format) + ".vmt")).string()},
                              &vpak));
    ASSERT_EQ(os::WaitChildProcess(&vpak), 0) << format;
  }
  const std::string webp = testutil::ReadFile(release_ / "tex/WEBP.vmt");
  const std::string damaged = webp.substr(0, webp.size() - 30);
  testutil::WriteFile(release_ / "tex/damaged.vmt", damaged);
  fs::create_directories(release_ / "data");
  testutil::WriteFile(release_ / "data/plain.txt", "not a texture");
  Publish(std::string(kManifest) + "convert tex/*.vmt\n");
  StartUpdateServer({BaseUrl(nginx_.port())});

  FileSystem::TextureFileConverter converter;
  StoreOptions options;
  options.content_converter = &converter;
  auto store = Open(options);
  ASSERT_TRUE(store->RunFullUpdate());
  const std::string reference = testutil::ReadFile(images / "rgba8.rgba");
  const storetest::Pixels rgba(reference.begin(), reference.end());
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    const std::string stored = store->Read(std::string("tex/") + format + ".vmt");
    ASSERT_GE(stored.size(), FileSystem::kTextureSingleLevelOverhead);
    const auto header = FileSystem::TextureHeader::Decode(reinterpret_cast<const unsigned char*>(stored.data()));
    const bool bordered = format[0] == 'C';
    EXPECT_EQ(header.tag, bordered ? FileSystem::kTextureBorderedArgb : FileSystem::kTextureArgb);
    EXPECT_EQ(header.value, 7u);
    EXPECT_EQ(header.width, 13);
    EXPECT_EQ(header.height, 7);
    EXPECT_EQ(header.level_count, 1u);
    const storetest::Pixels bgra = storetest::SwapRedBlue(bordered ? storetest::Framed(rgba, 13, 7) : rgba);
    EXPECT_EQ(stored.substr(FileSystem::kTextureSingleLevelOverhead), std::string(bgra.begin(), bgra.end()));
  }
  EXPECT_EQ(store->Read("tex/damaged.vmt"), damaged);  // stored as delivered
  EXPECT_EQ(store->Read("data/plain.txt"), "not a texture");
}
#endif

// ---- idle update tasks ----

// The packages nginx served after `from` bytes of its access log, by name,
// in the order the requests ended.
std::vector<std::string> ServedSince(const fs::path& access_log, size_t from) {
  const std::string log = testutil::ReadFile(access_log);
  std::vector<std::string> names;
  size_t line = std::min(from, log.size());
  while (line < log.size()) {
    const size_t end = std::min(log.find('\n', line), log.size());
    const size_t get = log.find("\"GET ", line);
    if (get < end) {
      const size_t path_end = log.find(' ', get + 5);
      const std::string path = log.substr(get + 5, path_end - get - 5);
      names.push_back(path.substr(path.rfind('/') + 1));
    }
    line = end + 1;
  }
  return names;
}

size_t FileSize(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// A published idle task (made by the publisher from a text list of the
// release) fetches its files and groups in list order once the launcher's
// requests have all started, and its progress runs from nothing to complete.
TEST_F(EngineChain, IdleTaskFetchesItsListInOrderBehindForegroundWork) {
  WriteRelease(release_, 10, 40);
  fs::create_directories(release_ / "lists");
  testutil::WriteFile(release_ / "lists/idle.txt", "data/d0/f3.bin\nsounds\n--\ndata/large.bin\n");
  Publish(std::string(kManifest) + "idle tasks/all lists/idle.txt\n");
  StartUpdateServer({BaseUrl(nginx_.port())});
  StoreOptions options;
  options.update_thread_count = 1;  // one request at a time: nginx logs them in order
  options.idle_update = true;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  const size_t log_start = FileSize(nginx_.access_log());
  FileSystem::FileSystem* fs = store->get();
  const std::vector<std::string> foreground = {"data/d0/f1.txt", "data/d0/f2.txt", "bin/tool1.dll"};
  for (const std::string& path : foreground)
    ASSERT_TRUE(fs->AddFileToGroup(SharedString(path), SharedString("default")));
  ASSERT_TRUE(fs->AddGroupToGroup(SharedString("maps"), SharedString("default")));
  const SharedString task("tasks/all");
  ASSERT_TRUE(fs->AddIdleUpdateTask(task));
  std::vector<FileSystem::ProgressRecord> samples;
  ASSERT_TRUE(WaitFor(
      [&] {
        FileSystem::ProgressRecord sample;
        EXPECT_TRUE(fs->GetTaskProgress(task, &sample));
        samples.push_back(sample);
        return sample.complete != 0;
      },
      60000));

  // Where each package was first served.
  std::map<std::string, size_t> first;
  const auto served = ServedSince(nginx_.access_log(), log_start);
  for (size_t i = 0; i < served.size(); ++i) first.emplace(served[i], i);
  auto position = [&](const std::string& path) {
    for (const auto& [name, index] : first)
      if (name.rfind(PackageName(Id(path), 0, 0).substr(0, 17), 0) == 0) return static_cast<long>(index);
    ADD_FAILURE() << path << " was not served";
    return -1L;
  };
  const long list = position("tasks/all.idleupdate.pcfg");
  for (const std::string path : {"data/d0/f1.txt", "data/d0/f2.txt", "bin/tool1.dll", "maps"})
    EXPECT_LT(position(path), list) << path;
  EXPECT_LT(list, position("data/d0/f3.bin"));
  EXPECT_LT(position("data/d0/f3.bin"), position("sounds"));
  EXPECT_LT(position("sounds"), position("data/large.bin"));

  EXPECT_EQ(samples.front().complete, 0);
  EXPECT_EQ(samples.front().done, 0u);
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_GE(samples[i].done, samples[i - 1].done);
  EXPECT_GT(samples.back().total, 1500000u);
  EXPECT_EQ(samples.back().done, samples.back().total);
  EXPECT_EQ(samples.back().failed, 0);
  for (const std::string path : {"data/d0/f3.bin", "sounds/s0.snd", "sounds/s11.snd", "data/large.bin"})
    EXPECT_EQ(store->Read(path), testutil::ReadFile(release_ / path)) << path;
  EXPECT_TRUE(fs->IsResourceGroupReady(SharedString("sounds")));
  EXPECT_EQ(store->Read("lists/idle.txt"), "<absent>");  // the text list stays with the publisher
  FileSystem::ProgressRecord state;
  ASSERT_TRUE(fs->GetTaskState(task, &state));
  EXPECT_EQ(state.complete, 1);
  EXPECT_EQ(state.done, state.total);
}

// Lists that are missing, damaged in transit or unreadable end their tasks,
// marked failed; the launcher's own requests go on being served.
TEST_F(EngineChain, IdleTaskWithAMissingOrDamagedListFailsAloneNotTheStore) {
  NATIVE_ONLY();
  WriteRelease(release_, 11, 20);
  fs::create_directories(release_ / "lists");
  fs::create_directories(release_ / "tasks");
  testutil::WriteFile(release_ / "lists/good.txt", "data/d0/f3.bin\n");
  testutil::WriteFile(release_ / "lists/damaged.txt", "data/d0/f4.txt\n");
  Publish(std::string(kManifest) + "idle tasks/good lists/good.txt\nidle tasks/damaged lists/damaged.txt\n");
  const std::string damaged = PackageName(Id("tasks/damaged.idleupdate.pcfg"), 0, 1);
  Damage(publish_ / damaged);
  // A list file whose bytes are not a list at all (published as a release file).
  testutil::WriteFile(release_ / "tasks/garbage.idleupdate.pcfg", "\xff\xff\xff\x7f not a list");
  Publish(std::string(kManifest) + "idle tasks/good lists/good.txt\nidle tasks/damaged lists/damaged.txt\n");
  StartUpdateServer({BaseUrl(nginx_.port())});
  StoreOptions options;
  options.idle_update = true;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  FileSystem::FileSystem* fs = store->get();
  const char* const tasks[] = {"tasks/missing", "tasks/damaged", "tasks/garbage", "tasks/good"};
  for (const char* task : tasks) ASSERT_TRUE(fs->AddIdleUpdateTask(SharedString(task)));
  for (const char* task : tasks) {
    SCOPED_TRACE(task);
    FileSystem::ProgressRecord progress;
    ASSERT_TRUE(
        WaitFor([&] { return fs->GetTaskProgress(SharedString(task), &progress) && progress.complete; }, 60000));
    EXPECT_EQ(progress.failed, std::string(task) == "tasks/good" ? 0 : 1);
  }
  EXPECT_EQ(store->Read("data/d0/f3.bin"), testutil::ReadFile(release_ / "data/d0/f3.bin"));
  EXPECT_EQ(fs->GetState(), FileSystem::kStateReady);
  EXPECT_TRUE(fs->IsFileUpdateFailed(SharedString("tasks/damaged.idleupdate.pcfg")));
  EXPECT_FALSE(fs->IsFileUpToDate(SharedString("data/d0/f4.txt")));
  ASSERT_TRUE(fs->AddFileToGroup(SharedString("data/d0/f5.txt"), SharedString("default")));
  EXPECT_TRUE(WaitFor([&] { return fs->IsFileUpToDate(SharedString("data/d0/f5.txt")); }, 30000));
  EXPECT_EQ(store->Read("data/d0/f5.txt"), testutil::ReadFile(release_ / "data/d0/f5.txt"));
}

}  // namespace

// ---- signed releases ----

Signing::PrivateKey NewKey() {
  Signing::PrivateKey key;
  EXPECT_TRUE(key.Generate());
  return key;
}

// A log line holding `part`.
bool Logged(TestStore& store, const std::string& part) {
  for (const auto& line : store.log.Lines())
    if (line.second.find(part) != std::string::npos) return true;
  return false;
}

StoreOptions Keyed(const Signing::PrivateKey& key) {
  StoreOptions options;
  options.publisher_key = Signing::FormatPublicKey(key.public_key());
  return options;
}

TEST_F(EngineChain, SignedReleaseInstallsAndUpdatesWithEveryPackageVerified) {
  const Signing::PrivateKey key = NewKey();
  WriteRelease(release_, 21, 60);
  Publish();
  Sign(key);
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open(Keyed(key));
    ASSERT_TRUE(store->RunFullUpdate());
    ExpectRelease(*store);
    EXPECT_TRUE(Logged(*store, "Signed manifest of version 1 verified"));
    EXPECT_FALSE(Logged(*store, "No publisher key configured"));
    EXPECT_GT(store->engine()->packages_verified(), 60u);
    EXPECT_EQ(store->engine()->packages_refused(), 0u);
    EXPECT_TRUE(store->get()->VerifiesDownloads());
    EXPECT_TRUE(store->get()->IsFileVerified(SharedString("bin/tool0.dll")));
    EXPECT_TRUE(store->get()->IsFileVerified(SharedString("maps/m3.map")));
    EXPECT_FALSE(store->get()->IsFileVerified(SharedString("bin/not-published.dll")));
  }
  // The next release: a delta of a group, a changed loose file.
  testutil::WriteFile(release_ / "maps/m1.map", storetest::CompressibleBytes(40000, 4243));
  testutil::WriteFile(release_ / "bin/tool1.dll", storetest::RandomBytes(61000, 4244));
  Publish();
  Sign(key);
  auto store = Open(Keyed(key));
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
  EXPECT_TRUE(Logged(*store, "Signed manifest of version 2 verified"));
  EXPECT_GE(store->engine()->packages_verified(), 3u);  // version file, the group's delta, the tool
  EXPECT_EQ(store->engine()->packages_refused(), 0u);
  EXPECT_TRUE(store->get()->IsFileVerified(SharedString("bin/tool1.dll")));
}

TEST_F(EngineChain, WithoutAKeyASignedReleaseInstallsUncheckedAndSaysSo) {
  NATIVE_ONLY();
  WriteRelease(release_, 22, 20);
  Publish();
  Sign(NewKey());
  StartUpdateServer({BaseUrl(nginx_.port())});
  auto store = Open();
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
  EXPECT_TRUE(Logged(*store, "No publisher key configured: downloads are checked by CRC-32 only"));
  EXPECT_EQ(store->engine()->packages_verified(), 0u);
  EXPECT_FALSE(store->get()->VerifiesDownloads());
  EXPECT_FALSE(store->get()->IsFileVerified(SharedString("bin/tool0.dll")));
}

// Rewrites one byte of a single file's package and makes every CRC-32 and
// record check right again: only the signature can tell.
void ChangeByteKeepingChecks(const fs::path& package) {
  std::string bytes = testutil::ReadFile(package);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::vector<FileSystem::PackageEntry> entries;
  ASSERT_EQ(DownloadPackage::Verify(data, bytes.size(), static_cast<uint32_t>(bytes.size()), 68, &entries),
            DownloadPackage::Check::kOk);
  std::vector<DownloadPackage::Item> items(1);
  items[0].entry = entries[0];
  items[0].stored = bytes.substr(entries[0].offset, entries[0].stored_size);
  items[0].stored[items[0].stored.size() / 2] ^= 0x20;
  std::vector<uint8_t> rebuilt;
  ASSERT_TRUE(DownloadPackage::Build(items, rebuilt));
  ASSERT_EQ(rebuilt.size(), bytes.size());
  ASSERT_EQ(DownloadPackage::Verify(rebuilt.data(), rebuilt.size(), static_cast<uint32_t>(rebuilt.size()), 68, nullptr),
            DownloadPackage::Check::kOk);
  testutil::WriteFile(package, std::string(rebuilt.begin(), rebuilt.end()));
}

// A package the manifest does not vouch for is fetched again as the retry
// rules say, then the file fails; nothing of it reaches the store.
TEST_F(EngineChain, TamperedPackagesAreRefusedAndNothingOfThemIsStored) {
  const Signing::PrivateKey key = NewKey();
  WriteRelease(release_, 23, 40);
  Publish();
  Sign(key);
  // Release 2 changes two files of the same size, so their packages can be
  // swapped for release 1's.
  const std::string large_one = PackageName(Id("data/large.bin"), 0, 1);
  testutil::WriteFile(release_ / "data/large.bin", storetest::RandomBytes(1500000, 99));
  testutil::WriteFile(release_ / "bin/tool2.dll", storetest::RandomBytes(60002, 98));
  Publish();
  Sign(key);
  const std::string large_two = PackageName(Id("data/large.bin"), 0, 2);
  const std::string tool_one = PackageName(Id("bin/tool2.dll"), 0, 1);
  const std::string tool_two = PackageName(Id("bin/tool2.dll"), 0, 2);
  ASSERT_EQ(PublishedSize(large_one), PublishedSize(large_two));
  // One byte changed with its checks made right; another version's package.
  ChangeByteKeepingChecks(publish_ / large_two);
  // (mingw's copy_file does not overwrite: the old file goes first)
  fs::remove(publish_ / tool_two);
  fs::copy_file(publish_ / tool_one, publish_ / tool_two);

  StartUpdateServer({BaseUrl(nginx_.port())});
  StoreOptions options = Keyed(key);
  options.retry_budget = 2;
  auto store = Open(options);
  EXPECT_FALSE(store->RunFullUpdate());
  FileSystem::PackageManager* packages = store->get()->package_manager();
  for (const char* path : {"data/large.bin", "bin/tool2.dll"}) {
    SCOPED_TRACE(path);
    char line[64];
    std::snprintf(line, sizeof(line), "Update file %016" PRIx64 ".pak failed.", Id(path));
    EXPECT_TRUE(Logged(*store, line));
    EXPECT_EQ(packages->GetVersion(Id(path)), 0);
    EXPECT_FALSE(store->get()->IsFileVerified(SharedString(path)));
  }
  // Loose files are checked out from the store only: no unchecked bytes on disk.
  EXPECT_FALSE(fs::exists(store_dir_ / "bin/tool2.dll"));
  EXPECT_TRUE(Logged(*store, "Package " + BaseUrl(nginx_.port()) + large_two + " does not match the signed manifest."));
  // Each was fetched once and retried twice.
  EXPECT_EQ(store->engine()->packages_refused(), 6u);
  EXPECT_TRUE(store->get()->IsFileVerified(SharedString("bin/tool0.dll")));
  EXPECT_EQ(store->Read("data/d0/f7.txt"), testutil::ReadFile(release_ / "data/d0/f7.txt"));
}

// A manifest that cannot be trusted stops the engine before the version
// file: nothing at all is stored, nothing counts as verified.
TEST_F(EngineChain, UntrustedManifestStopsTheEngineBeforeAnythingIsStored) {
  NATIVE_ONLY();
  const Signing::PrivateKey key = NewKey();
  const std::string manifest = Signing::ManifestName(1);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"signed by another key", [&] { Sign(NewKey()); }, "refused: not signed by the configured key."},
      {"a hash changed",
       [&] {
         Sign(key);
         std::string bytes = testutil::ReadFile(publish_ / manifest);
         bytes[bytes.size() - 64 - 40] ^= 1;  // inside the last package's SHA-256
         testutil::WriteFile(publish_ / manifest, bytes);
       },
       "refused: not signed by the configured key."},
      {"missing", [&] { fs::remove(publish_ / manifest); }, "refused: missing or unreachable."},
      {"not a manifest", [&] { testutil::WriteFile(publish_ / manifest, std::string(500, 'x')); },
       "refused: malformed."},
  };
  WriteRelease(release_, 24, 10);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_dir_);
    fs::remove(publish_ / manifest);
    c.spoil();
    auto store = Open(Keyed(key));
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateFailed, 30000));
    EXPECT_TRUE(Logged(*store, c.log));
    EXPECT_TRUE(Logged(*store, "Signed manifest of version 1 could not be verified, no more retry: update stopped."));
    EXPECT_EQ(store->get()->package_manager()->GetVersion(Id("version.pcfg")), 0);
    EXPECT_EQ(store->engine()->bytes_received() > 100000, false);
    EXPECT_FALSE(store->get()->IsFileVerified(SharedString("bin/tool0.dll")));
    EXPECT_FALSE(fs::exists(store_dir_ / "bin/tool0.dll"));
  }
}

// After release 2 is installed, release 1's signed manifest comes back: in
// place of release 2's, or with the servers announcing release 1 again.
TEST_F(EngineChain, OldSignedManifestIsNotAcceptedAfterANewerRelease) {
  NATIVE_ONLY();
  const Signing::PrivateKey key = NewKey();
  WriteRelease(release_, 25, 10);
  Publish();
  Sign(key);
  const std::string old_manifest = testutil::ReadFile(publish_ / Signing::ManifestName(1));
  testutil::WriteFile(release_ / "bin/tool0.dll", storetest::RandomBytes(60000, 97));
  Publish();
  Sign(key);
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open(Keyed(key));
    ASSERT_TRUE(store->RunFullUpdate());
  }
  const std::string tool = testutil::ReadFile(store_dir_ / "bin/tool0.dll");
  const std::string new_manifest = testutil::ReadFile(publish_ / Signing::ManifestName(2));

  testutil::WriteFile(publish_ / Signing::ManifestName(2), old_manifest);
  {
    auto store = Open(Keyed(key));
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateFailed, 30000));
    EXPECT_TRUE(Logged(*store, "refused: made for another version."));
  }
  // The update server announces the newest version file it finds: take
  // release 2's away and it announces release 1, whose files are all there.
  testutil::WriteFile(publish_ / Signing::ManifestName(2), new_manifest);
  fs::remove(publish_ / PackageName(Id("version.pcfg"), 0, 2));
  {
    auto store = Open(Keyed(key));
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateFailed, 30000));
    EXPECT_TRUE(Logged(
        *store,
        "Signed manifest of version 1 refused: the store already holds version 2, no rollback: update stopped."));
    EXPECT_EQ(store->get()->package_manager()->GetVersion(Id("version.pcfg")), 2);
  }
  EXPECT_EQ(testutil::ReadFile(store_dir_ / "bin/tool0.dll"), tool);
}

// A store filled without a key took a game module whose package was changed
// with every CRC-32 made right, and the held version file. A keyed run then
// trusts neither by its version: the version file is fetched again through
// the checked path, the program is dropped, fetched again and written over
// the forged file on disk; afterwards a forged file on disk is written again
// from the checked content before the program counts as verified.
TEST_F(EngineChain, FilesHeldFromAnUnkeyedRunAreCheckedByTheirBytesBeforeTheyAreTrusted) {
  const Signing::PrivateKey key = NewKey();
  WriteRelease(release_, 30, 10);
  // The game module: the demo game's own DLL where the build makes it.
#ifdef DEMO_GAME_DLL
  const std::string game_module = testutil::ReadFile(DEMO_GAME_DLL);
  ASSERT_GT(game_module.size(), 1000u);
#else
  const std::string game_module = storetest::RandomBytes(90000, 31);
#endif
  testutil::WriteFile(release_ / "game.dll", game_module);
  // Stored as it is, so that a changed byte still unpacks.
  Publish(std::string(kManifest) + "loose game.dll\ncodec dll none\n");
  Sign(key);
  const std::string tool = "game.dll";
  const fs::path package = publish_ / PackageName(Id(tool), 0, 1);
  const std::string good_package = testutil::ReadFile(package);
  ChangeByteKeepingChecks(package);
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  const std::string& released = game_module;
  const std::string forged = testutil::ReadFile(store_dir_ / tool);
  ASSERT_EQ(forged.size(), released.size());
  ASSERT_NE(forged, released);
  testutil::WriteFile(package, good_package);

  auto store = Open(Keyed(key));
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady, 30000));
  char line[128];
  std::snprintf(line, sizeof(line), "File %016" PRIx64 ".pak version 1 did not come through a checked package",
                Id("version.pcfg"));
  EXPECT_TRUE(Logged(*store, line));
  EXPECT_TRUE(Logged(*store, "Update version file success."));
  EXPECT_FALSE(store->get()->IsFileVerified(SharedString(tool)));  // dropped, to be fetched again
  EXPECT_EQ(store->get()->package_manager()->GetVersion(Id(tool)), 0);
  EXPECT_EQ(testutil::ReadFile(store_dir_ / tool), forged);  // not run, not yet replaced
  ASSERT_TRUE(store->RunFullUpdate());
  EXPECT_TRUE(store->get()->IsFileVerified(SharedString(tool)));
  EXPECT_EQ(testutil::ReadFile(store_dir_ / tool), released);
  EXPECT_EQ(store->engine()->packages_refused(), 0u);

  testutil::WriteFile(store_dir_ / tool, forged);
  EXPECT_TRUE(store->get()->IsFileVerified(SharedString(tool)));
  EXPECT_EQ(testutil::ReadFile(store_dir_ / tool), released);
  store.reset();
  // The next keyed run trusts what the ledger recorded, byte for byte.
  auto next = Open(Keyed(key));
  ASSERT_TRUE(next->RunFullUpdate());
  EXPECT_TRUE(next->get()->IsFileVerified(SharedString(tool)));
  EXPECT_TRUE(Logged(*next, "Version file is ready."));
  EXPECT_FALSE(Logged(*next, "did not come through a checked package"));
}

// A loader built for release 2 is offered release 1, correctly signed, on a
// fresh store (nothing there to roll back from): refused before anything is
// fetched, with a key and without one. At its floor it installs.
TEST_F(EngineChain, FreshStoreRefusesASignedReleaseBelowItsFloor) {
  const Signing::PrivateKey key = NewKey();
  WriteRelease(release_, 27, 10);
  Publish();
  Sign(key);
  StartUpdateServer({BaseUrl(nginx_.port())});
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "with a key" : "without a key");
    fs::remove_all(store_dir_);
    StoreOptions options = keyed ? Keyed(key) : StoreOptions();
    options.min_release = 2;
    auto store = Open(options);
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateFailed, 30000));
    EXPECT_TRUE(Logged(*store, "Release 1 refused: it is below the release floor 2"));
    EXPECT_EQ(store->get()->package_manager()->GetVersion(Id("version.pcfg")), 0);
    EXPECT_EQ(store->engine()->bytes_received(), 0u);
    EXPECT_FALSE(fs::exists(store_dir_ / "bin/tool0.dll"));
  }
  fs::remove_all(store_dir_);
  StoreOptions options = Keyed(key);
  options.min_release = 1;
  auto store = Open(options);
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
}

// A manifest signed with a lifetime that has run out is refused (every
// attempt, then the update error); signed again, it installs. A manifest
// signed without a lifetime never expires, however old.
TEST_F(EngineChain, ExpiredManifestIsRefusedUntilSignedAgain) {
  const Signing::PrivateKey key = NewKey();
  WriteRelease(release_, 28, 10);
  Publish();
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  std::string error;
  Publish::SignOptions lapsed;
  lapsed.valid_days = 1;
  lapsed.now = now - 2 * 86400;
  ASSERT_TRUE(Publish::SignRelease(publish_, "frhlw", published_version_, key, error, lapsed)) << error;
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open(Keyed(key));
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateFailed, 30000));
    EXPECT_TRUE(Logged(*store, "refused: expired on " + Signing::UtcText(lapsed.now + 86400)));
    EXPECT_TRUE(Logged(*store, "Signed manifest of version 1 could not be verified, no more retry: update stopped."));
    EXPECT_EQ(store->get()->package_manager()->GetVersion(Id("version.pcfg")), 0);
  }
  struct Case {
    const char* name;
    Publish::SignOptions options;
  };
  const Case cases[] = {{"signed again with a lifetime", {30, 0}}, {"signed long ago without a lifetime", {0, 86400}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_dir_);
    ASSERT_TRUE(Publish::SignRelease(publish_, "frhlw", published_version_, key, error, c.options)) << error;
    auto store = Open(Keyed(key));
    ASSERT_TRUE(store->RunFullUpdate());
    EXPECT_TRUE(Logged(*store, "Signed manifest of version 1 verified"));
  }
}

#ifdef VPAK_PATH
std::string RunAndRead(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  *status = pclose(pipe);
  return out;
}

// The operator's path: a key from vpak keygen, vpak publish signing with it,
// vpak sync checking a deployment with the printed public key.
TEST_F(EngineChain, VpakKeygenPublishAndSyncWithTheKey) {
  NATIVE_ONLY();
  const std::string vpak = VPAK_PATH;
  const fs::path key_file = dir_.path() / "publisher.key";
  int status = -1;
  std::string public_key = RunAndRead(vpak + " keygen " + key_file.string(), &status);
  ASSERT_EQ(status, 0);
  Signing::PublicKey parsed;
  ASSERT_TRUE(Signing::ParsePublicKey(public_key, parsed));
  EXPECT_EQ(fs::status(key_file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  RunAndRead(vpak + " keygen " + key_file.string(), &status);
  EXPECT_NE(status, 0);  // an existing key is never overwritten

  WriteRelease(release_, 26, 20);
  fs::create_directories(dir_.path() / "m");
  testutil::WriteFile(dir_.path() / "m/manifest", kManifest);
  const std::string publish = vpak + " publish --signing-key " + key_file.string() + " " +
                              (dir_.path() / "m/manifest").string() + " " + release_.string() + " " + publish_.string();
  const std::string published = RunAndRead(publish, &status);
  ASSERT_EQ(status, 0) << published;
  EXPECT_NE(published.find("signed manifest_1.sig"), std::string::npos);
  const std::string signed_bytes = testutil::ReadFile(publish_ / Signing::ManifestName(1));
  RunAndRead(publish, &status);  // nothing changed: the manifest stays as it is
  EXPECT_EQ(testutil::ReadFile(publish_ / Signing::ManifestName(1)), signed_bytes);

  StartUpdateServer({BaseUrl(nginx_.port())});
  auto sync = [&](const std::string& key, const fs::path& store) {
    int code = -1;
    RunAndRead(vpak + " sync --server " + Numbered("127.0.0.1:", update_server_->port()) + " --key " + key +
                   " --retries 1 frhlw " + store.string() + " 2>&1",
               &code);
    return code;
  };
  EXPECT_EQ(sync(Signing::FormatPublicKey(parsed), dir_.path() / "good"), 0);
  EXPECT_NE(sync(Signing::FormatPublicKey(NewKey().public_key()), dir_.path() / "other"), 0);
  ChangeByteKeepingChecks(publish_ / PackageName(Id("data/large.bin"), 0, 1));
  EXPECT_NE(sync(Signing::FormatPublicKey(parsed), dir_.path() / "tampered"), 0);
}
// A lifetime and a release floor from the operator's side: vpak publish
// --valid-days signs a manifest that ends that many days from now (a lifetime
// needs a key), vpak sync --min-release refuses a release below it, and a
// key file others can read still signs, with a warning.
TEST_F(EngineChain, VpakPublishWithALifetimeAndSyncWithAReleaseFloor) {
  NATIVE_ONLY();
  const std::string vpak = VPAK_PATH;
  const fs::path key_file = dir_.path() / "publisher.key";
  int status = -1;
  const std::string public_key = RunAndRead(vpak + " keygen " + key_file.string(), &status);
  ASSERT_EQ(status, 0);
  Signing::PublicKey parsed;
  ASSERT_TRUE(Signing::ParsePublicKey(public_key, parsed));
  WriteRelease(release_, 29, 10);
  fs::create_directories(dir_.path() / "m");
  testutil::WriteFile(dir_.path() / "m/manifest", kManifest);
  const std::string arguments =
      (dir_.path() / "m/manifest").string() + " " + release_.string() + " " + publish_.string() + " 2>&1";
  RunAndRead(vpak + " publish --valid-days 30 " + arguments, &status);
  EXPECT_NE(status, 0);  // a lifetime without a signature
  EXPECT_FALSE(fs::exists(publish_ / Signing::ManifestName(1)));

  fs::permissions(key_file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  const std::string published =
      RunAndRead(vpak + " publish --signing-key " + key_file.string() + " --valid-days 30 " + arguments, &status);
  ASSERT_EQ(status, 0) << published;
  EXPECT_NE(published.find("warning: " + key_file.string() + " can be read by other accounts"), std::string::npos)
      << published;
  const std::string bytes = testutil::ReadFile(publish_ / Signing::ManifestName(1));
  Signing::Manifest manifest;
  ASSERT_EQ(Signing::ReadManifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), parsed, manifest),
            Signing::ManifestCheck::kOk);
  EXPECT_GE(manifest.expires, before + 30 * 86400);
  EXPECT_LE(manifest.expires, static_cast<uint64_t>(std::time(nullptr)) + 30 * 86400);

  StartUpdateServer({BaseUrl(nginx_.port())});
  auto sync = [&](unsigned floor, const fs::path& store, std::string* out) {
    int code = -1;
    *out = RunAndRead(vpak + " sync --server " + Numbered("127.0.0.1:", update_server_->port()) + " --key " +
                          public_key.substr(0, 64) + Numbered(" --min-release ", floor, " --retries 1 frhlw ") +
                          store.string() + " 2>&1",
                      &code);
    return code;
  };
  std::string out;
  EXPECT_NE(sync(2, dir_.path() / "floor2", &out), 0);
  EXPECT_NE(out.find("Release 1 refused: it is below the release floor 2"), std::string::npos) << out;
  EXPECT_EQ(sync(1, dir_.path() / "floor1", &out), 0) << out;
}
#endif

// ---- repair and the space check ----

// Flips one stored byte of `path`'s entry in its package, behind the store's
// back (the store is closed meanwhile).
void DamageStoredFile(TestStore& store, const std::string& path) {
  FileSystem::RegistryEntry entry;
  ASSERT_TRUE(store.get()->package_manager()->Lookup(Id(path), &entry)) << path;
  ASSERT_GT(entry.entry.stored_size, 0u) << path;
  std::fstream package(entry.package->path().c_str(), std::ios::in | std::ios::out | std::ios::binary);
  package.seekg(entry.entry.offset + entry.entry.stored_size / 2);
  const char byte = static_cast<char>(package.get());
  package.seekp(entry.entry.offset + entry.entry.stored_size / 2);
  package.put(static_cast<char>(byte ^ 0x5a));
}

std::set<std::string> AsSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// Three stored files damaged and two deleted out of 300: the repair's check
// finds exactly those, the fetch asks nginx for exactly their five packages
// (a loose file deleted on disk is written again from the store, not
// fetched), and a second repair finds the store clean and fetches nothing.
TEST_F(EngineChain, RepairFetchesExactlyTheDamagedAndDeletedFiles) {
  WriteRelease(release_, 40);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  {
    auto store = Open();
    ASSERT_TRUE(store->RunFullUpdate());
  }
  std::vector<std::string> damaged, deleted;
  for (int i = 0; i < 300 && damaged.size() + deleted.size() < 5; i += 37) {
    const std::string path = Numbered("data/d", i / 50, "/f") + std::to_string(i) + (i % 3 ? ".txt" : ".bin");
    if (fs::file_size(release_ / path) == 0) continue;
    (damaged.size() < 3 ? damaged : deleted).push_back(path);
  }
  ASSERT_EQ(deleted.size(), 2u);
  {
    auto store = Open();
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
    for (const std::string& path : deleted) store->get()->package_manager()->DropEntry(Id(path));
    for (const std::string& path : damaged) DamageStoredFile(*store, path);
  }
  std::set<std::string> expected;
  for (const auto* list : {&damaged, &deleted})
    for (const std::string& path : *list) expected.insert(PackageName(Id(path), 0, 1));
  const size_t log_start = FileSize(nginx_.access_log());
  {
    auto store = Open();
    // Loose files changed on disk while the store runs (a start's check-out
    // would mend them before the repair could see them).
    ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
    fs::remove(store_dir_ / "bin/tool1.dll");
    testutil::WriteFile(store_dir_ / "bin/tool2.dll", "overwritten by something else");
    FileSystem::RepairReport report;
    ASSERT_TRUE(store->RunRepair(&report));
    EXPECT_EQ(report.damaged, 3u);
    EXPECT_EQ(report.missing, 2u);
    EXPECT_EQ(report.rewritten, 2u);
    EXPECT_GE(report.files, 300u);
    EXPECT_EQ(report.check_done, report.check_total);
    EXPECT_TRUE(store->get()->IsUpdateDone());
    const auto served = ServedSince(nginx_.access_log(), log_start);
    EXPECT_EQ(served.size(), 5u);
    EXPECT_EQ(AsSet(served), expected);
    ExpectRelease(*store);
  }
  const size_t second_start = FileSize(nginx_.access_log());
  auto store = Open();
  FileSystem::RepairReport report;
  ASSERT_TRUE(store->RunRepair(&report));
  EXPECT_EQ(report.damaged + report.missing + report.rewritten, 0u);
  EXPECT_TRUE(ServedSince(nginx_.access_log(), second_start).empty());
}

// The space check through the OS layer's figure (the Windows build asks
// Windows; under Wine this is how a small disk is shown): an update that does
// not fit fetches nothing and names both figures; the same store then
// updates once the space is there.
// A release larger than the first update package (20 MiB): storing it takes
// a second package, reserved whole.
void AddLargeFiles(const fs::path& release, uint32_t seed) {
  for (int i = 0; i < 5; ++i)
    testutil::WriteFile(release / Numbered("data/big", i, ".bin"), storetest::RandomBytes(5u << 20, seed + i));
}

TEST_F(EngineChain, SpaceCheckRefusesAnUpdateTheDiskCannotHold) {
  WriteRelease(release_, 41, 60);
  AddLargeFiles(release_, 41);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  struct FakeFree {
    explicit FakeFree(int64_t bytes) { os::SetFreeDiskSpaceForTests(bytes); }
    ~FakeFree() { os::SetFreeDiskSpaceForTests(-1); }
  };
  auto store = Open();
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  const size_t log_start = FileSize(nginx_.access_log());
  FileSystem::DiskSpace space;
  {
    FakeFree small(3 << 20);
    EXPECT_FALSE(store->get()->CheckDiskSpace({}, &space));
  }
  EXPECT_TRUE(space.known);
  EXPECT_EQ(space.available, 3u << 20);
  EXPECT_GT(space.fetch, 25u << 20);
  // The version file's package holds the first 20 MiB: the rest needs a
  // new update package, reserved whole (100 MiB).
  EXPECT_EQ(space.need, 100u << 20);
  EXPECT_TRUE(Logged(*store, Numbered("it needs ", 100 << 20, " bytes"))) << "logged with both figures";
  EXPECT_TRUE(Logged(*store, Numbered("the disk has ", 3 << 20, " free")));
  EXPECT_TRUE(ServedSince(nginx_.access_log(), log_start).empty());
  // A group alone (its members, some 1 MB) fits in the room already held.
  {
    FakeFree small(3 << 20);
    EXPECT_TRUE(store->get()->CheckDiskSpace({SharedString("maps")}, &space));
  }
  EXPECT_EQ(space.need, 0u);
  {
    FakeFree plenty(int64_t(1) << 40);
    ASSERT_TRUE(store->get()->CheckDiskSpace({}, &space));
  }
  ASSERT_TRUE(store->RunFullUpdate());
  ExpectRelease(*store);
  // The system's own answer (statvfs; GetDiskFreeSpaceExW in the Windows build).
  EXPECT_TRUE(store->get()->CheckDiskSpace({}, &space));
  EXPECT_TRUE(space.known);
  EXPECT_GT(space.available, 0u);
  // Nothing left to fetch needs nothing, whatever the disk.
  FakeFree none(0);
  EXPECT_TRUE(store->get()->CheckDiskSpace({}, &space));
  EXPECT_EQ(space.fetch, 0u);
}

#ifndef _WIN32
// A disk that fills up while the update runs (another program writing; here
// a 48 MiB tmpfs and the check switched off, so the update runs into it):
// the engine says so with both figures, starts no further download, and
// what it stored before is sound; no loose file is left half-written.
TEST_F(EngineChain, DiskThatFillsUpDuringTheUpdateEndsItWithTheStoreIntact) {
  NATIVE_ONLY();
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  if (std::system(("mount -t tmpfs -o size=48m tmpfs " + small.string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  struct Unmount {
    fs::path path;
    ~Unmount() {
      if (std::system(("umount " + path.string()).c_str()) != 0) std::fprintf(stderr, "umount failed\n");
    }
  } unmount{small};
  store_dir_ = small / "store";
  WriteRelease(release_, 42, 60);
  AddLargeFiles(release_, 42);
  Publish();
  StartUpdateServer({BaseUrl(nginx_.port())});
  StoreOptions options;
  options.check_disk_space = false;
  auto store = Open(options);
  ASSERT_TRUE(store->WaitForState(FileSystem::kStateReady));
  store->get()->RequestFullUpdate();
  FileSystem::DiskSpace space;
  ASSERT_TRUE(WaitFor([&] { return store->get()->IsDiskFull(&space); }, 20000));
  EXPECT_TRUE(space.known);
  EXPECT_LT(space.available, space.need);
  EXPECT_TRUE(
      Logged(*store, Numbered("bytes could not be stored, ", static_cast<long>(space.available), " bytes are free")))
      << "logged with both figures";
  EXPECT_FALSE(store->get()->IsUpdateDone());
  // Nothing new starts once the disk is full.
  const uint64_t received = store->engine()->bytes_received();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t later = store->engine()->bytes_received();
  EXPECT_LT(later - received, 6u << 20) << "at most the downloads already running";
  // Every file the store holds is sound and reads as released.
  const auto files = FilesOf(release_);
  int held = 0;
  for (const auto& [path, content] : files) {
    uint64_t checked = 0;
    const FileSystem::StoredCheck result = store->get()->package_manager()->CheckStoredFile(Id(path), &checked);
    EXPECT_NE(result, FileSystem::StoredCheck::kDamaged) << path;
    if (result != FileSystem::StoredCheck::kGood) continue;
    ++held;
    EXPECT_EQ(store->Read(path), content) << path;
  }
  EXPECT_GT(held, 0);
  for (int i = 0; i < 3; ++i) {
    const fs::path loose = store_dir_ / Numbered("bin/tool", i, ".dll");
    if (fs::exists(loose)) {
      EXPECT_EQ(testutil::ReadFile(loose), files.at(Numbered("bin/tool", i, ".dll")));
    }
  }
}
#endif
