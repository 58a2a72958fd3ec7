/*
 * Builds a complete installation in a fake user environment by running the real Installer, adds
 * the leftovers of a few runs, then runs the Uninstaller and checks what remains. The
 * configuration, the fake environment, the fake dialogs and the strings are shared through one
 * fixture, and the fakes record files, folders, registry values and plug-in calls for the tests to
 * compare. Each fixture test starts from the installed state of SetUp and changes it before
 * calling Run, whose first argument means silent and whose second asks for the plug-in to go. The
 * rules for the dialog's OK button are tested separately, without an environment.
 */
#include "install/uninstaller.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/config_mgr.h"
#include "install/install_fakes.h"
#include "user/work_directory.h"

namespace {

// The marker in UninstallPlugin must be replaced before the text is parsed; Load does that. The
// internet shortcuts skip number 3, so the list ends after 2 and number 4 is never reached. The
// empty File2 must not end its list: the .pak files named after it are still expected to go.
const char kXml[] = R"(<Config ProductName="frhlw" CodePage="65001">
  <GameLoader Name="game.exe"/>
  <Install ID="frhlw-id" Version="2.1" RegisterProduct="true" RegisterProductPath="true">
    <Files><File1 Name="readme.txt"/><File2 Name="sub/notes.txt"/></Files>
    <Plugin Enable="true" IEPluginFile="ie.dll" NPPluginFile="np.dll"/>
    <FileShortCuts>
      <ShortCut1 Enable="true" File="game.exe" CreateOnDeskTop="true" CreateOnStartMenu="true"/>
    </FileShortCuts>
    <InternetShortCuts>
      <ShortCut1 Enable="false" Url="http://127.0.0.1/home" CreateOnDeskTop="true"/>
      <ShortCut2 Enable="true" Url="http://127.0.0.1/news" CreateOnDeskTop="true"/>
      <ShortCut4 Enable="true" Url="http://127.0.0.1/never" CreateOnDeskTop="true"/>
    </InternetShortCuts>
    <InstallSuccess ShowDialog="false"/>
    <UninstallFiles UninstallPlugin="@UNINSTALL_PLUGIN@">
      <File1 Name="gameupdater.log"/><File2 Name=""/><File3 Name="*.pak"/>
    </UninstallFiles>
  </Install>
</Config>)";

// The number at the end of a shortcut's text name matches its ShortCut element. Those texts lack
// the extension, so "Home" stands for Home.lnk, while updater_short_cut holds the complete file
// name.
const char kTexts[] = R"(<S>
  <T Name="file_short_cut_name_1" Text="Far Hollow"/>
  <T Name="internet_short_cut_name_1" Text="Home"/>
  <T Name="internet_short_cut_name_2" Text="News"/>
  <T Name="internet_short_cut_name_4" Text="Never"/>
  <T Name="start_menu_dir_name" Text="Far Hollow"/>
  <T Name="updater_short_cut" Text="Far Hollow Updater.lnk"/>
  <T Name="make_sure_uninstall_title" Text="Uninstall"/>
  <T Name="make_sure_uninstall_desc" Text="Remove Far Hollow?"/>
  <T Name="make_sure_uninstall_plugin" Text="Remove the player too"/>
  <T Name="make_sure_uninstall_ok" Text="Remove"/>
  <T Name="make_sure_uninstall_cancel" Text="Keep"/>
  <T Name="uninstall_success_title" Text="Removed"/>
  <T Name="uninstall_success_desc" Text="Far Hollow was removed."/>
</S>)";

const std::wstring kLocal = L"C:\\Users\\p\\AppData\\Local";
// Built from kLocal, which must stay defined above it, since these strings are initialised in the
// order they are written. The product folders end in a backslash and take a file name directly;
// kLocal, kDesktop and kPrograms do not and need one added.
const std::wstring kInstallDir = kLocal + L"\\velmora\\frhlw\\";
const std::wstring kPluginDir = kLocal + L"\\velmora\\vlmplayer\\";
const std::wstring kDesktop = L"C:\\Users\\p\\Desktop";
const std::wstring kPrograms = L"C:\\Users\\p\\Start\\Programs";
const std::wstring kStartMenu = kPrograms + L"\\Far Hollow\\";
const std::wstring kCacheDir = L"C:\\Users\\p\\Cache\\Low\\velmora\\frhlw\\";

// The fake's files, directories and sets of locked files are keyed by folded paths. Touching them
// with an unfolded path would create or look up a different entry.
std::wstring F(const std::wstring& path) { return FakeUserEnvironment::Fold(path); }

// Changes the first match and leaves the text as it is when there is none, so the search string
// must agree with kXml to the letter, spaces and quotes included.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Members are initialised in declaration order: env_ has to precede packaged_, and config_ has to
// precede strings_, because the later one of each pair is constructed from the earlier.
class UninstallerTest : public testing::Test {
 protected:
  FakeUserEnvironment env_;
  FakePackagedFiles packaged_{env_};
  FakeInstallUi ui_;
  ConfigMgr config_;
  StringMgr strings_{config_};

  // Can be called again after SetUp to change the configuration of a product that is already
  // installed. A failed ASSERT here returns from Load alone; the caller carries on.
  void Load(bool uninstall_plugin = false, bool plugin_enabled = true) {
    std::string xml = Replace(kXml, "@UNINSTALL_PLUGIN@", uninstall_plugin ? "true" : "false");
    if (!plugin_enabled) xml = Replace(xml, "<Plugin Enable=\"true\"", "<Plugin Enable=\"false\"");
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
    // The size of the array counts the terminating zero, which is not part of the XML.
    ASSERT_TRUE(strings_.LoadXml(kTexts, sizeof(kTexts) - 1));
  }
  // Adds a file without a version, and its folder, which the fake keeps apart from the files.
  // "sub\data_1.pak" below kInstallDir thus also makes the folder "sub". The path needs a
  // backslash, or the whole of it would become a folder.
  void Put(const std::wstring& path, const std::string& content = "x") {
    env_.files[F(path)] = {std::nullopt, content};
    env_.CreateDirectoryPath(path.substr(0, path.find_last_of(L'\\')));
  }
  bool Has(const std::wstring& path) { return env_.files.count(F(path)) > 0; }

  // An installation as the installer makes it, a few runs' worth of files, and
  // the uninstaller started through the registered command.
  void SetUp() override {
    env_.folders[UserFolder::kLocalAppData] = kLocal;
    env_.folders[UserFolder::kLocalAppDataLow] = L"C:\\Users\\p\\AppData\\LocalLow";
    env_.folders[UserFolder::kInternetCache] = L"C:\\Users\\p\\Cache";
    env_.folders[UserFolder::kDesktop] = kDesktop;
    env_.folders[UserFolder::kPrograms] = kPrograms;
    env_.CreateDirectoryPath(kDesktop);
    env_.CreateDirectoryPath(kPrograms);
    env_.files[F(env_.exe)] = {1, "setup"};
    packaged_.names = {"readme.txt", "sub/notes.txt", "ie.dll", "np.dll"};
    Load();
    Installer installer(env_, config_, strings_, packaged_, ui_, InstallOptions());
    ASSERT_TRUE(installer.Install());
    // Internet shortcut 1 is disabled and 4 lies behind the gap at 3, so neither adds a link.
    ASSERT_EQ(env_.links.size(), 3u);  // the game twice, "News" on the desktop

    Put(kInstallDir + L"gameupdater.log");
    Put(kInstallDir + L"data.pak");
    Put(kInstallDir + L"sub\\data_1.pak");
    Put(kInstallDir + L"save\\my.sav");  // the player's: stays with its folder
    env_.CreateDirectoryPath(kInstallDir + L"empty\\deeper");
    Put(kDesktop + L"\\Far Hollow Updater.lnk");
    Put(kStartMenu + L"Far Hollow Updater.lnk");
    Put(kDesktop + L"\\Home.lnk");   // internet shortcut 1, switched off
    Put(kDesktop + L"\\Never.lnk");  // beyond the end of the list
    Put(L"D:\\frhlw\\data.pak");
    Put(L"D:\\frhlw\\game.exe");
    Put(L"D:\\frhlw\\keep.txt");
    Put(kCacheDir + L"data1.pak");
    // This record is what leads the uninstaller to D:\frhlw; keep.txt there matches no pattern and
    // has to survive.
    env_.registry[std::wstring(kWorkDirKey) + L"|frhlw"] = L"D:\\frhlw\\";
    env_.registry[std::wstring(kRunInfoKey) + L"|frhlw"] = L"true";
    env_.registry[std::wstring(kClientIdKey) + L"|frhlw"] = L"{ID}";

    // From here on the environment behaves as if the installed copy were running, so the
    // uninstaller must treat this file as its own executable.
    env_.exe = kInstallDir + L"game.exe";
    env_.undeletable.insert(F(env_.exe));  // running
    // Drops what the installation logged, so that the tests see the uninstaller's calls alone. The
    // fake dialogs are not cleared: the installation has to end without a message.
    env_.entry_calls.clear();
    env_.registry_log.clear();
  }
};

TEST_F(UninstallerTest, SilentRemovesEverythingItKnows) {
  Uninstaller uninstaller(env_, config_, strings_, ui_);
  ASSERT_TRUE(uninstaller.Run(true, false));
  EXPECT_TRUE(ui_.questions.empty());
  EXPECT_TRUE(ui_.messages.empty());

  // Comparing the whole set catches a file deleted by mistake as well as one forgotten.
  std::set<std::wstring> left;
  for (const auto& f : env_.files) left.insert(f.first);
  std::set<std::wstring> expected = {
      F(L"C:\\games\\loader.exe"),
      F(kInstallDir + L"game.exe"),      // running: deleted after the process
      F(kInstallDir + L"save\\my.sav"),  // nobody's pattern
      F(kPluginDir + L"ie.dll"),         // the plug-in stays unless asked
      F(kPluginDir + L"np.dll"),        F(L"D:\\frhlw\\keep.txt"), F(kDesktop + L"\\Never.lnk"),
  };
  EXPECT_EQ(left, expected);
  EXPECT_FALSE(env_.HasDirectory(kInstallDir + L"empty"));
  EXPECT_FALSE(env_.HasDirectory(kInstallDir + L"sub"));
  EXPECT_TRUE(env_.HasDirectory(kInstallDir + L"save"));
  EXPECT_FALSE(env_.HasDirectory(kStartMenu));
  EXPECT_TRUE(env_.HasDirectory(kPrograms));
  EXPECT_FALSE(env_.HasDirectory(kCacheDir));
  EXPECT_TRUE(env_.HasDirectory(L"D:\\frhlw"));
  EXPECT_TRUE(env_.reboot_deletes.empty());
  EXPECT_TRUE(env_.entry_calls.empty());

  // Only the client id is left in the registry.
  std::map<std::wstring, std::wstring> registry = {{std::wstring(kClientIdKey) + L"|frhlw", L"{ID}"}};
  EXPECT_EQ(env_.registry, registry);

  ASSERT_EQ(env_.after_exit.size(), 1u);
  EXPECT_EQ(env_.after_exit[0].file, kInstallDir + L"game.exe");
  // The inner folder comes first, because a folder must be empty before it can be removed. Both
  // are listed even though my.sav and the plug-in still occupy them here.
  std::vector<std::wstring> folders = {kInstallDir, kLocal + L"\\velmora\\"};
  EXPECT_EQ(env_.after_exit[0].directories, folders);
}

// Unregistering calls into the DLL itself, so it has to happen while the file still exists. The
// log shows that files the player wrote later go as well, which lets its folder disappear.
TEST_F(UninstallerTest, WithThePluginSwitchThePluginGoesToo) {
  Put(kPluginDir + L"vlmplayer.log");
  Uninstaller uninstaller(env_, config_, strings_, ui_);
  ASSERT_TRUE(uninstaller.Run(true, true));
  ASSERT_EQ(env_.entry_calls.size(), 2u);
  EXPECT_EQ(env_.entry_calls[0].dll, kPluginDir + L"ie.dll");
  EXPECT_TRUE(env_.entry_calls[0].unregister);
  EXPECT_EQ(env_.entry_calls[1].dll, kPluginDir + L"np.dll");
  EXPECT_FALSE(Has(kPluginDir + L"ie.dll"));
  EXPECT_FALSE(Has(kPluginDir + L"vlmplayer.log"));
  EXPECT_FALSE(env_.HasDirectory(kPluginDir));
}

TEST_F(UninstallerTest, NothingLeftMeansNoFoldersLeft) {
  env_.files.erase(F(kInstallDir + L"save\\my.sav"));
  // The fake keeps folders separately, so erasing the saved game does not remove "save"; left in
  // place, it would hold the installation folder.
  env_.directories.erase(F(kInstallDir + L"save"));
  // The installed game.exe is still marked undeletable, yet its folder has to go in this test too.
  env_.exe = L"C:\\games\\loader.exe";  // an uninstaller that is not the installed copy
  Uninstaller uninstaller(env_, config_, strings_, ui_);
  ASSERT_TRUE(uninstaller.Run(true, true));
  EXPECT_FALSE(env_.HasDirectory(kInstallDir));
  EXPECT_FALSE(env_.HasDirectory(kLocal + L"\\velmora"));
  EXPECT_TRUE(env_.HasDirectory(kLocal));
  EXPECT_FALSE(Has(L"C:\\games\\loader.exe"));
  EXPECT_TRUE(env_.after_exit.empty());  // deleted at once: it was not running here
}

TEST_F(UninstallerTest, TheQuestionDecides) {
  struct Case {
    const char* what;
    bool uninstall_plugin;  // configuration
    bool plugin_switch;
    UninstallAnswer answer;
    // Either source ticks the box: the configuration's UninstallPlugin or the command-line switch.
    // Only the "remove" row has neither.
    bool ticked_at_start;
    bool removed;  // anything
    // If the question could not be shown, the switch alone decides. The fourth row has the switch
    // and loses the plug-in; the fifth has just the configuration's wish, which ticks a box nobody
    // saw, and keeps it.
    bool plugin_removed;
  } cases[] = {
      {"cancel", true, true, UninstallAnswer::kCancel, true, false, false},
      {"keep", true, true, UninstallAnswer::kKeepPlugin, true, true, false},
      {"remove", false, false, UninstallAnswer::kRemovePlugin, false, true, true},
      {"not shown keeps the switch", false, true, UninstallAnswer::kNotShown, true, true, true},
      {"not shown without the switch", true, false, UninstallAnswer::kNotShown, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The objects are assigned in place rather than replaced, so packaged_ and strings_ stay
    // attached to the same env_ and config_. Without the reset, a row would start from what the
    // previous one left.
    env_ = FakeUserEnvironment();
    ui_ = FakeInstallUi();
    config_ = ConfigMgr();
    SetUp();
    // SetUp has loaded the configuration with UninstallPlugin false; this puts the row's own value
    // in before the uninstaller is made.
    Load(c.uninstall_plugin);
    FakeUserEnvironment before = env_;
    ui_.answer = c.answer;
    Uninstaller uninstaller(env_, config_, strings_, ui_);
    EXPECT_EQ(uninstaller.Run(false, c.plugin_switch), c.answer != UninstallAnswer::kCancel);
    ASSERT_EQ(ui_.questions.size(), 1u);
    const UninstallQuestion& q = ui_.questions[0];
    EXPECT_EQ(q.title, L"Uninstall");
    EXPECT_EQ(q.text, L"Remove Far Hollow?");
    EXPECT_EQ(q.plugin_text, L"Remove the player too");
    EXPECT_EQ(q.ok_text, L"Remove");
    EXPECT_EQ(q.cancel_text, L"Keep");
    EXPECT_TRUE(q.plugin_box_visible);
    EXPECT_EQ(q.plugin_removal_asked, c.ticked_at_start);
    if (!c.removed) {
      EXPECT_EQ(env_.files.size(), before.files.size());
      EXPECT_EQ(env_.registry, before.registry);
      EXPECT_TRUE(env_.after_exit.empty());
      EXPECT_TRUE(ui_.messages.empty());
      continue;
    }
    EXPECT_FALSE(Has(kInstallDir + L"readme.txt"));
    EXPECT_EQ(Has(kPluginDir + L"ie.dll"), !c.plugin_removed);
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0].first, L"Removed");
    EXPECT_EQ(ui_.messages[0].second, L"Far Hollow was removed.");
  }
}

// Removal needs a visible box that is ticked and was already asked for. A tick the user adds to a
// visible box, as in {true, false, true}, gives a warning first; an unticked or hidden box keeps
// the plug-in.
TEST(UninstallQuestionTest, OnlyAVisibleTickedBoxRemovesThePlugin) {
  using Action = UninstallQuestion::OkAction;
  const struct {
    bool visible, asked, ticked;
    Action action;
  } cases[] = {
      {true, false, false, Action::kKeepPlugin}, {true, false, true, Action::kWarnFirst},
      {true, true, true, Action::kRemovePlugin}, {true, true, false, Action::kKeepPlugin},
      {false, true, true, Action::kKeepPlugin},  // hidden but ticked: no choice was made
      {false, false, true, Action::kKeepPlugin},
  };
  for (const auto& c : cases) {
    UninstallQuestion q;
    q.plugin_box_visible = c.visible;
    q.plugin_removal_asked = c.asked;
    EXPECT_EQ(q.OnOk(c.ticked), c.action) << c.visible << c.asked << c.ticked;
  }
}

TEST_F(UninstallerTest, AHiddenBoxNeverRemovesThePlugin) {
  // SetUp installed the plug-in while it was enabled, so its DLLs are present and could be lost.
  Load(true, false);  // UninstallPlugin true, Plugin.Enable false: the box is hidden
  ui_.answer = UninstallAnswer::kRemovePlugin;
  Uninstaller uninstaller(env_, config_, strings_, ui_);
  ASSERT_TRUE(uninstaller.Run(false, false));
  ASSERT_EQ(ui_.questions.size(), 1u);
  EXPECT_FALSE(ui_.questions[0].plugin_box_visible);
  EXPECT_TRUE(Has(kPluginDir + L"ie.dll"));
  EXPECT_TRUE(Has(kPluginDir + L"np.dll"));
  EXPECT_TRUE(env_.entry_calls.empty());
}

TEST_F(UninstallerTest, ThePluginStaysWhileAnotherProductRecordsIt) {
  const std::wstring own = std::wstring(kPluginUsersKey) + L"|frhlw";
  const std::wstring other = std::wstring(kPluginUsersKey) + L"|otherland";
  ASSERT_EQ(env_.registry[own], kPluginDir);  // the installer's record
  env_.registry[other] = kPluginDir;
  // Each part below changes the environment, so the later ones start again from this copy.
  const FakeUserEnvironment installed = env_;

  // Asked for on the command line, silently.
  {
    Uninstaller uninstaller(env_, config_, strings_, ui_);
    ASSERT_TRUE(uninstaller.Run(true, true));
    EXPECT_TRUE(Has(kPluginDir + L"ie.dll"));
    EXPECT_TRUE(Has(kPluginDir + L"np.dll"));
    EXPECT_TRUE(env_.entry_calls.empty());
    EXPECT_FALSE(Has(kInstallDir + L"readme.txt"));
    // The product's own record goes even though the plug-in stays; otherwise it would keep
    // counting as a user of the plug-in after its removal.
    EXPECT_EQ(env_.registry.count(own), 0u);
    EXPECT_EQ(env_.registry.count(other), 1u);
  }
  // Asked in the dialog: no box is offered, and an answer to remove it keeps it.
  env_ = installed;
  Load(true);
  ui_.answer = UninstallAnswer::kRemovePlugin;
  {
    Uninstaller uninstaller(env_, config_, strings_, ui_);
    ASSERT_TRUE(uninstaller.Run(false, true));
    ASSERT_EQ(ui_.questions.size(), 1u);
    EXPECT_FALSE(ui_.questions[0].plugin_box_visible);
    EXPECT_TRUE(Has(kPluginDir + L"ie.dll"));
  }
  // The last product to go takes it with it.
  env_ = installed;
  // With the other record gone, the product's own is the last one and no longer protects the
  // plug-in.
  env_.registry.erase(other);
  {
    Uninstaller uninstaller(env_, config_, strings_, ui_);
    ASSERT_TRUE(uninstaller.Run(true, true));
    EXPECT_FALSE(Has(kPluginDir + L"ie.dll"));
    EXPECT_EQ(env_.registry.count(own), 0u);
  }
}

// Two steps back from a plain delete: data.pak cannot be deleted but can be moved, so it ends up
// in the root of its drive under a new suffix; readme.txt can be neither deleted nor moved, so it
// stays and is noted for deletion at the next start.
TEST_F(UninstallerTest, FilesInUseAreMovedAsideOrLeftForTheNextStart) {
  env_.undeletable.insert(F(kInstallDir + L"data.pak"));
  env_.undeletable.insert(F(kInstallDir + L"readme.txt"));
  env_.unmovable.insert(F(kInstallDir + L"readme.txt"));
  Uninstaller uninstaller(env_, config_, strings_, ui_);
  ASSERT_TRUE(uninstaller.Run(true, false));
  EXPECT_FALSE(Has(kInstallDir + L"data.pak"));
  EXPECT_TRUE(Has(L"C:\\data.pak.vlm.uninstall"));
  EXPECT_TRUE(Has(kInstallDir + L"readme.txt"));
  std::vector<std::wstring> reboot = {F(kInstallDir + L"readme.txt")};
  EXPECT_EQ(env_.reboot_deletes, reboot);
  // The running executable is never moved: it is deleted after the process.
  EXPECT_TRUE(Has(kInstallDir + L"game.exe"));
  EXPECT_FALSE(Has(L"C:\\game.exe.vlm.uninstall"));
}

// Both folders hold files that match the patterns, so their survival shows that the search never
// went in. Unlike D:\frhlw in SetUp, the recorded Downloads folder does not end in the product
// name.
TEST_F(UninstallerTest, OnlyFoldersTheLoaderMadeAreSearched) {
  // A loader that ran where it was started recorded that folder.
  env_.registry[std::wstring(kWorkDirKey) + L"|frhlw"] = L"C:\\Users\\p\\Downloads";
  Put(L"C:\\Users\\p\\Downloads\\game.exe");
  Put(L"C:\\Users\\p\\Downloads\\old\\data.pak");
  env_.CreateDirectoryPath(L"C:\\Users\\p\\Downloads\\empty");
  // A linked folder inside the installation is not entered.
  Put(kInstallDir + L"linked\\data.pak");
  env_.links_to_elsewhere.insert(F(kInstallDir + L"linked"));
  Uninstaller uninstaller(env_, config_, strings_, ui_);
  ASSERT_TRUE(uninstaller.Run(true, false));
  EXPECT_TRUE(Has(L"C:\\Users\\p\\Downloads\\game.exe"));
  EXPECT_TRUE(Has(L"C:\\Users\\p\\Downloads\\old\\data.pak"));
  EXPECT_TRUE(env_.HasDirectory(L"C:\\Users\\p\\Downloads\\empty"));
  EXPECT_TRUE(Has(kInstallDir + L"linked\\data.pak"));
}

TEST_F(UninstallerTest, UnusableNamesRemoveNothingOutside) {
  // Without a plain product name nothing is touched.
  std::string xml =
      Replace(Replace(kXml, "@UNINSTALL_PLUGIN@", "false"), "ProductName=\"frhlw\"", "ProductName=\"..\\..\"");
  // The name "..\.." appended to the velmora folder would climb to C:\Users\p\AppData, so Run has
  // to refuse before it deletes anything, even with the plug-in switch given.
  ConfigMgr bad;
  ASSERT_TRUE(bad.LoadXml(xml.data(), xml.size()));
  FakeUserEnvironment before = env_;
  EXPECT_FALSE(Uninstaller(env_, bad, strings_, ui_).Run(true, true));
  EXPECT_EQ(env_.files.size(), before.files.size());
  EXPECT_EQ(env_.registry, before.registry);

  // An entry ID that is not one key name never deletes a tree.
  xml = Replace(Replace(kXml, "@UNINSTALL_PLUGIN@", "false"), "ID=\"frhlw-id\"", "ID=\"\\\"");
  ConfigMgr rooted;
  ASSERT_TRUE(rooted.LoadXml(xml.data(), xml.size()));
  // An unusable ID does not stop the uninstall: Run still succeeds, and just the deletion of that
  // registry tree is left out.
  ASSERT_TRUE(Uninstaller(env_, rooted, strings_, ui_).Run(true, false));
  for (const std::wstring& entry : env_.registry_log) EXPECT_EQ(entry.find(L"|*"), std::wstring::npos) << entry;
}

}  // namespace
