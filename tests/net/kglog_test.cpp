/*
 * Drives the log through KGLogInit, KGLogPrintf and KGLogUnInit and checks the finished lines,
 * either captured in memory or read back from temporary folders. The log is one state for the
 * whole process, so the tests that write files switch it on themselves and off again before they
 * end. They also shut it down before reading, so that the files are complete. The path strings are
 * kept in locals that outlive the logging, because the parameters hold bare pointers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "net/kglog.h"
#include "net_test_util.h"
#include "test_util.h"

using namespace nettest;

TEST(KGLog, LinesCarryTimeLevelAndThreadAndEndWithANewline) {
  LogCapture log;
  EXPECT_EQ(KGLogPrintf(KGLOG_WARNING, "value %d", 5), 1);
  // 15 modulo 8 is 7, which prints as DEBUG.
  EXPECT_EQ(KGLogPrintf(15, "already ended\n"), 1);  // level taken modulo 8
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{8}-\d{6}<WARN :[^>]+>: value 5\n)"))) << lines[0];
  EXPECT_NE(lines[1].find("<DEBUG:"), std::string::npos);
  // The 16 characters are ": ", the 13 of the text and one newline, so a message that already ends
  // in a newline gets no second one.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 16), ": already ended\n");

  KGLogPrintf(KGLOG_INFO, "%s", std::string(3000, 'x').c_str());
  lines = log.Lines();
  EXPECT_EQ(lines[2].size(), 2047u);  // cut, the last character replaced by '\n'
  EXPECT_EQ(lines[2].back(), '\n');
}

TEST(KGLog, OffUnlessSwitchedOn) {
  testutil::TempDir dir;
  // Moves into the empty folder, so a log file created under a relative path would be noticed.
  testutil::ScopedCurrentDir cwd(dir.path());
  KGLogUnInit();
  // A dropped message still counts as success.
  EXPECT_EQ(KGLogPrintf(KGLOG_ERR, "dropped"), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(KGLog, WritesDayFoldersAndRotatesOnTheLineLimit) {
  testutil::TempDir dir;
  // Neither "logs" nor "days" exists yet; the log has to create both.
  const std::string path = (dir.path() / "logs").string() + "/";
  const std::string root = (dir.path() / "logs" / "days").string() + "/";
  KGLOG_PARAM param;
  param.szPath = path.c_str();
  param.szRootPath = root.c_str();
  param.szIdent = "net";
  param.uOptions = KGLOG_OPTION_FILE;
  param.uMaxLineEachFile = 2;
  KGLogInit(param, nullptr);
  // Two lines fill the first file, so the third forces the change.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KGLogPrintf(KGLOG_INFO, "line %d", i), 1);
  KGLogUnInit();

  std::vector<std::filesystem::path> dayFolders(std::filesystem::directory_iterator(root), {});
  ASSERT_EQ(dayFolders.size(), 1u);
  EXPECT_TRUE(std::regex_match(dayFolders[0].filename().string(), std::regex(R"(\d{4}_\d{2}_\d{2})")));
  size_t files = 0, lines = 0;
  for (auto& f : std::filesystem::directory_iterator(dayFolders[0])) {
    ++files;
    EXPECT_TRUE(
        std::regex_match(f.path().filename().string(), std::regex(R"(net_\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}\.log)")));
    const std::string text = testutil::ReadFile(f.path());
    lines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The third line opens a new file: a second one, or (named within the same
  // second) the same name truncated.
  EXPECT_TRUE((files == 2 && lines == 3) || (files == 1 && lines == 1)) << files << " " << lines;
}

TEST(KGLog, SingleFileModeKeepsOneFile) {
  testutil::TempDir dir;
  const std::string path = dir.path().string() + "/";
  KGLOG_PARAM param;
  param.szPath = path.c_str();
  // In this mode the identifier is the complete file name, with no date or extension added.
  param.szIdent = "single.log";
  param.uOptions = KGLOG_OPTION_FILE | KGLOG_OPTION_SINGLE_FILE;
  KGLogInit(param, nullptr);
  for (int i = 0; i < 5; ++i) KGLogPrintf(KGLOG_ERR, "line %d", i);
  KGLogUnInit();
  const std::string text = testutil::ReadFile(dir.path() / "single.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_NE(text.find("<ERROR:"), std::string::npos);
}

TEST(KGLog, UncreatableDirectoryFailsTheReport) {
  testutil::TempDir dir;
  // A regular file stands where a folder is needed, so creating "sub" below it fails whatever
  // rights the test runs with.
  testutil::WriteFile(dir.path() / "file", "x");
  const std::string path = (dir.path() / "file" / "sub").string() + "/";
  KGLOG_PARAM param;
  param.szPath = path.c_str();
  param.szIdent = "x";
  param.uOptions = KGLOG_OPTION_FILE | KGLOG_OPTION_SINGLE_FILE;
  KGLogInit(param, nullptr);
  // The failure is checked on the print call, which returns 0 here, unlike the 1 for a message
  // dropped while the log is off.
  EXPECT_EQ(KGLogPrintf(KGLOG_ERR, "nowhere"), 0);
  KGLogUnInit();
}
