#include "app/run_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "config/config_mgr.h"
#include "install/install_fakes.h"
#include "test_util.h"
#include "user/fake_user_environment.h"

namespace {

class RunModes : public testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::ScopedCurrentDir cwd_{dir_.path()};
  FakeUserEnvironment env_;
  FakeInstallUi ui_;

  void Configure(const std::string& install) {
    std::string xml =
        "<Config ProductName=\"frhlw\" RunPlace=\"LocalAppData\" CreateShortCutOnDeskTop=\"true\">"
        "<GameLoader Name=\"game.exe\"/><Stat Enable=\"false\"/>" +
        install + "</Config>";
    ASSERT_TRUE(ConfigMgr::Instance().LoadXml(xml.data(), xml.size()));
  }
  void SetUp() override {
    Configure("");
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
    return RunConfiguredStartup(env_, ui_, line, startup);
  }
};

TEST_F(RunModes, ModesEndWithTheirExitCodesAndNoLog) {
  EXPECT_EQ(Run(L"/install;"), 0);
  EXPECT_TRUE(env_.FileExists(L"C:\\Local\\velmora\\frhlw\\game.exe"));
  EXPECT_EQ(Run(L"/qzone;/uninstall;"), 0);
  EXPECT_TRUE(ui_.questions.empty());
  ui_.answer = UninstallAnswer::kCancel;
  EXPECT_EQ(Run(L"/uninstall;"), -1);
  EXPECT_EQ(ui_.questions.size(), 1u);
  EXPECT_TRUE(env_.FileExists(L"C:\\Local\\velmora\\frhlw\\game.exe"));
  EXPECT_EQ(Run(L"/uninstall;/silent;"), 0);
  EXPECT_EQ(ui_.questions.size(), 1u);
  EXPECT_FALSE(env_.FileExists(L"C:\\Local\\velmora\\frhlw\\game.exe"));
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

// A first run is never taken for a returning one: the run marker is written
// only after the installer check, and a later start installs nothing.
TEST_F(RunModes, FirstRunInstallsBeforeTheRunIsRecorded) {
  Configure("<Install ID=\"frhlw\" RegisterProduct=\"true\"/>");
  const std::wstring entry = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\frhlw|UninstallString";
  const std::wstring marker = std::wstring(kRunInfoKey) + L"|frhlw";
  EXPECT_EQ(Run(L""), 0);
  auto at = [&](const std::wstring& key) {
    return std::find(env_.registry_log.begin(), env_.registry_log.end(), key) - env_.registry_log.begin();
  };
  ASSERT_LT(at(entry), static_cast<long>(env_.registry_log.size()));
  ASSERT_LT(at(marker), static_cast<long>(env_.registry_log.size()));
  EXPECT_LT(at(entry), at(marker));
  EXPECT_TRUE(LogHas("<INF>: Install success.\r\n"));

  // The next start is no first run: no installer.
  env_.registry_log.clear();
  EXPECT_EQ(Run(L""), 0);
  EXPECT_EQ(at(entry), static_cast<long>(env_.registry_log.size()));

  // "/checkinstall;" finds the installation current and leaves it.
  EXPECT_EQ(Run(L"/checkinstall;"), 0);
  EXPECT_EQ(at(entry), static_cast<long>(env_.registry_log.size()));
  EXPECT_TRUE(LogHas("<INF>: Install is current: "));
}

TEST_F(RunModes, AFailedInstallIsNoSuccess) {
  // The package carries no such file.
  Configure("<Install><Files><File1 Name=\"missing.txt\"/></Files></Install>");
  EXPECT_EQ(Run(L"/install;"), -1);
  EXPECT_TRUE(LogHas("<ERR>: Install file missing.txt to C:\\Local\\velmora\\frhlw\\missing.txt failed.\r\n"));
  EXPECT_TRUE(LogHas("<ERR>: Install failed.\r\n"));
  EXPECT_TRUE(ui_.messages.empty());
  // A first run goes on with the normal run all the same.
  std::filesystem::remove(dir_.path() / "gameupdater.log");
  EXPECT_EQ(Run(L"/relogin;"), 0);
  EXPECT_TRUE(LogHas("<INF>: Command Line:/relogin;\r\n"));
}

// The QQ platform's start modes hand over to the platform client and end;
// a loader for the platform runs only when the platform started it.
TEST_F(RunModes, QQPlatformModes) {
  Configure("<QQ Enable=\"true\" GameID=\"1077\" AppID=\"123\"/>");
  EXPECT_EQ(Run(L"/qqgame;"), 0);
  EXPECT_EQ(Run(L"/qzone;/uninstall;"), 0);
  EXPECT_TRUE(env_.starts.empty());  // no client installed
  EXPECT_TRUE(ui_.questions.empty());

  env_.registry[L"SOFTWARE\\Tencent\\QQMicroGameBox|LaunchPath"] = L"C:\\Box\\box.exe";
  env_.files[FakeUserEnvironment::Fold(L"C:\\Box\\box.exe")] = {};
  EXPECT_EQ(Run(L"/qzone;"), 0);
  ASSERT_EQ(env_.starts.size(), 1u);
  EXPECT_EQ(env_.starts[0].arguments, L"-/appid:123");
  EXPECT_EQ(env_.starts[0].directory, L"C:\\Box\\");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "gameupdater.log"));

  // Enabled without the platform's parameters: the normal run ends before its log.
  EXPECT_EQ(Run(L"/relogin;Key=1"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "gameupdater.log"));
  EXPECT_EQ(Run(L"/relogin;ID=42;"), 0);
  EXPECT_TRUE(LogHas("<INF>: Command Line:/relogin;ID=42;\r\n"));
}

}  // namespace
