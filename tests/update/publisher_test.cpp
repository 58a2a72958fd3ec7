#include "update/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/crc32.h"
#include "store/file_id.h"
#include "store/scrambler.h"
#include "test_util.h"
#include "update/download_package.h"
#include "update/idle_task_file.h"
#include "update/version_file.h"

namespace fs = std::filesystem;

namespace {

bool IsDeleted(const FileSystem::PackageEntry& e) { return (e.flags & FileSystem::kEntryDeleted) != 0; }

TEST(PublishManifest, DirectivesAndPatterns) {
  Publish::Manifest m;
  std::string error;
  ASSERT_TRUE(
      Publish::ParseManifest("# release\nproduct frhlw\nloose *.dll\nloose bin/*\ngroup maps data/maps/\n"
                             "codec * lzo\ncodec .TXT lzma\nscramble data/*\n",
                             m, error))
      << error;
  EXPECT_EQ(m.product, "frhlw");
  EXPECT_EQ(m.groups[0].directory, "data/maps");
  EXPECT_EQ(m.default_codec, 1);
  EXPECT_EQ(m.codecs["txt"], 2);
  EXPECT_FALSE(Publish::ParseManifest("product p\ncodec * zip\n", m, error));
  EXPECT_FALSE(Publish::ParseManifest("loose *.dll\n", m, error));  // no product
  EXPECT_FALSE(Publish::ParseManifest("product p\nfrobnicate x\n", m, error));
  EXPECT_FALSE(Publish::ParseManifest("product p\nidle tasks/one\n", m, error));  // no list
  ASSERT_TRUE(Publish::ParseManifest("product p\nidle tasks/one lists/one.txt\n", m, error)) << error;
  ASSERT_EQ(m.idle.size(), 1u);
  EXPECT_EQ(m.idle[0].task, "tasks/one");
  EXPECT_EQ(m.idle[0].list, "lists/one.txt");

  struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {{"*.dll", "game.dll", true}, {"*.dll", "bin/x.DLL", true},   {"*.dll", "game.dlx", false},
               {"bin/*", "bin/a/b", true},  {"game.dll", "game.dll", true}, {"a*b*c", "axxbyyc", true},
               {"a*b*c", "axxbyy", false}};
  for (auto& c : cases) EXPECT_EQ(Publish::MatchPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

class Publishing : public testing::Test {
 protected:
  testutil::TempDir dir_;
  fs::path release_ = dir_.path() / "release";
  fs::path publish_ = dir_.path() / "publish";
  Publish::Manifest manifest_;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Publish::ParseManifest(
        "product frhlw\nloose game.dll\ngroup maps maps\ncodec * none\ncodec txt lzma\nscramble secret/*\n", manifest_,
        error));
    fs::create_directories(release_ / "maps");
    fs::create_directories(release_ / "secret");
    Write("game.dll", "MZ game code");
    Write("readme.txt", std::string(4000, 'r'));
    Write("copy_a.bin", "same bytes");
    Write("copy_b.bin", "same bytes");
    Write("secret/key.dat", "hidden");
    Write("maps/a.map", "map a v1");
    Write("maps/b.map", "map b v1");
    Write("maps/c.map", "map c v1");
  }
  void Write(const std::string& path, const std::string& content) { testutil::WriteFile(release_ / path, content); }
  Publish::Report Run() {
    Publish::Report report;
    std::string error;
    EXPECT_TRUE(Publish::PublishRelease(manifest_, release_, publish_, report, error)) << error;
    return report;
  }
  VersionFile::Contents VersionFileNow() {
    std::string bytes = testutil::ReadFile(publish_ / "version.pcfg");
    VersionFile::Contents c;
    EXPECT_TRUE(VersionFile::Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), c));
    return c;
  }
  // Reads a published package and checks it as the loader would.
  std::vector<FileSystem::PackageEntry> Package(const std::string& name, uint32_t size, uint32_t index_size,
                                                std::string* bytes_out = nullptr) {
    std::string bytes = testutil::ReadFile(publish_ / name);
    std::vector<FileSystem::PackageEntry> entries;
    EXPECT_EQ(DownloadPackage::Verify(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), size, index_size,
                                      &entries),
              DownloadPackage::Check::kOk)
        << name;
    // A streamed download takes every entry where the previous one ended.
    uint32_t next = index_size;
    for (const auto& e : entries) {
      EXPECT_EQ(e.offset, next) << name;
      next += e.stored_size;
    }
    EXPECT_EQ(next, bytes.size()) << name;
    if (bytes_out) *bytes_out = bytes;
    return entries;
  }
  // The package the loader fetches for one listed file by its id: checked as
  // a single file's download and read as a remote file would, where the
  // content check covers byte 68 to the end.
  void ExpectOwnPackage(const VersionFile::Entry& e, const char* what) {
    SCOPED_TRACE(what);
    std::string bytes;
    auto entries = Package(DownloadPackage::Name(e.id, 0, e.version), e.package_size, 68, &bytes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].file_id, e.id);
    EXPECT_EQ(entries[0].version, e.version);
    EXPECT_EQ(IsDeleted(entries[0]), e.deleted);
    EXPECT_EQ(FileSystem::Crc32(bytes.data() + 68, bytes.size() - 68), entries[0].content_check);
  }
  static const VersionFile::Entry* Find(const std::vector<VersionFile::Entry>& list, const char* path) {
    for (const auto& e : list) {
      if (e.id == FileSystem::ComputeFileId(path)) return &e;
    }
    return nullptr;
  }
};

TEST_F(Publishing, FirstPublishThenNothingChangesTheSecondTime) {
  Publish::Report first = Run();
  EXPECT_EQ(first.version_file_version, 1u);
  EXPECT_GT(first.packages_written, 5u);
  auto listing = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(publish_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto before = listing();
  std::string state = testutil::ReadFile(publish_ / Publish::kStateFileName);

  Publish::Report second = Run();
  EXPECT_EQ(second.version_file_version, 1u);
  EXPECT_EQ(second.packages_written, 0u);
  EXPECT_TRUE(second.changed.empty());
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(testutil::ReadFile(publish_ / Publish::kStateFileName), state);
  // The version file's own package is what the update server announces.
  EXPECT_TRUE(fs::exists(publish_ / DownloadPackage::Name(FileSystem::ComputeFileId("version.pcfg"), 0, 1)));
}

TEST_F(Publishing, LooseScrambledCompressedAndLinkedEntries) {
  Run();
  VersionFile::Contents c = VersionFileNow();

  const VersionFile::Entry* dll = Find(c.plain, "game.dll");
  ASSERT_NE(dll, nullptr);
  std::string bytes;
  auto entries = Package(DownloadPackage::Name(dll->id, 0, 1), dll->package_size, 68, &bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].IsLooseFile());
  FileSystem::LooseFilePrefix prefix;
  ASSERT_TRUE(FileSystem::LooseFilePrefix::Parse(
      reinterpret_cast<const unsigned char*>(bytes.data()) + entries[0].offset, entries[0].stored_size, &prefix));
  EXPECT_EQ(prefix.path, "game.dll");
  EXPECT_EQ(prefix.content_check, FileSystem::Crc32("MZ game code", 12));

  const VersionFile::Entry* readme = Find(c.plain, "readme.txt");
  ASSERT_NE(readme, nullptr);
  entries = Package(DownloadPackage::Name(readme->id, 0, 1), readme->package_size, 68);
  EXPECT_EQ(entries[0].Codec(), FileSystem::kCompressLzma);
  EXPECT_LT(entries[0].stored_size, 4000u);
  EXPECT_EQ(entries[0].uncompressed_size, 4000u);

  const VersionFile::Entry* key = Find(c.plain, "secret/key.dat");
  ASSERT_NE(key, nullptr);
  entries = Package(DownloadPackage::Name(key->id, 0, 1), key->package_size, 68, &bytes);
  ASSERT_TRUE(entries[0].IsScrambled());
  std::string stored = bytes.substr(entries[0].offset, entries[0].stored_size);
  FileSystem::ScrambleBuffer(key->id, stored.data(), static_cast<uint32_t>(stored.size()));
  EXPECT_EQ(stored, "hidden");

  ASSERT_EQ(c.links.size(), 1u);
  EXPECT_EQ(c.links[0].target.id, FileSystem::ComputeFileId("copy_a.bin"));
  ASSERT_EQ(c.links[0].linked.size(), 1u);
  EXPECT_EQ(c.links[0].linked[0].id, FileSystem::ComputeFileId("copy_b.bin"));
  EXPECT_EQ(Find(c.plain, "copy_b.bin"), nullptr);
}

TEST_F(Publishing, ChangedAndDeletedFilesGetNewVersions) {
  Run();
  Write("game.dll", "MZ game code, fixed");
  fs::remove(release_ / "readme.txt");
  Publish::Report report = Run();
  EXPECT_EQ(report.version_file_version, 2u);
  VersionFile::Contents c = VersionFileNow();
  const VersionFile::Entry* dll = Find(c.plain, "game.dll");
  ASSERT_NE(dll, nullptr);
  EXPECT_EQ(dll->version, 2);
  EXPECT_TRUE(fs::exists(publish_ / DownloadPackage::Name(dll->id, 0, 2)));
  EXPECT_TRUE(fs::exists(publish_ / DownloadPackage::Name(dll->id, 0, 1)));  // never removed
  const VersionFile::Entry* readme = Find(c.plain, "readme.txt");
  ASSERT_NE(readme, nullptr);
  EXPECT_TRUE(readme->deleted);
  EXPECT_EQ(readme->version, 2);
  // Unchanged files keep their versions.
  EXPECT_EQ(Find(c.plain, "secret/key.dat")->version, 1);
}

TEST_F(Publishing, ResourceGroupsGetFullAndDeltaPackages) {
  Run();
  Write("maps/b.map", "map b v2");
  Run();
  fs::remove(release_ / "maps/c.map");
  Run();
  VersionFile::Contents c = VersionFileNow();
  ASSERT_EQ(c.groups.size(), 1u);
  const VersionFile::GroupRecord& g = c.groups[0];
  EXPECT_EQ(g.id, FileSystem::ComputeFileId("maps"));
  EXPECT_EQ(g.latest_version, 3);
  EXPECT_EQ(g.base_version, 3);
  EXPECT_TRUE(VersionFile::IsGroupReachable(g));

  // The full package holds the two members left and the deleted record of
  // the third: a player starting from it holds every member at its listed
  // version.
  auto full = Package(DownloadPackage::Name(g.id, 0, 3), g.base_size, g.base_index_size);
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(std::count_if(full.begin(), full.end(), IsDeleted), 1);
  ASSERT_EQ(g.deltas.size(), 2u);
  // From version 1: b changed (at 2) and c deleted (at 3). From version 2: only c.
  for (const VersionFile::Delta& d : g.deltas) {
    auto entries = Package(DownloadPackage::Name(g.id, d.from_version, 3), d.package_size, d.index_size);
    EXPECT_EQ(entries.size(), d.from_version == 1 ? 2u : 1u) << d.from_version;
    for (const auto& e : entries) {
      if (e.file_id == FileSystem::ComputeFileId("maps/c.map")) {
        EXPECT_TRUE(IsDeleted(e));
      }
    }
  }
  const VersionFile::Entry* a = Find(g.members, "maps/a.map");
  const VersionFile::Entry* b = Find(g.members, "maps/b.map");
  const VersionFile::Entry* gone = Find(g.members, "maps/c.map");
  ASSERT_TRUE(a && b && gone);
  EXPECT_EQ(a->version, 1);
  EXPECT_EQ(b->version, 2);
  EXPECT_TRUE(gone->deleted);
  EXPECT_EQ(gone->version, 3);
}

// What the loader does with a published directory: a file listed with a
// version is fetched by id as "<id>_0_<version>.pak" with the listed size, a
// group member too when its group is current but the member is not.
TEST_F(Publishing, EveryListedFileHasAPackageOfItsOwnWithTheListedSize) {
  Run();
  Write("maps/b.map", "map b v2");
  fs::remove(release_ / "readme.txt");
  Run();
  fs::remove(release_ / "maps/c.map");
  Run();
  VersionFile::Contents c = VersionFileNow();
  for (const auto& e : c.plain) {
    if (e.deleted) {
      EXPECT_EQ(e.package_size, 0u);  // never fetched
    } else {
      ExpectOwnPackage(e, "plain");
    }
  }
  for (const auto& link : c.links) {
    ExpectOwnPackage(link.target, "link target");
    for (const auto& e : link.linked) ExpectOwnPackage(e, "linked");
  }
  ASSERT_EQ(c.groups.size(), 1u);
  ASSERT_EQ(c.groups[0].members.size(), 3u);
  for (const auto& e : c.groups[0].members) ExpectOwnPackage(e, "member");
  EXPECT_TRUE(Find(c.groups[0].members, "maps/c.map")->deleted);
}

// A player's store after taking the group's package for the version it holds
// (the delta from the highest version not above it, else the full package):
// every member must then be current, or the group never becomes ready.
TEST_F(Publishing, EveryInstalledGroupVersionReachesEveryMemberAtItsListedVersion) {
  Run();  // 1: a, b, c
  Write("maps/b.map", "map b v2");
  Run();  // 2: b changed
  fs::remove(release_ / "maps/c.map");
  Write("maps/d.map", "map d v3");
  Run();  // 3: c deleted, d new
  Write("maps/a.map", "map a v4");
  Run();  // 4: a changed
  const VersionFile::GroupRecord g = VersionFileNow().groups.at(0);
  ASSERT_EQ(g.latest_version, 4);

  using Store = std::map<uint64_t, uint16_t>;  // id -> version held
  auto apply = [&](Store& store, const std::string& name, uint32_t size, uint32_t index_size) {
    for (const auto& e : Package(name, size, index_size)) {
      if (store[e.file_id] < e.version) store[e.file_id] = e.version;  // the store keeps the newer one
    }
  };
  for (uint16_t installed = 0; installed < g.latest_version; ++installed) {
    SCOPED_TRACE(installed);
    Store store;
    if (installed != 0) {
      // What the full package of that version left behind.
      const std::string full = DownloadPackage::Name(g.id, 0, installed);
      std::string bytes = testutil::ReadFile(publish_ / full);
      auto header = FileSystem::IndexBlockHead::Decode(reinterpret_cast<const unsigned char*>(bytes.data()) + 16);
      apply(store, full, static_cast<uint32_t>(bytes.size()), DownloadPackage::IndexSize(header.count));
    }
    const VersionFile::Delta* delta = nullptr;
    for (const auto& d : g.deltas) {
      if (d.from_version <= installed && (!delta || d.from_version > delta->from_version)) delta = &d;
    }
    if (delta) {
      apply(store, DownloadPackage::Name(g.id, delta->from_version, g.latest_version), delta->package_size,
            delta->index_size);
    } else {
      apply(store, DownloadPackage::Name(g.id, 0, g.base_version), g.base_size, g.base_index_size);
    }
    for (const auto& m : g.members) EXPECT_EQ(store[m.id], m.version) << std::hex << m.id;
  }
}

// A directory published before packages were laid out back to back: its
// packages stay for players still fetching them, and everything listed now
// gets a new version whose packages have the current layout.
TEST_F(Publishing, RepublishingAnOlderPublishDirectoryGivesEverythingNewPackages) {
  Run();
  const VersionFile::Contents before = VersionFileNow();
  const std::string old_dll_name = DownloadPackage::Name(Find(before.plain, "game.dll")->id, 0, 1);
  const std::string old_dll = testutil::ReadFile(publish_ / old_dll_name);
  // The state as an older publisher wrote it: no layout line.
  std::string state = testutil::ReadFile(publish_ / Publish::kStateFileName);
  const size_t layout = state.find("layout ");
  ASSERT_NE(layout, std::string::npos);
  state.erase(layout, state.find('\n', layout) + 1 - layout);
  testutil::WriteFile(publish_ / Publish::kStateFileName, state);

  Publish::Report report = Run();
  EXPECT_EQ(report.version_file_version, 2u);
  VersionFile::Contents c = VersionFileNow();
  for (const auto& e : c.plain) {
    EXPECT_EQ(e.version, 2) << std::hex << e.id;
    ExpectOwnPackage(e, "plain");
  }
  for (const auto& link : c.links) EXPECT_EQ(link.target.version, 2);
  const VersionFile::GroupRecord& g = c.groups.at(0);
  EXPECT_EQ(g.latest_version, 2);
  Package(DownloadPackage::Name(g.id, 0, 2), g.base_size, g.base_index_size);
  for (const auto& m : g.members) {
    EXPECT_EQ(m.version, 1);  // unchanged content keeps its version
    ExpectOwnPackage(m, "member");
  }
  EXPECT_EQ(testutil::ReadFile(publish_ / old_dll_name), old_dll);

  EXPECT_EQ(Run().packages_written, 0u);
}

// A publish killed after writing game.dll's new package and before its state
// was written, then run again after the operator changed game.dll once more:
// the new content gets a version of its own, never the killed run's package.
TEST_F(Publishing, AfterAKilledPublishAChangedFileNeverReusesThePackageOfItsVersion) {
  Run();
  const std::string state_one = testutil::ReadFile(publish_ / Publish::kStateFileName);
  Write("game.dll", "MZ game code, second");
  Write("maps/b.map", "map b v2");
  ASSERT_EQ(Run().version_file_version, 2u);
  // What the killed run left: the first state, plus the record of every
  // package it wrote (each reaches the state file before its package does).
  std::string killed = state_one;
  std::istringstream lines(testutil::ReadFile(publish_ / Publish::kStateFileName));
  std::string line;
  int records = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("package ", 0) == 0 && state_one.find(line) == std::string::npos) {
      killed += line + "\n";
      ++records;
    }
  }
  ASSERT_GE(records, 3);
  testutil::WriteFile(publish_ / Publish::kStateFileName, killed);
  const uint64_t dll_id = FileSystem::ComputeFileId("game.dll");
  const std::string killed_package = testutil::ReadFile(publish_ / DownloadPackage::Name(dll_id, 0, 2));

  Write("game.dll", "MZ game code, third");
  Publish::Report report = Run();
  EXPECT_EQ(report.version_file_version, 3u);  // version 2 may have reached players
  VersionFile::Contents c = VersionFileNow();
  const VersionFile::Entry* dll = Find(c.plain, "game.dll");
  ASSERT_NE(dll, nullptr);
  EXPECT_EQ(dll->version, 3);
  std::string bytes;
  auto entries = Package(DownloadPackage::Name(dll_id, 0, 3), dll->package_size, 68, &bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(bytes.find("MZ game code, third"), std::string::npos);
  // The killed run's package keeps its bytes.
  EXPECT_EQ(testutil::ReadFile(publish_ / DownloadPackage::Name(dll_id, 0, 2)), killed_package);
  // The group goes above the version the killed run used too.
  EXPECT_EQ(c.groups.at(0).latest_version, 3);
  for (const auto& m : c.groups.at(0).members) ExpectOwnPackage(m, "member");
  EXPECT_EQ(Run().packages_written, 0u);
}

// A package in the publish directory whose bytes differ from what the
// publisher wrote under its name, or one it never wrote where it is about to
// write, is refused by name; nothing is published meanwhile.
TEST_F(Publishing, APackageThatIsNotWhatThePublisherWroteIsRefusedByName) {
  Run();
  const VersionFile::Contents c = VersionFileNow();
  Write("readme.txt", "changed");
  Publish::Report report;
  std::string error;
  const std::string foreign = DownloadPackage::Name(FileSystem::ComputeFileId("readme.txt"), 0, 2);
  testutil::WriteFile(publish_ / foreign, "not from the publisher");
  EXPECT_FALSE(Publish::PublishRelease(manifest_, release_, publish_, report, error));
  EXPECT_NE(error.find(foreign), std::string::npos) << error;
  EXPECT_NE(error.find("was not written by the publisher"), std::string::npos) << error;
  fs::remove(publish_ / foreign);

  const std::string member = DownloadPackage::Name(c.groups.at(0).members.at(0).id, 0, 1);
  std::string bytes = testutil::ReadFile(publish_ / member);
  const std::string original = bytes;
  bytes[bytes.size() - 1] ^= 0x20;
  testutil::WriteFile(publish_ / member, bytes);
  EXPECT_FALSE(Publish::PublishRelease(manifest_, release_, publish_, report, error));
  EXPECT_NE(error.find(member), std::string::npos) << error;
  EXPECT_NE(error.find("differs from the package the publisher wrote"), std::string::npos) << error;
  // Nothing was announced meanwhile.
  EXPECT_FALSE(fs::exists(publish_ / DownloadPackage::Name(FileSystem::ComputeFileId("version.pcfg"), 0, 2)));
  EXPECT_EQ(testutil::ReadFile(publish_ / member), bytes);

  testutil::WriteFile(publish_ / member, original);
  EXPECT_EQ(Run().version_file_version, 2u);
  // readme.txt goes above the version the refused run wrote its package at.
  EXPECT_EQ(Find(VersionFileNow().plain, "readme.txt")->version, 3);
}

// A state written before packages were recorded: the packages there are
// taken as they are, and recorded from then on.
TEST_F(Publishing, AStateWithoutPackageRecordsRecordsThePackagesThere) {
  Run();
  std::string state = testutil::ReadFile(publish_ / Publish::kStateFileName);
  std::string older;
  std::istringstream lines(state);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("package ", 0) != 0) older += line + "\n";
  ASSERT_NE(older, state);
  testutil::WriteFile(publish_ / Publish::kStateFileName, older);
  Write("readme.txt", "changed");
  EXPECT_EQ(Run().version_file_version, 2u);
  state = testutil::ReadFile(publish_ / Publish::kStateFileName);
  for (const auto& entry : fs::directory_iterator(publish_)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".pak") {
      EXPECT_NE(state.find(" " + name + "\n"), std::string::npos) << name;
    }
  }
}

// An operator may move files between single files and groups by changing the
// manifest. A player keeps the highest version of an id it ever got, and a
// package name never changes its bytes: the moved file's versions go on
// rising, and the group it left does not list it as deleted.
TEST_F(Publishing, AFileMovedBetweenSingleFilesAndGroupsKeepsRisingVersions) {
  auto with = [&](const std::string& extra) {
    std::string error;
    ASSERT_TRUE(Publish::ParseManifest("product frhlw\nloose game.dll\ngroup maps maps\n" + extra, manifest_, error));
  };
  fs::create_directories(release_ / "docs" / "sub");
  Write("docs/sub/extra.txt", "extra");
  Write("docs/guide.txt", "guide v1");
  Run();
  Write("docs/guide.txt", "guide v2");
  Run();
  Write("docs/guide.txt", "guide v3");
  Run();
  ASSERT_EQ(Find(VersionFileNow().plain, "docs/guide.txt")->version, 3);

  // Into a new group: above its last single-file version.
  with("group docs docs\n");
  Run();
  VersionFile::Contents c = VersionFileNow();
  EXPECT_EQ(Find(c.plain, "docs/guide.txt"), nullptr);
  const VersionFile::GroupRecord* docs = nullptr;
  for (const auto& g : c.groups) {
    if (g.id == FileSystem::ComputeFileId("docs")) docs = &g;
  }
  ASSERT_NE(docs, nullptr);
  const VersionFile::Entry* member = Find(docs->members, "docs/guide.txt");
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->version, 4);
  ExpectOwnPackage(*member, "member");
  for (const auto& e :
       Package(DownloadPackage::Name(docs->id, 0, docs->base_version), docs->base_size, docs->base_index_size)) {
    if (e.file_id == member->id) {
      EXPECT_EQ(e.version, 4);
    }
  }

  // Out of the group again while the group stays: a single file above its
  // member version, which the group no longer lists at all.
  with("group docs docs/sub\n");
  Run();
  c = VersionFileNow();
  const VersionFile::Entry* single = Find(c.plain, "docs/guide.txt");
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->version, 5);
  EXPECT_FALSE(single->deleted);
  ExpectOwnPackage(*single, "single");
  for (const auto& g : c.groups) {
    EXPECT_EQ(Find(g.members, "docs/guide.txt"), nullptr);
    if (g.id == FileSystem::ComputeFileId("docs")) {
      EXPECT_EQ(g.latest_version, 2);  // it changed: one member less
      EXPECT_EQ(Package(DownloadPackage::Name(g.id, 0, g.base_version), g.base_size, g.base_index_size).size(), 1u);
    }
  }
}

// An idle task's text list becomes its list file, published like any file;
// the text itself is not published, and names that are neither a file nor a
// group are refused.
TEST_F(Publishing, IdleTaskListsArePublishedFromTheirTextLists) {
  fs::create_directories(release_ / "lists");
  fs::create_directories(release_ / "tasks");
  Write("lists/first.txt", "# what the first level needs\nmaps\nreadme.txt  \n--\n\nsecret/key.dat # later\n");
  manifest_.idle.push_back({"tasks/level1", "lists/first.txt"});
  Run();
  VersionFile::Contents c = VersionFileNow();
  EXPECT_EQ(Find(c.plain, "lists/first.txt"), nullptr);
  const VersionFile::Entry* list = Find(c.plain, "tasks/level1.idleupdate.pcfg");
  ASSERT_NE(list, nullptr);
  std::string bytes;
  auto entries = Package(DownloadPackage::Name(list->id, 0, list->version), list->package_size, 68, &bytes);
  ASSERT_EQ(entries.size(), 1u);
  IdleTaskFile::Lists lists;
  ASSERT_TRUE(IdleTaskFile::Read(reinterpret_cast<const uint8_t*>(bytes.data()) + entries[0].offset,
                                 entries[0].stored_size, lists));
  EXPECT_EQ(lists.first,
            (std::vector<uint64_t>{FileSystem::ComputeFileId("maps"), FileSystem::ComputeFileId("readme.txt")}));
  EXPECT_EQ(lists.second, std::vector<uint64_t>{FileSystem::ComputeFileId("secret/key.dat")});
  // Unchanged lists publish nothing new.
  EXPECT_EQ(Run().packages_written, 0u);

  struct {
    const char* text;
    const char* error;
  } bad[] = {{"maps\nnot/there.txt\n", "line 2: not/there.txt is neither a file of the release nor a group"},
             {"maps\n--\nreadme.txt\n--\n", "line 4: a second \"--\""},
             {"lists/first.txt\n", "is neither a file"}};
  for (const auto& b : bad) {
    Write("lists/bad.txt", b.text);
    Publish::Manifest manifest = manifest_;
    manifest.idle.push_back({"tasks/bad", "lists/bad.txt"});
    Publish::Report report;
    std::string error;
    EXPECT_FALSE(Publish::PublishRelease(manifest, release_, publish_, report, error)) << b.text;
    EXPECT_NE(error.find(b.error), std::string::npos) << error;
  }
  Publish::Manifest clash = manifest_;
  Write("tasks/level1.idleupdate.pcfg", "in the release already");
  Publish::Report report;
  std::string error;
  EXPECT_FALSE(Publish::PublishRelease(clash, release_, publish_, report, error));
}

}  // namespace
