/*
 * Checks LogMgr, which writes lines with time and level to gameupdater.log in the current
 * directory, along with NormaliseLineEnd, which finishes each line, and ForwardStoreLine, which
 * writes through the shared instance. Every LogFile test runs inside its own temporary directory.
 * Lines reach the file between Open and Close, and the tests close the log before they read it
 * back.
 */
#include "config/log_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

struct EndCase {
  const char* body;
  const char* expected;
};

class LineEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(LineEndTest, EndsInExactlyOneCrLf) {
  // The line end is written in place, so the buffer needs room beyond the longest body.
  char buffer[32];
  std::strcpy(buffer, GetParam().body);
  size_t n = NormaliseLineEnd(buffer, std::strlen(buffer));
  EXPECT_EQ(std::string(buffer, n), GetParam().expected);
}

// The rows fit one rule: drop one trailing CR, then one trailing LF, then append CR LF. That order
// explains why "abc\n\r" loses both characters while "abc\r\n" loses only its LF and keeps the CR.
INSTANTIATE_TEST_SUITE_P(Ends, LineEndTest,
                         testing::Values(EndCase{"abc", "abc\r\n"}, EndCase{"abc\n", "abc\r\n"},
                                         EndCase{"abc\r", "abc\r\n"}, EndCase{"abc\n\r", "abc\r\n"},
                                         EndCase{"", "\r\n"}, EndCase{"\n", "\r\n"}, EndCase{"\r", "\r\n"},
                                         EndCase{"abc\r\n", "abc\r\r\n"}));

class LogFile : public testing::Test {
 protected:
  // Declaration order matters: cwd_ is built from dir_, and members are destroyed in reverse, so
  // log_ and cwd_ go before the directory they use.
  testutil::TempDir dir_;
  testutil::ScopedCurrentDir cwd_{dir_.path()};
  LogMgr log_;

  std::string Contents() { return testutil::ReadFile(dir_.path() / "gameupdater.log"); }
};

TEST_F(LogFile, PrintBeforeOpenCreatesNoFile) {
  // A line dropped because no log is open counts as success, so callers may print at any time.
  EXPECT_TRUE(log_.Print(INF, "dropped %d", 1));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "gameupdater.log"));
}

TEST_F(LogFile, LinesCarryHeaderLevelAndCrLf) {
  ASSERT_TRUE(log_.Open());
  EXPECT_TRUE(log_.Print(WAR, "value %u", 7u));
  // Unknown levels and a null format are refused, unlike the dropped line after Close, which
  // returns true.
  EXPECT_FALSE(log_.Print(3, "level three"));
  EXPECT_FALSE(log_.Print(9, "level nine"));
  EXPECT_FALSE(log_.Print(INF, nullptr));
  log_.Close();
  EXPECT_TRUE(log_.Print(ERR, "after close"));

  std::string text = Contents();
  std::regex line(R"(\d{4}/\d{2}/\d{2}-\d{2}:\d{2}:\d{2}<(INF|WAR|ERR)>: [^\r\n]*\r\n)");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    lines.push_back(it->str());
  }
  // Open and Close each write a line of their own around the one printed here.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find("<INF>: Init log manager \"gameupdater.log\" success.\r\n"), std::string::npos);
  EXPECT_NE(lines[1].find("<WAR>: value 7\r\n"), std::string::npos);
  EXPECT_NE(lines[2].find("<INF>: Exit log manager.\r\n"), std::string::npos);
  EXPECT_EQ(text.find("level"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
}

TEST_F(LogFile, OpenTruncatesAndOverlongBodyIsDropped) {
  ASSERT_TRUE(log_.Open());
  log_.Print(INF, "first run");
  log_.Close();
  ASSERT_TRUE(log_.Open());
  std::string big(5000, 'x');
  // A body that is too long is dropped whole, not shortened. The limit lies somewhere from 4092,
  // which is still written, to below 5000.
  EXPECT_FALSE(log_.Print(INF, "%s", big.c_str()));
  std::string fits(4092, 'y');
  EXPECT_TRUE(log_.Print(INF, "%s", fits.c_str()));
  log_.Close();
  std::string text = Contents();
  EXPECT_EQ(text.find("first run"), std::string::npos);
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
  EXPECT_NE(text.find(fits + "\r\n"), std::string::npos);
}

TEST_F(LogFile, StoreLinesAreForwardedUnchangedWithMappedLevels) {
  // The shared instance outlives this test, so it has to be closed here before the temporary
  // directory goes away.
  LogMgr& global = LogMgr::Instance();
  ASSERT_TRUE(global.Open());
  // The text must be passed on as data: used as a format, its "%s" and "%n" would look for
  // arguments that do not exist. Level 0 becomes INF, 1 becomes WAR and 7 becomes ERR.
  ForwardStoreLine(0, "100% done %s %n");
  ForwardStoreLine(1, "warn");
  ForwardStoreLine(7, "odd level");
  global.Close();
  std::string text = Contents();
  EXPECT_NE(text.find("<INF>: 100% done %s %n\r\n"), std::string::npos);
  EXPECT_NE(text.find("<WAR>: warn\r\n"), std::string::npos);
  EXPECT_NE(text.find("<ERR>: odd level\r\n"), std::string::npos);
}

TEST_F(LogFile, LinesFromThreadsNeverInterleave) {
  ASSERT_TRUE(log_.Open());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // Each thread repeats its own letter, so a body mixed from two threads cannot equal 200
      // copies of its first character.
      std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) log_.Print(INF, "%s", body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  log_.Close();
  std::string text = Contents();
  size_t count = 0;
  for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    std::string line = text.substr(pos, end - pos);
    size_t body = line.find(">: ");
    ASSERT_NE(body, std::string::npos) << line;
    std::string b = line.substr(body + 3);
    if (b.size() != 200) continue;  // the open and close lines
    EXPECT_EQ(b, std::string(200, b[0]));
    ++count;
  }
  // Four threads write 200 lines each; a lost or torn line would change the count.
  EXPECT_EQ(count, 800u);
}

}  // namespace
