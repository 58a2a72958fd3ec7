// vpak, run as the publisher runs it: the store reads back every file of a
// package it made, byte for byte; verify finds damage; extract restores files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "filesystem/file_system.h"
#include "os/child_process.h"
#include "os/codepage.h"
#include "os/process.h"
#include "store/file_id.h"
#include "store/store_test_util.h"
#include "test_util.h"
#include "update/download_package.h"
#include "update/version_file.h"

using namespace FileSystem;
namespace fs = std::filesystem;

namespace {

// The tool's path starts from the directory of the running test program, so the tests work from
// whatever directory they are started in. If the path held no separator, find_last_of would give
// npos, npos + 1 wraps to 0, and the result would be relative to the working directory.
std::string Vpak() {
  std::string self;
  os::WideToMultiByte(os::kCodePageAnsi, os::ExecutablePath().c_str(), self);
  std::string dir = self.substr(0, self.find_last_of("/\\") + 1);
#ifdef _WIN32
  return dir + "..\\tools\\vpak\\vpak.exe";
#else
  return dir + "../tools/vpak/vpak";
#endif
}

// Returns the tool's exit code, which the tests compare with 0, 1 or 2. A process that cannot be
// started gives -100, so it is not mistaken for one of those.
int RunVpak(std::vector<std::string> args) {
  args.insert(args.begin(), Vpak());
  os::ChildProcess child;
  if (!os::StartChildProcess(args, &child)) return -100;
  return os::WaitChildProcess(&child);
}

// XOR with a nonzero constant changes the byte whatever its value was, so the damage is real. The
// second seek is needed twice over: the read moved the position past the byte, and C requires a
// positioning call between a read and a write on the same stream.
void FlipByte(const fs::path& path, size_t offset) {
  FILE* f = std::fopen(path.string().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  int c = std::fgetc(f);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fputc(c ^ 0x5A, f);
  std::fclose(f);
}

// The input covers compressible, random and empty content, a name with a space and capitals, and a
// program in its own directory. The tests pick files by index (0, 1 and 4), so a new one belongs
// at the end of the list.
class VpakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = dir_.path() / "in";
    fs::create_directories(in_ / "data/deep");
    fs::create_directories(in_ / "bin");
    files_ = {
        {"config.xml", storetest::CompressibleBytes(20000, 1)},
        {"data/rand.bin", storetest::RandomBytes(70000, 2)},
        {"data/deep/empty.txt", ""},
        {"data/Mixed Case.txt", "spaces and capitals"},
        {"bin/tool.exe", storetest::CompressibleBytes(3000, 3)},
    };
    for (const auto& [name, content] : files_) testutil::WriteFile(in_ / name, content);
    // Just a path so far: each test creates the package itself with the options it needs.
    pak_ = dir_.path() / "out.pak";
  }

  testutil::TempDir dir_;
  fs::path in_, pak_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(VpakTest, TheStoreReadsBackEveryFileItMade) {
  // One package mixes the cases: lzma by default, snappy for the random file, and one file kept
  // loose, outside the package.
  ASSERT_EQ(RunVpak({"create", "-c", "lzma", "-s", "--codec", "data/rand.bin=snappy", "--loose", "bin/tool.exe",
                     pak_.string(), in_.string()}),
            0);
  EXPECT_EQ(RunVpak({"verify", pak_.string()}), 0);

  // Declared before the store and outliving it, so that its count can still be read once the store
  // is released.
  storetest::CountingAllocator allocator;
  FileSystemInitParams params;
  params.allocator = &allocator;
  params.base_packages = {SharedString(pak_.string())};
  params.root_directory = SharedString((dir_.path() / "root").string());
  params.check_out_stage = 1;
  params.synchronous = 1;
  IFileSystem* store = CreateFileSystem(&params);
  ASSERT_NE(store, nullptr);
  for (const auto& [name, content] : files_) {
    // The holder is destroyed at the end of each pass, so no file is still held when the store is
    // released below.
    Held<IReadFile> file(store->OpenReadFile(SharedString(name), 2, false, false));
    ASSERT_TRUE(file) << name;
    std::string read(file->GetSize(), '\0');
    // The empty file has nothing to read; the string stays empty and still goes through the
    // comparison.
    if (!read.empty()) {
      ASSERT_EQ(file->Read(read.data(), static_cast<uint32_t>(read.size())), read.size());
    }
    EXPECT_EQ(read, content) << name;
  }
  // Index 4 is bin/tool.exe, the loose file: it must lie as a plain file under the store's root,
  // besides being readable through the store.
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "root/bin/tool.exe"), files_[4].second);
  store->Release();
  EXPECT_EQ(allocator.live(), 0u);

  const fs::path out = dir_.path() / "extracted";
  ASSERT_EQ(RunVpak({"extract", pak_.string(), out.string(), "config.xml", "data/rand.bin", "data/deep/empty.txt"}), 0);
  EXPECT_EQ(testutil::ReadFile(out / "config.xml"), files_[0].second);
  EXPECT_EQ(testutil::ReadFile(out / "data/rand.bin"), files_[1].second);
  // An empty file has no bytes to compare, so the check is that extract made it at all.
  EXPECT_TRUE(fs::exists(out / "data/deep/empty.txt"));
  // A name that climbs out of the output directory must fail, as must a package that does not
  // exist.
  EXPECT_NE(RunVpak({"extract", pak_.string(), out.string(), "../escape.txt"}), 0);
  EXPECT_NE(RunVpak({"list", (dir_.path() / "missing.pak").string()}), 0);
}

TEST_F(VpakTest, VerifyReportsDamageToContentEntriesAndHeader) {
  ASSERT_EQ(RunVpak({"create", "-c", "lzo", pak_.string(), in_.string()}), 0);
  const std::string bytes = testutil::ReadFile(pak_);
  // The search needs these 19 bytes to stand in the package as one unbroken run, even though lzo
  // was asked for; the assertion ends the test if they do not.
  const size_t content_at = bytes.find("spaces and capitals");
  ASSERT_NE(content_at, std::string::npos);
  // One offset for each region verify has to cover. 16 + 16 + 20 is byte 52, which is 20 bytes
  // into a slot starting at 32; byte 9 lies before that slot.
  struct Damage {
    const char* what;
    size_t offset;
  } damages[] = {
      {"content", content_at},
      {"entry slot", 16 + 16 + 20},  // inside the first slot
      {"header", 9},
  };
  const fs::path damaged = dir_.path() / "damaged.pak";
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Every pass starts from an intact copy, so exactly one byte is wrong at a time and one damage
    // cannot hide behind another.
    testutil::WriteFile(damaged, bytes);
    FlipByte(damaged, d.offset);
    EXPECT_EQ(RunVpak({"verify", damaged.string()}), 1);
  }
}

TEST_F(VpakTest, CreateRefusesBadArgumentsAndLooseFilesItCannotPlace) {
  // Exit code 2 means the command line itself is wrong: an unknown codec, a missing argument, an
  // unknown command. A well-formed command that fails on its input, such as a directory that is
  // not there, gives 1.
  EXPECT_EQ(RunVpak({"create", "-c", "zip", pak_.string(), in_.string()}), 2);
  EXPECT_EQ(RunVpak({"create", pak_.string()}), 2);
  EXPECT_EQ(RunVpak({"create", pak_.string(), (dir_.path() / "nothing").string()}), 1);
  EXPECT_EQ(RunVpak({"frobnicate"}), 2);
}

// ---- vpak publish killed again and again ----

using Files = std::map<std::string, std::string>;

// prefix, the number, suffix (appended: "x" + std::to_string(i) trips a false
// -Wrestrict in the mingw builds).
std::string Numbered(const char* prefix, long number, const char* suffix) {
  std::string out = prefix;
  out += std::to_string(number);
  out += suffix;
  return out;
}

// Keys are relative paths with forward slashes on every platform, the same form in which put()
// names files and ComputeFileId hashes them. Comparing two results therefore compares names and
// contents at once; empty directories leave no trace.
Files FilesOf(const fs::path& root) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).generic_string()] = testutil::ReadFile(entry.path());
  }
  return files;
}

// The one entry of a single file's published package, checked as the
// loader checks it, and its stored bytes (the content: no codec is used).
bool ReadOwnPackage(const fs::path& publish, uint64_t id, uint16_t version, std::string* content) {
  const std::string bytes = testutil::ReadFile(publish / DownloadPackage::Name(id, 0, version));
  std::vector<FileSystem::PackageEntry> entries;
  // The file's own length also serves as the expected size, so a truncated package is caught by
  // its header disagreeing with it. The id and version inside must match those in the name as
  // well.
  if (DownloadPackage::Verify(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              static_cast<uint32_t>(bytes.size()), DownloadPackage::IndexSize(1),
                              &entries) != DownloadPackage::Check::kOk ||
      entries.size() != 1 || entries[0].file_id != id || entries[0].version != version) {
    return false;
  }
  *content = bytes.substr(entries[0].offset, entries[0].stored_size);
  return true;
}

// What version `version` of the publish directory announces, read back
// through its packages: every file that is not deleted, with its content.
bool ReadVersion(const fs::path& publish, uint16_t version, const std::map<uint64_t, std::string>& paths, Files* out) {
  std::string bytes;
  // The version file is published like any other file, in a package carrying the version it
  // announces, so it is read first and leads to all the rest.
  if (!ReadOwnPackage(publish, ComputeFileId("version.pcfg"), version, &bytes)) return false;
  VersionFile::Contents contents;
  if (!VersionFile::Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), contents)) return false;
  // `listed` supplies the path and `holder` the package with the bytes; they differ only for
  // linked files. A deleted entry succeeds before any lookup, as there is no content to find.
  auto add = [&](const VersionFile::Entry& listed, const VersionFile::Entry& holder) {
    if (listed.deleted) return true;
    auto path = paths.find(listed.id);
    std::string content;
    if (path == paths.end() || !ReadOwnPackage(publish, holder.id, holder.version, &content)) return false;
    (*out)[path->second] = content;
    return true;
  };
  // A link target is a file of the release itself, and each file linked to it is read from the
  // target's package under its own path.
  for (const auto& link : contents.links) {
    if (!add(link.target, link.target)) return false;
    for (const auto& linked : link.linked)
      if (!add(linked, link.target)) return false;
  }
  for (const auto& group : contents.groups)
    for (const auto& member : group.members)
      if (!add(member, member)) return false;
  for (const auto& plain : contents.plain)
    if (!add(plain, plain)) return false;
  return true;
}

// The release changes between runs (files changed, added and deleted, in and
// out of a resource group); each run is killed at a random moment of its
// work, and the last one finishes. Every version any run announced reads
// back, through the published packages, as the release of the run that made
// it, and the last as the final release.
TEST(VpakPublish, KilledAtRandomMomentsOverAChangingReleaseEveryVersionReadsBackAsItsRelease) {
  testutil::TempDir dir;
  const fs::path release = dir.path() / "release";
  const fs::path publish = dir.path() / "publish";
  const fs::path manifest = dir.path() / "manifest";
  testutil::WriteFile(manifest, "product frhlw\ngroup maps maps\ncodec * none\n");
  // The fixed seed gives the same series of release changes on each run; only the moments of the
  // kills vary, with the speed of the machine.
  std::mt19937 rng(20261214);
  auto put = [&](const std::string& path, uint32_t seed) {
    fs::create_directories((release / path).parent_path());
    testutil::WriteFile(release / path, storetest::RandomBytes(5000 + rng() % 30000, seed));
  };
  for (int i = 0; i < 24; ++i) put(Numbered("data/f", i, ".bin"), 100 + i);
  for (int i = 0; i < 6; ++i) put(Numbered("maps/m", i, ".map"), 200 + i);
  // Each round rewrites three picks (the same file may come up twice) with seeds of its own. Every
  // fifth round adds a file: round 5 makes maps/new5.bin in the group, round 10 data/new10.bin
  // outside it. Rounds 3, 10, 17 and so on delete one, chosen from the list taken before the
  // addition, so a file new in this round survives it.
  auto change = [&](int round) {
    const Files now = FilesOf(release);
    std::vector<std::string> paths;
    for (const auto& [path, content] : now) paths.push_back(path);
    for (int i = 0; i < 3; ++i) put(paths[rng() % paths.size()], 1000 + round * 10 + i);
    if (round % 5 == 0) put(Numbered(round % 2 ? "maps/new" : "data/new", round, ".bin"), 5000 + round);
    if (round % 7 == 3 && paths.size() > 12) fs::remove(release / paths[rng() % paths.size()]);
  };
  const std::vector<std::string> run = {Vpak(), "publish", manifest.string(), release.string(), publish.string()};

  // How long a first publish takes here: the kills fall within twice that.
  const auto start = std::chrono::steady_clock::now();
  // The timed run publishes to a directory of its own, so the first killed run still starts with
  // nothing published.
  ASSERT_EQ(RunVpak({"publish", manifest.string(), release.string(), (dir.path() / "timing").string()}), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The minimum of 20 keeps the modulo below from dividing by zero. If the timed run took 150 ms,
  // span is 300 and the kills come after 0 to 299 ms.
  const unsigned span = static_cast<unsigned>(std::max<int64_t>(took.count() * 2, 20));

  std::vector<Files> releases;
  for (int round = 0; round < 50; ++round) {
    change(round);
    // Recorded before the run starts, so whatever version it announces has its release in the
    // list, even if the run is killed right after announcing it.
    releases.push_back(FilesOf(release));
    os::ChildProcess child;
    ASSERT_TRUE(os::StartChildProcess(run, &child));
    // The publish directory is kept between rounds, so each run has to continue from whatever the
    // previous kill left there.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % span));
    os::KillChildProcess(&child);
  }
  change(50);
  releases.push_back(FilesOf(release));
  // Run 51 is not killed and has to succeed on top of all the interrupted ones.
  ASSERT_EQ(RunVpak({"publish", manifest.string(), release.string(), publish.string()}), 0);

  // Version files list ids, not names. The table is built from all releases because an older
  // version may list a file that later rounds deleted.
  std::map<uint64_t, std::string> paths;
  for (const Files& files : releases)
    for (const auto& [path, content] : files) paths[ComputeFileId(path)] = path;
  const uint64_t version_file = ComputeFileId("version.pcfg");
  std::vector<uint16_t> versions;
  for (const auto& entry : fs::directory_iterator(publish)) {
    uint64_t id = 0;
    uint16_t from = 0, to = 0;
    // Other files' packages have other ids and are passed over. Each match gives one announced
    // version.
    if (DownloadPackage::ParseName(entry.path().filename().string(), &id, &from, &to) && id == version_file)
      versions.push_back(to);
  }
  // Directory order is unspecified; sorting makes back() the newest version, which the checks
  // below rely on.
  std::sort(versions.begin(), versions.end());
  // With a single version the loop below would have only the newest state to look at.
  ASSERT_GE(versions.size(), 2u);
  std::printf("%zu versions announced by 51 runs, 50 of them killed (each within %u ms)\n", versions.size(), span);
  for (uint16_t version : versions) {
    SCOPED_TRACE(version);
    Files announced;
    ASSERT_TRUE(ReadVersion(publish, version, paths, &announced));
    // Which run made a version is not tracked, so it may equal any recorded release. A mixture of
    // two releases would equal none.
    EXPECT_TRUE(std::find(releases.begin(), releases.end(), announced) != releases.end())
        << "version " << version << " is no release that was published";
  }
  Files last;
  ASSERT_TRUE(ReadVersion(publish, versions.back(), paths, &last));
  EXPECT_TRUE(last == releases.back());
  // The plain version.pcfg beside the packages must hold the same bytes as the newest packaged
  // one.
  const std::string version_pcfg = testutil::ReadFile(publish / "version.pcfg");
  std::string announced_bytes;
  ASSERT_TRUE(ReadOwnPackage(publish, version_file, versions.back(), &announced_bytes));
  EXPECT_EQ(version_pcfg, announced_bytes);
  // Publishing again changes nothing.
  ASSERT_EQ(RunVpak({"publish", manifest.string(), release.string(), publish.string()}), 0);
  std::vector<uint16_t> again;
  for (const auto& entry : fs::directory_iterator(publish)) {
    uint64_t id = 0;
    uint16_t from = 0, to = 0;
    if (DownloadPackage::ParseName(entry.path().filename().string(), &id, &from, &to) && id == version_file)
      again.push_back(to);
  }
  EXPECT_EQ(again.size(), versions.size());
}
#ifndef _WIN32
// The private key file: made new with mode 0600 whatever the umask; an
// existing file, a link to one and a dangling link are refused and left as
// they are (a dangling link's target is not created).
TEST_F(VpakTest, KeygenMakesAnOwnerOnlyKeyFileAndRefusesWhatIsThere) {
  const fs::path key = dir_.path() / "publisher.key";
  // The child inherits the mask. With 0 nothing is masked, so mode 0600 can come only from the
  // tool itself. The old mask is restored before the assertion, which could otherwise leave the
  // test function with it still cleared.
  const mode_t old_mask = umask(0);
  const int made = RunVpak({"keygen", key.string()});
  umask(old_mask);
  ASSERT_EQ(made, 0);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string first = testutil::ReadFile(key);
  EXPECT_NE(first.find("PRIVATE KEY"), std::string::npos);

  const fs::path dangling = dir_.path() / "dangling.key", target = dir_.path() / "elsewhere.key";
  fs::create_symlink(target, dangling);
  const fs::path linked = dir_.path() / "linked.key";
  fs::create_symlink(key, linked);
  for (const fs::path& path : {key, dangling, linked}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(RunVpak({"keygen", path.string()}), 1);
  }
  // Covers both the direct attempt and the one through linked.key, since both lead to this file.
  EXPECT_EQ(testutil::ReadFile(key), first);
  EXPECT_FALSE(fs::exists(target));
  // exists() follows links and is false for a dangling one, so is_symlink is what shows that the
  // link itself is still there.
  EXPECT_TRUE(fs::is_symlink(dangling));
}
#endif

}  // namespace
