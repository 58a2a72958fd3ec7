// vpak, run as the publisher runs it: the store reads back every file of a
// package it made, byte for byte; verify finds damage; extract restores files.
#include <gtest/gtest.h>

#include <cstdio>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "filesystem/file_system.h"
#include "os/child_process.h"
#include "os/codepage.h"
#include "os/process.h"
#include "store/store_test_util.h"
#include "test_util.h"

using namespace FileSystem;
namespace fs = std::filesystem;

namespace {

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

int RunVpak(std::vector<std::string> args) {
  args.insert(args.begin(), Vpak());
  os::ChildProcess child;
  if (!os::StartChildProcess(args, &child)) return -100;
  return os::WaitChildProcess(&child);
}

void FlipByte(const fs::path& path, size_t offset) {
  FILE* f = std::fopen(path.string().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  int c = std::fgetc(f);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fputc(c ^ 0x5A, f);
  std::fclose(f);
}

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
    pak_ = dir_.path() / "out.pak";
  }

  testutil::TempDir dir_;
  fs::path in_, pak_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(VpakTest, TheStoreReadsBackEveryFileItMade) {
  ASSERT_EQ(RunVpak({"create", "-c", "lzma", "-s", "--codec", "data/rand.bin=snappy", "--loose", "bin/tool.exe",
                     pak_.string(), in_.string()}),
            0);
  EXPECT_EQ(RunVpak({"verify", pak_.string()}), 0);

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
    Held<IReadFile> file(store->OpenReadFile(SharedString(name), 2, false, false));
    ASSERT_TRUE(file) << name;
    std::string read(file->GetSize(), '\0');
    if (!read.empty()) {
      ASSERT_EQ(file->Read(read.data(), static_cast<uint32_t>(read.size())), read.size());
    }
    EXPECT_EQ(read, content) << name;
  }
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "root/bin/tool.exe"), files_[4].second);
  store->Release();
  EXPECT_EQ(allocator.live(), 0u);

  const fs::path out = dir_.path() / "extracted";
  ASSERT_EQ(RunVpak({"extract", pak_.string(), out.string(), "config.xml", "data/rand.bin", "data/deep/empty.txt"}), 0);
  EXPECT_EQ(testutil::ReadFile(out / "config.xml"), files_[0].second);
  EXPECT_EQ(testutil::ReadFile(out / "data/rand.bin"), files_[1].second);
  EXPECT_TRUE(fs::exists(out / "data/deep/empty.txt"));
  EXPECT_NE(RunVpak({"extract", pak_.string(), out.string(), "../escape.txt"}), 0);
  EXPECT_NE(RunVpak({"list", (dir_.path() / "missing.pak").string()}), 0);
}

TEST_F(VpakTest, VerifyReportsDamageToContentEntriesAndHeader) {
  ASSERT_EQ(RunVpak({"create", "-c", "lzo", pak_.string(), in_.string()}), 0);
  const std::string bytes = testutil::ReadFile(pak_);
  const size_t content_at = bytes.find("spaces and capitals");
  ASSERT_NE(content_at, std::string::npos);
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
    testutil::WriteFile(damaged, bytes);
    FlipByte(damaged, d.offset);
    EXPECT_EQ(RunVpak({"verify", damaged.string()}), 1);
  }
}

TEST_F(VpakTest, CreateRefusesBadArgumentsAndLooseFilesItCannotPlace) {
  EXPECT_EQ(RunVpak({"create", "-c", "zip", pak_.string(), in_.string()}), 2);
  EXPECT_EQ(RunVpak({"create", pak_.string()}), 2);
  EXPECT_EQ(RunVpak({"create", pak_.string(), (dir_.path() / "nothing").string()}), 1);
  EXPECT_EQ(RunVpak({"frobnicate"}), 2);
}

#ifndef _WIN32
// The private key file: made new with mode 0600 whatever the umask; an
// existing file, a link to one and a dangling link are refused and left as
// they are (a dangling link's target is not created).
TEST_F(VpakTest, KeygenMakesAnOwnerOnlyKeyFileAndRefusesWhatIsThere) {
  const fs::path key = dir_.path() / "publisher.key";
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
  EXPECT_EQ(testutil::ReadFile(key), first);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(dangling));
}
#endif

}  // namespace
