#include "app/run_modes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "config/config_mgr.h"
#include "user/fake_user_environment.h"
#include "test_util.h"

namespace {

class RunModes : public testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::ScopedCurrentDir cwd_{dir_.path()};
  FakeUserEnvironment env_;

  void SetUp() override {
    const char xml[] =
        "<Config ProductName=\"frhlw\" RunPlace=\"LocalAppData\" CreateShortCutOnDeskTop=\"true\">"
        "<GameLoader Name=\"game.exe\"/><Stat Enable=\"false\"/></Config>";
    ASSERT_TRUE(ConfigMgr::Instance().LoadXml(xml, std::strlen(xml)));
    const char texts[] = "<S><T Name=\"updater_short_cut\" Text=\"Game.lnk\"/></S>";
    ASSERT_TRUE(StringMgr::Instance().LoadXml(texts, std::strlen(texts)));
    env_.folders[UserFolder::kLocalAppData] = L"C:\\Local";
    env_.folders[UserFolder::kDesktop] = L"C:\\Desktop";
    env_.files[FakeUserEnvironment::Fold(env_.exe)] = {1, "loader"};
  }
  bool LogHas(const std::string& text) {
    return testutil::ReadFile(dir_.path() / "gameupdater.log").find(text) != std::string::npos;
  }
  int Run(const wchar_t* line) {
    StartupState startup = ParseCommandLine(line);
    return RunConfiguredStartup(env_, line, startup);
  }
};

TEST_F(RunModes, ModesEndWithTheirExitCodesAndNoLog) {
  EXPECT_EQ(Run(L"/install;"), 0);
  EXPECT_EQ(Run(L"/qzone;/uninstall;"), 0);
  EXPECT_EQ(Run(L"/uninstall;"), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "gameupdater.log"));
  EXPECT_TRUE(env_.starts.empty());
  // The client id was made once and kept across the starts.
  EXPECT_EQ(env_.guid_counter, 1u);
}

TEST_F(RunModes, FirstRunCopiesKeepsRunningAndWritesTheLog) {
  EXPECT_EQ(Run(L"/relogin;"), 0);
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_TRUE(env_.FileExists(L"C:\\Local\\velmora\\frhlw\\game.exe"));
  ASSERT_EQ(env_.links.size(), 1u);
  EXPECT_EQ(env_.links[0].path, L"C:\\Desktop\\Game.lnk");
  EXPECT_TRUE(LogHas("<INF>: Command Line:/relogin;\r\n"));

  // The run is recorded: the next start from elsewhere restarts from the copy.
  env_.current = L"C:\\games";
  EXPECT_EQ(Run(L"/relogin;"), 0);
  ASSERT_EQ(env_.starts.size(), 1u);
  EXPECT_EQ(env_.starts[0].program, L"C:\\Local\\velmora\\frhlw\\game.exe");
  EXPECT_EQ(env_.links.size(), 1u);  // shortcuts only at the first run
}

TEST_F(RunModes, NoFileShortcutsSuppressesTheUpdaterShortcuts) {
  EXPECT_EQ(Run(L"/nofileshortcuts;"), 0);
  EXPECT_TRUE(env_.links.empty());
}

}  // namespace
