/*
 * Runs the file attribute, write time, directory and move helpers on real files in a temporary
 * directory. Each change is read back, so a helper that only reports success is not enough.
 */
#include "os/file_info.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(FileInfo, TimesAndReadOnlyAttributeRoundTrip) {
  testutil::TempDir dir;
  std::string path = (dir.path() / "game.dll").string();
  testutil::WriteFile(path, "MZ");
  // 2015-01-01 12:00:00.1234567 UTC in FILETIME units.
  const uint64_t when = 130645872001234567ull;
  ASSERT_TRUE(os::SetFileAttributesAndTime(path.c_str(), os::kFileAttributeReadOnly, when));
  uint32_t attributes = 0;
  uint64_t written = 0;
  ASSERT_TRUE(os::GetFileAttributesAndWriteTime(path.c_str(), &attributes, &written));
  // The time ends in 1234567 units of 100 ns, so equality shows that no precision is lost.
  EXPECT_EQ(written, when);
  EXPECT_TRUE(attributes & os::kFileAttributeReadOnly);
  // Times can still be set on a read-only file; clearing the attribute works.
  ASSERT_TRUE(os::SetFileAttributesAndTime(path.c_str(), os::kFileAttributeNormal, when + 10000000));
  ASSERT_TRUE(os::GetFileAttributesAndWriteTime(path.c_str(), &attributes, &written));
  EXPECT_EQ(written, when + 10000000);
  EXPECT_FALSE(attributes & os::kFileAttributeReadOnly);
  EXPECT_FALSE(os::SetFileAttributesAndTime((dir.path() / "missing").string().c_str(), 0x80, when));
}

TEST(FileInfo, DirectoriesAndMoves) {
  testutil::TempDir dir;
  std::string sub = (dir.path() / "removed_files").string();
  EXPECT_TRUE(os::CreateDirectoryAt(sub.c_str()));
  EXPECT_TRUE(os::CreateDirectoryAt(sub.c_str()));  // exists already
  EXPECT_TRUE(os::IsDirectory(sub.c_str()));
  std::string file = (dir.path() / "a.txt").string();
  testutil::WriteFile(file, "a");
  // Only an existing directory counts as success; a file of that name makes the call fail.
  EXPECT_FALSE(os::CreateDirectoryAt(file.c_str()));
  std::string target = (dir.path() / "removed_files" / "a.txt").string();
  EXPECT_TRUE(os::MoveFileTo(file.c_str(), target.c_str()));
  EXPECT_EQ(testutil::ReadFile(target), "a");
  testutil::WriteFile(file, "b");
  EXPECT_FALSE(os::MoveFileTo(file.c_str(), target.c_str()));  // never replaces
  EXPECT_EQ(testutil::ReadFile(target), "a");
}

}  // namespace
