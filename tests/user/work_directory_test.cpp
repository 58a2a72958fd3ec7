/*
 * Exercises WorkDirectory against a fake user environment whose folders, drives, files and
 * registry are plain members that a test fills in and reads back. The tests follow a program
 * start: a client id and run markers per product, the choice of a folder, the copy of the running
 * executable into it, and the restart from there. A configuration is loaded before the
 * WorkDirectory that uses it is built, and calls within one test share the fake's state, so what
 * an earlier call recorded influences a later one. The second fixture adds a loader name, which
 * the copy and restart tests need.
 */
#include "user/work_directory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/command_line.h"
#include "config/config_mgr.h"
#include "user/fake_user_environment.h"

namespace {

bool Load(ConfigMgr& c, const char* xml) { return c.LoadXml(xml, std::strlen(xml)); }

// Packs four 16-bit parts with the first one highest, so comparing the integers compares the
// versions: V(1, 0, 1, 0) is 0x0001000000010000 and is greater than V(1, 0, 0, 2), which is
// 0x0001000000000002.
constexpr uint64_t V(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return (uint64_t(a) << 48) | (uint64_t(b) << 32) | (uint64_t(c) << 16) | d;
}

class WorkDirectoryTest : public testing::Test {
 protected:
  FakeUserEnvironment env_;
  ConfigMgr config_;

  // The attributes land inside the Config element and no GameLoader child is written. ASSERT_TRUE
  // in a helper leaves the helper alone: a bad XML string marks the test as failed, but the test
  // body still goes on.
  void Configure(const std::string& attributes) {
    std::string xml = "<Config ProductName=\"frhlw\" " + attributes + "/>";
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
  }
  void SetUp() override {
    env_.folders[UserFolder::kLocalAppData] = L"C:\\Users\\p\\AppData\\Local";
    env_.folders[UserFolder::kLocalAppDataLow] = L"C:\\Users\\p\\AppData\\LocalLow";
    env_.folders[UserFolder::kInternetCache] = L"C:\\Users\\p\\Cache";
    env_.folders[UserFolder::kDesktop] = L"C:\\Users\\p\\Desktop";
    env_.folders[UserFolder::kPrograms] = L"C:\\Users\\p\\Start\\Programs";
    // A drive is its root, whether it is fixed, and its free room. E: has the most room but is not
    // fixed, so a choice by room alone would show up as a wrong result.
    env_.drives = {{L"C:\\", true, 100}, {L"D:\\", true, 500}, {L"E:\\", false, 900}};
    env_.files[FakeUserEnvironment::Fold(env_.exe)] = {V(1, 0, 0, 2), "running"};
  }
  // Null means that no such file exists. The result points into env_.files, so read it before
  // changing the files again.
  const FakeUserEnvironment::File* FileAt(const std::wstring& p) {
    auto it = env_.files.find(FakeUserEnvironment::Fold(p));
    return it == env_.files.end() ? nullptr : &it->second;
  }
};

TEST(ClientIdText, FormatIsUpperCaseGuid) {
  // The first two bytes form the fourth group, 0123, and the other six form the last one,
  // 456789ABCDEF.
  const uint8_t d4[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(FormatClientId(0x0a1b2c3d, 0x4e5f, 0x6a7b, d4), L"{0A1B2C3D-4E5F-6A7B-0123-456789ABCDEF}");
}

TEST_F(WorkDirectoryTest, ClientIdIsCreatedOncePerProduct) {
  Configure("");
  WorkDirectory wd(env_, config_);
  std::wstring first = wd.GetClientId();
  // 32 hex digits, 4 dashes and 2 braces make 38 characters.
  EXPECT_EQ(first.size(), 38u);
  EXPECT_EQ(wd.GetClientId(), first);
  EXPECT_EQ(env_.registry[std::wstring(kClientIdKey) + L"|frhlw"], first);

  ConfigMgr other;
  ASSERT_TRUE(Load(other, "<Config ProductName=\"other\"/>"));
  // Both objects share env_, so the ids differ because of the product name and not because the
  // registry is a new one.
  EXPECT_NE(WorkDirectory(env_, other).GetClientId(), first);
}

TEST_F(WorkDirectoryTest, RunMarkerAndNewClientId) {
  Configure("");
  WorkDirectory wd(env_, config_);
  // Asking does not mark the run: the answer stays true until MarkRun is called.
  EXPECT_TRUE(wd.IsFirstRun());
  env_.registry[std::wstring(kRunInfoKey) + L"|frhlw"] = L"";
  EXPECT_TRUE(wd.IsFirstRun());
  wd.MarkRun();
  EXPECT_FALSE(wd.IsFirstRun());

  EXPECT_TRUE(wd.IsNewClientIdPending());
  wd.MarkNewClientId();
  EXPECT_FALSE(wd.IsNewClientIdPending());
  // The marker holds the client id itself, not just a flag.
  EXPECT_EQ(env_.registry[std::wstring(kNewClientIdKey) + L"|frhlw"], wd.GetClientId());
}

TEST_F(WorkDirectoryTest, PlaceFolders) {
  struct Case {
    const char* place;
    const wchar_t* folder;
  } cases[] = {
      {"LocalAppData", L"C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\"},
      {"InternetCache", L"C:\\Users\\p\\Cache\\Low\\velmora\\frhlw\\"},
      // The choice of the work directory compares the place exactly.
      {"localappdata", L"C:\\games\\"},
      {"Elsewhere", L"C:\\games\\"},
  };
  // The configuration is loaded again for each row, and a new WorkDirectory is built on it before
  // the place is asked for.
  for (const Case& c : cases) {
    Configure(std::string("RunPlace=\"") + c.place + "\"");
    WorkDirectory wd(env_, config_);
    EXPECT_EQ(wd.PlaceDirectory(), c.folder) << c.place;
  }
  Configure("RunPlace=\"LocalAppData\"");
  // With the folder under Local closed to writing, the same subfolders under LocalLow are expected
  // instead.
  env_.not_writable.insert(L"c:\\users\\p\\appdata\\local\\velmora\\frhlw\\");
  EXPECT_EQ(WorkDirectory(env_, config_).PlaceDirectory(), L"C:\\Users\\p\\AppData\\LocalLow\\velmora\\frhlw\\");
}

TEST_F(WorkDirectoryTest, ChooseWorkDirectory) {
  Configure("RunPlace=\"LocalAppData\"");
  WorkDirectory wd(env_, config_);
  std::wstring dir;
  // No disk size configured: the place folder, recorded in the registry.
  ASSERT_TRUE(wd.ChooseWorkDirectory(L"", dir));
  EXPECT_EQ(dir, L"C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\");
  EXPECT_EQ(env_.registry[std::wstring(kWorkDirKey) + L"|frhlw"], dir);

  // A recorded, writable directory is kept.
  env_.registry[std::wstring(kWorkDirKey) + L"|frhlw"] = L"F:\\kept\\";
  // F: is not among the fake's drives and the place folder is still available, so this shows that
  // the recorded value comes before both.
  ASSERT_TRUE(wd.ChooseWorkDirectory(L"", dir));
  EXPECT_EQ(dir, L"F:\\kept\\");
}

TEST_F(WorkDirectoryTest, FreeSpaceRulePicksTheFixedDriveWithMostRoom) {
  // The room asked for switches the choice from the place folder to the drives. The result lies
  // directly under the drive root, without the velmora level that the place folders have.
  Configure("RunPlace=\"LocalAppData\" DiskSize=\"200\"");
  WorkDirectory wd(env_, config_);
  std::wstring dir;
  ASSERT_TRUE(wd.ChooseWorkDirectory(L"", dir));
  // C: has 100 < 200; D: (500) beats it; E: is not fixed.
  EXPECT_EQ(dir, L"D:\\frhlw\\");
  EXPECT_TRUE(env_.HasDirectory(L"D:\\frhlw\\"));

  // A drive the user may not write to is passed over.
  env_.registry.clear();
  // The first call recorded D:\frhlw\, so the registry is emptied to make the choice start over.
  // With D: closed, C: too small and E: not fixed, no drive is left and the place folder is the
  // fallback.
  env_.not_writable.insert(L"d:\\");
  ASSERT_TRUE(wd.ChooseWorkDirectory(L"", dir));
  EXPECT_EQ(dir, L"C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\");
}

TEST_F(WorkDirectoryTest, CopyRuleKeepsEqualOrNewerAndReplacesOlderOrVersionless) {
  Configure("GameLoader.Name=\"\"");
  ConfigMgr named;
  ASSERT_TRUE(Load(named, "<Config ProductName=\"frhlw\"><GameLoader Name=\"game.exe\"/></Config>"));
  WorkDirectory wd(env_, named);
  const std::wstring dir = L"C:\\work\\";
  const std::wstring target = dir + L"game.exe";

  struct Case {
    const char* what;
    std::optional<uint64_t> target_version;
    bool present;
    bool replaced;
  } cases[] = {
      {"absent", std::nullopt, false, true},
      {"same version", V(1, 0, 0, 2), true, false},
      {"newer", V(1, 0, 1, 0), true, false},
      {"lower", V(1, 0, 0, 1), true, true},
      {"no version resource", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    // Removes what the previous row left, so that the "absent" row and the rows with an old file
    // start from their own state.
    env_.files.erase(FakeUserEnvironment::Fold(target));
    if (c.present) env_.files[FakeUserEnvironment::Fold(target)] = {c.target_version, "old"};
    // The result is true for a kept file as well: it says that a usable copy is in place, not that
    // bytes were written.
    EXPECT_TRUE(wd.CopySelfInto(dir));
    ASSERT_NE(FileAt(target), nullptr) << c.what;
    EXPECT_EQ(FileAt(target)->content == "running", c.replaced) << c.what;
  }
  // Without a loader name nothing is copied.
  EXPECT_FALSE(WorkDirectory(env_, config_).CopySelfInto(L"C:\\other\\"));
}

TEST_F(WorkDirectoryTest, UndeletableTargetIsMovedIntoRemovedFiles) {
  ConfigMgr named;
  ASSERT_TRUE(Load(named, "<Config ProductName=\"frhlw\"><GameLoader Name=\"game.exe\"/></Config>"));
  WorkDirectory wd(env_, named);
  env_.files[L"c:\\work\\game.exe"] = {V(0, 9, 0, 0), "old"};
  env_.undeletable.insert(L"c:\\work\\game.exe");
  // The directory is given without its trailing backslash here, unlike in the test above, and must
  // work too.
  EXPECT_TRUE(wd.CopySelfInto(L"C:\\work"));
  EXPECT_EQ(FileAt(L"C:\\work\\game.exe")->content, "running");
  ASSERT_NE(FileAt(L"C:\\work\\removed_files\\game.exe"), nullptr);
  EXPECT_EQ(FileAt(L"C:\\work\\removed_files\\game.exe")->content, "old");
}

class CheckWorkDirectoryTest : public WorkDirectoryTest {
 protected:
  void SetUp() override {
    // GoogleTest calls the most derived SetUp, so the base must be called here to fill in the
    // folders and the running executable. The configuration it is followed by names a loader and
    // spells the place in lower case.
    WorkDirectoryTest::SetUp();
    std::string xml =
        "<Config ProductName=\"frhlw\" RunPlace=\"localappdata\"><GameLoader Name=\"game.exe\"/></Config>";
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
  }
  const std::wstring folder_ = L"C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\";
};

TEST_F(CheckWorkDirectoryTest, CopiesAndRestartsWithIdentityFromFileName) {
  WorkDirectory wd(env_, config_);
  StartupState startup = ParseCommandLine(L"/relogin;");
  // The identity is the part between the base name and the extension: "loader.frhlw.exe" gives
  // "frhlw".
  TakeIdentityFromPath(startup, L"C:\\games\\loader.frhlw.exe");
  // The start-up self copy compares the place ignoring case.
  EXPECT_FALSE(wd.CheckWorkDirectory(L"/relogin;", false, startup));
  ASSERT_EQ(env_.starts.size(), 1u);
  EXPECT_EQ(env_.starts[0].program, folder_ + L"game.exe");
  // The arguments are parsed again instead of compared as text, so the test fixes what the new
  // process understands and not how the line is put together.
  const StartupState restarted = ParseCommandLine(env_.starts[0].arguments.c_str());
  EXPECT_EQ(restarted.identity, L"frhlw");
  EXPECT_TRUE(restarted.switches.relogin);
  EXPECT_EQ(env_.starts[0].directory, folder_);
  EXPECT_NE(FileAt(folder_ + L"game.exe"), nullptr);
}

// The restarted copy reads the identity taken from the file name, and the
// rest of its command line as this process read it, whatever the line ends
// in: a login URL, a value without its ';', or text the scan passes over.
TEST_F(CheckWorkDirectoryTest, TheRestartedCopyReadsTheIdentityAndTheRestUnchanged) {
  const wchar_t* lines[] = {
      L"",
      L"/relogin;",
      L"http://login.example/x",
      L"https://login.example/a/b?c=d /firstrun;/silent;",
      L"http://login.example/x\t/LoginUrl=http://other.example/p/q",
      L"/LoginUrl=http://login.example/p/q",
      L"/removeinstallfile=C:\\games\\loader.frhlw.exe",
      L"/removeinstallfile=C:/games/x /relogin;",
      L"ID=42;Key=k /qzone",
      L"  /install",
  };
  for (const wchar_t* line : lines) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(line)));
    // The started programs are cleared for each line, but the files are not: from the second line
    // on the work copy already exists, and a restart is expected all the same.
    env_.starts.clear();
    WorkDirectory wd(env_, config_);
    StartupState startup = ParseCommandLine(line);
    TakeIdentityFromPath(startup, L"C:\\games\\loader.frhlw.exe");
    // An ASSERT, like the one on the count below, because starts[0] is read next and must exist.
    ASSERT_FALSE(wd.CheckWorkDirectory(line, false, startup));
    ASSERT_EQ(env_.starts.size(), 1u);
    const StartupState restarted = ParseCommandLine(env_.starts[0].arguments.c_str());
    EXPECT_EQ(restarted.identity, L"frhlw");
    // The new process has to get the identity from a switch on its line, since its own file is
    // called game.exe and carries none.
    EXPECT_TRUE(restarted.identity_from_switch);
    EXPECT_EQ(restarted.login_url, startup.login_url);
    EXPECT_EQ(restarted.remove_install_file, startup.remove_install_file);
    EXPECT_TRUE(restarted.switches == startup.switches);
  }
}

TEST_F(CheckWorkDirectoryTest, IdentityFromSwitchIsNotRepeated) {
  WorkDirectory wd(env_, config_);
  StartupState startup = ParseCommandLine(L"/identify=abc;");
  EXPECT_FALSE(wd.CheckWorkDirectory(L"/identify=abc;", false, startup));
  ASSERT_EQ(env_.starts.size(), 1u);
  // The identity already stands in the line, so the line is passed on exactly as it came.
  EXPECT_EQ(env_.starts[0].arguments, L"/identify=abc;");
}

TEST_F(CheckWorkDirectoryTest, FirstRunCopiesButKeepsRunningThere) {
  WorkDirectory wd(env_, config_);
  // True means that this process carries on. Here the copy is made and the current directory moves
  // to the folder, but nothing is started.
  EXPECT_TRUE(wd.CheckWorkDirectory(L"", true, ParseCommandLine(L"")));
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_NE(FileAt(folder_ + L"game.exe"), nullptr);
  EXPECT_EQ(env_.current + L"\\", folder_);
}

TEST_F(CheckWorkDirectoryTest, StartedFromTheFolderNeitherCopiesNorRestarts) {
  WorkDirectory wd(env_, config_);
  // The same folder in lower case, with forward slashes and no trailing separator: the comparison
  // must see through all three.
  env_.current = L"c:/users/p/appdata/local/velmora/frhlw";
  size_t files = env_.files.size();
  EXPECT_TRUE(wd.CheckWorkDirectory(L"", false, ParseCommandLine(L"")));
  EXPECT_TRUE(env_.starts.empty());
  // No copy existed beforehand, so an unwanted one would raise the count.
  EXPECT_EQ(env_.files.size(), files);
}

TEST_F(CheckWorkDirectoryTest, OtherPlacesKeepRunning) {
  ASSERT_TRUE(Load(config_, "<Config ProductName=\"frhlw\" RunPlace=\"here\"/>"));
  WorkDirectory wd(env_, config_);
  EXPECT_TRUE(wd.CheckWorkDirectory(L"", false, ParseCommandLine(L"")));
  EXPECT_TRUE(env_.starts.empty());
}

TEST_F(CheckWorkDirectoryTest, UpdaterShortcutsPointAtTheWorkCopy) {
  // The two switches are spelled "true" and "TRUE" on purpose: both must turn their shortcut on.
  std::string xml =
      "<Config CodePage=\"65001\" ProductName=\"frhlw\" RunPlace=\"LocalAppData\" "
      "CreateShortCutOnDeskTop=\"true\" CreateShortCutOnStartMenu=\"TRUE\">"
      "<GameLoader Name=\"game.exe\"/></Config>";
  ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
  StringMgr strings(config_);
  std::string texts =
      "<Strings><S Name=\"updater_short_cut\" Text=\"Game.lnk\"/>"
      "<S Name=\"updater_short_cut_desc\" Text=\"Play\"/><S Name=\"start_menu_dir_name\" Text=\"Game\"/></Strings>";
  ASSERT_TRUE(strings.LoadXml(texts.data(), texts.size()));
  WorkDirectory(env_, config_).CreateUpdaterShortcuts(strings);
  ASSERT_EQ(env_.links.size(), 2u);
  EXPECT_EQ(env_.links[0].path, L"C:\\Users\\p\\Desktop\\Game.lnk");
  // The start menu link sits in a subfolder named by start_menu_dir_name, while the desktop link
  // lies directly on the desktop.
  EXPECT_EQ(env_.links[1].path, L"C:\\Users\\p\\Start\\Programs\\Game\\Game.lnk");
  for (auto& l : env_.links) {
    EXPECT_EQ(l.target, folder_ + L"game.exe");
    EXPECT_EQ(l.description, L"Play");
  }
}

}  // namespace
