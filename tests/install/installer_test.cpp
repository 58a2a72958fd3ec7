/*
 * Runs the installer against an in-memory user environment, package and message display, then
 * compares what it left behind: files, links, registry values, started programs, messages and log
 * lines. A test first edits the fixture's XML, texts, options or environment, then calls Make,
 * which loads them and builds an Installer on the fixture's shared objects. Edits to the XML and
 * texts therefore have to come before Make. Installers made later in the same test see what
 * earlier ones installed, which the tests for repeated installs and for the currency check depend
 * on.
 */
#include "install/installer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "install/install_fakes.h"
#include "user/work_directory.h"

namespace {

// Packs four 16-bit parts with the most significant first, so comparing the numbers compares the
// versions: V(1, 0, 0, 2) is 0x0001000000000002, just above V(1, 0, 0, 1). The casts come before
// the shifts because an int is too narrow to shift by 48.
constexpr uint64_t V(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return (uint64_t(a) << 48) | (uint64_t(b) << 32) | (uint64_t(c) << 16) | d;
}

// The numbering is deliberate. File4 is missing, so File5 is not reached even when @FILE3@ is
// filled in; never.txt is not in the package either, so reaching it would fail the install.
// ShortCut1 is switched off, but its start-menu switch is still read for the internet shortcut
// with the same number. Tests edit this text by exact match, so a change in attribute order or
// spacing has to be repeated in their patterns.
const char kInstallXml[] = R"(<Config ProductName="frhlw" CodePage="65001">
  <GameLoader Name="game.exe"/>
  <Install ID="frhlw-id" Version="2.1" RegisterProduct="true" RegisterProductPath="true" PinToTaskBar="true">
    <Files><File1 Name="readme.txt"/><File2 Name="sub/notes.txt"/>@FILE3@<File5 Name="never.txt"/></Files>
    <Plugin Enable="true" IEPluginFile="ie.dll" NPPluginFile="np.dll"/>
    <FileShortCuts>
      <ShortCut1 Enable="false" File="game.exe" CreateOnDeskTop="true" CreateOnStartMenu="true"/>
      <ShortCut2 Enable="true" File="game.exe" Param="/relogin;" CreateOnDeskTop="true" CreateOnStartMenu="true"/>
      <ShortCut4 Enable="true" File="other.exe" CreateOnDeskTop="true"/>
    </FileShortCuts>
    <InternetShortCuts>
      <ShortCut1 Enable="true" Url="http://127.0.0.1/home" IconFile="game.ico" CreateOnDeskTop="true"/>
    </InternetShortCuts>
    <InstallSuccess ShowDialog="true" RunExe="false" OpenUrl="false"/>
  </Install>
</Config>)";

// The number at the end of a name ties the text to the ShortCut element with that number. Shortcut
// 2's name comes first on purpose: replacing the first "Far Hollow" value changes that name and
// not the start-menu folder or the product.
const char kTexts[] = R"(<S>
  <T Name="file_short_cut_name_2" Text="Far Hollow"/>
  <T Name="file_short_cut_desc_2" Text="Play Far Hollow"/>
  <T Name="file_short_cut_name_4" Text="Other"/>
  <T Name="internet_short_cut_name_1" Text="Far Hollow Home"/>
  <T Name="internet_short_cut_desc_1" Text="The home page"/>
  <T Name="start_menu_dir_name" Text="Far Hollow"/>
  <T Name="product_display_name" Text="Far Hollow"/>
  <T Name="product_publisher" Text="Velmora"/>
  <T Name="install_success_title" Text="Installed"/>
  <T Name="install_success_desc" Text="Far Hollow is installed."/>
</S>)";

const std::wstring kLocal = L"C:\\Users\\p\\AppData\\Local";
// Ends in a backslash, so names can be appended directly and a prefix check against it cannot
// accept a sibling folder such as "frhlw2". kDesktop has no such ending, so its users add the
// separator.
const std::wstring kInstallDir = kLocal + L"\\velmora\\frhlw\\";
const std::wstring kPluginDir = kLocal + L"\\velmora\\vlmplayer\\";
const std::wstring kDesktop = L"C:\\Users\\p\\Desktop";
const std::wstring kStartMenu = L"C:\\Users\\p\\Start\\Programs\\Far Hollow\\";
const std::wstring kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\frhlw-id";

// Changes the first match only. A pattern that does not occur returns the text unchanged and
// reports nothing, so a test would then run on the default configuration.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Member order matters: packaged_ holds a reference to env_, and strings_ is built from config_,
// so each comes after what it needs. Assigning a new value to env_ is fine, because the object
// that packaged_ refers to stays the same.
class InstallerTest : public testing::Test {
 public:  // the case tables change the fixture
  FakeUserEnvironment env_;
  FakePackagedFiles packaged_{env_};
  FakeInstallUi ui_;
  ConfigMgr config_;
  StringMgr strings_{config_};
  std::string xml_ = Replace(kInstallXml, "@FILE3@", "");
  std::string texts_ = kTexts;
  InstallOptions options_;

  // Also called by hand in a table test to refill a reset environment, so it sets packaged_.names
  // as a whole instead of adding to it.
  void SetUp() override {
    env_.folders[UserFolder::kLocalAppData] = kLocal;
    env_.folders[UserFolder::kLocalAppDataLow] = L"C:\\Users\\p\\AppData\\LocalLow";
    env_.folders[UserFolder::kDesktop] = kDesktop;
    env_.folders[UserFolder::kPrograms] = L"C:\\Users\\p\\Start\\Programs";
    env_.files[FakeUserEnvironment::Fold(env_.exe)] = {V(1, 0, 0, 2), "running"};
    packaged_.names = {"readme.txt", "sub/notes.txt", "ie.dll", "np.dll"};
    env_.without_entry.insert(FakeUserEnvironment::Fold(kPluginDir + L"np.dll"));
    env_.verbs = {L"&Open", L"Pin to Tas&kbar", L"&Properties"};
  }
  // Loads the current XML and texts again on each call. The checks are EXPECT because ASSERT
  // returns without a value and cannot be used in a function that returns an Installer.
  Installer Make() {
    EXPECT_TRUE(config_.LoadXml(xml_.data(), xml_.size()));
    EXPECT_TRUE(strings_.LoadXml(texts_.data(), texts_.size()));
    return Installer(env_, config_, strings_, packaged_, ui_, options_);
  }
  // Returns null for a missing file, so callers that read through it first need to know it exists.
  // The pointer leads into env_ and should not be kept across an assignment to env_.
  const FakeUserEnvironment::File* FileAt(const std::wstring& p) {
    auto it = env_.files.find(FakeUserEnvironment::Fold(p));
    return it == env_.files.end() ? nullptr : &it->second;
  }
  std::set<std::wstring> FilePaths() {
    std::set<std::wstring> out;
    for (const auto& f : env_.files) out.insert(f.first);
    return out;
  }
  // The level has to be equal, not just as severe, while the text may be any part of the line.
  bool LogHas(const Installer& installer, unsigned level, const std::string& text) {
    for (const InstallLogLine& line : installer.log()) {
      if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string LogText(const Installer& installer) {
    std::string all;
    for (const InstallLogLine& line : installer.log()) all += line.text + "\n";
    return all;
  }
};

// The fake environment keys its files by folded path, so lookups and expected sets need this form.
// Links, registry values and entry calls are compared in the spelling the installer used.
std::wstring F(const std::wstring& path) { return FakeUserEnvironment::Fold(path); }

TEST_F(InstallerTest, InstallWritesExactlyWhatTheConfigurationLists) {
  Installer installer = Make();
  ASSERT_TRUE(RunInstallStep(installer, true)) << LogText(installer);
  EXPECT_EQ(installer.install_directory(), kInstallDir);

  // Files: the loader copy, the listed files up to the first gap, the plug-ins
  // in their own folder, and the links.
  std::set<std::wstring> expected = {
      F(env_.exe),
      F(kInstallDir + L"game.exe"),
      F(kInstallDir + L"readme.txt"),
      F(kInstallDir + L"sub\\notes.txt"),
      F(kPluginDir + L"ie.dll"),
      F(kPluginDir + L"np.dll"),
      F(kDesktop + L"\\Far Hollow.lnk"),
      F(kStartMenu + L"Far Hollow.lnk"),
      F(kDesktop + L"\\Far Hollow Home.lnk"),
      // The internet shortcut's start-menu switch is the file shortcut's with
      // the same number (switched off as a shortcut, but still read).
      F(kStartMenu + L"Far Hollow Home.lnk"),
  };
  // Comparing the complete set also catches files that should not be there, such as never.txt or a
  // link for the switched-off shortcut.
  EXPECT_EQ(FilePaths(), expected);
  EXPECT_EQ(FileAt(kInstallDir + L"game.exe")->content, "running");
  EXPECT_EQ(FileAt(kInstallDir + L"sub\\notes.txt")->content, "packaged sub/notes.txt");

  // Two shortcuts, each on the desktop and in the start menu. Other.lnk is absent because shortcut
  // 3 is missing and the list ends at that gap.
  ASSERT_EQ(env_.links.size(), 4u);
  const FakeUserEnvironment::Link& game = env_.links[0];
  EXPECT_EQ(game.path, kDesktop + L"\\Far Hollow.lnk");
  EXPECT_EQ(game.target, kInstallDir + L"game.exe");
  EXPECT_EQ(game.arguments, L"/relogin;");
  EXPECT_EQ(game.description, L"Play Far Hollow");
  EXPECT_EQ(game.working_directory, kInstallDir);
  EXPECT_EQ(game.icon, L"");
  EXPECT_EQ(env_.links[1].path, kStartMenu + L"Far Hollow.lnk");
  const FakeUserEnvironment::Link& home = env_.links[2];
  EXPECT_EQ(home.target, L"http://127.0.0.1/home");
  // An internet shortcut carries its address both as target and as arguments, and has no working
  // directory.
  EXPECT_EQ(home.arguments, L"http://127.0.0.1/home");
  EXPECT_EQ(home.working_directory, L"");
  EXPECT_EQ(home.icon, kInstallDir + L"game.ico");

  // Both plug-ins are offered to their registration entry; one has none.
  ASSERT_EQ(env_.entry_calls.size(), 2u);
  EXPECT_EQ(env_.entry_calls[0].dll, kPluginDir + L"ie.dll");
  EXPECT_FALSE(env_.entry_calls[0].unregister);
  EXPECT_EQ(env_.entry_calls[1].dll, kPluginDir + L"np.dll");
  // SetUp lists np.dll as lacking the entry point. That is logged as information and the install
  // still succeeds, unlike an entry point that returns an error.
  EXPECT_TRUE(LogHas(installer, INF, "has no DllRegisterServer"));

  ASSERT_EQ(env_.verbs_run.size(), 1u);
  // Recorded as folder, file and verb. The verb keeps its accelerator mark, since the shell's own
  // text has to be passed back.
  EXPECT_EQ(env_.verbs_run[0], kInstallDir + L"|game.exe|Pin to Tas&kbar");

  std::map<std::wstring, std::wstring> registry = {
      {std::wstring(kGamePathKey) + L"|frhlw", kInstallDir},
      {std::wstring(kPluginUsersKey) + L"|frhlw", kPluginDir},  // this product uses the shared plug-in
      {kUninstallKey + L"|DisplayName", L"Far Hollow"},
      {kUninstallKey + L"|DisplayIcon", kInstallDir + L"game.exe"},
      {kUninstallKey + L"|DisplayVersion", L"2.1"},
      {kUninstallKey + L"|Publisher", L"Velmora"},
      {kUninstallKey + L"|UninstallString", L"\"" + kInstallDir + L"game.exe\" /uninstall;"},
  };
  // The whole map is compared, so a stray value fails the test too. Keys are written as key path,
  // bar, value name.
  EXPECT_EQ(env_.registry, registry);

  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].first, L"Installed");
  EXPECT_EQ(ui_.messages[0].second, L"Far Hollow is installed.");
  EXPECT_TRUE(LogHas(installer, INF, "Install success."));
}

TEST_F(InstallerTest, SwitchedOffItemsAndNoShortcutSwitches) {
  xml_ = Replace(xml_, "PinToTaskBar=\"true\"", "PinToTaskBar=\"false\"");
  xml_ = Replace(xml_, "<Plugin Enable=\"true\"", "<Plugin Enable=\"false\"");
  xml_ = Replace(xml_, "RegisterProduct=\"true\" RegisterProductPath=\"true\"",
                 "RegisterProduct=\"false\" RegisterProductPath=\"false\"");
  options_.no_file_shortcuts = true;
  options_.no_internet_shortcuts = true;
  Installer installer = Make();
  ASSERT_TRUE(installer.Install()) << LogText(installer);
  EXPECT_TRUE(env_.links.empty());
  EXPECT_TRUE(env_.registry.empty());
  EXPECT_TRUE(env_.entry_calls.empty());
  EXPECT_TRUE(env_.verbs_run.empty());
  // No plug-in folder is made for plug-ins that are not installed.
  EXPECT_FALSE(env_.HasDirectory(kPluginDir));
}

TEST_F(InstallerTest, ASecondInstallKeepsACurrentLoaderAndRewritesTheRest) {
  {
    Installer first = Make();
    ASSERT_TRUE(first.Install());
  }
  // Only the content changes; the version stays equal to the running loader's, which is why the
  // second install leaves this file alone. The edited text then proves that it was not copied
  // again.
  env_.files[F(kInstallDir + L"game.exe")].content = "first";  // of the running loader's version
  env_.files[F(kInstallDir + L"readme.txt")].content = "edited";
  Installer again = Make();
  ASSERT_TRUE(again.Install());
  EXPECT_EQ(FileAt(kInstallDir + L"game.exe")->content, "first");
  EXPECT_EQ(FileAt(kInstallDir + L"readme.txt")->content, "packaged readme.txt");
  // The fake records each link creation, so two installs of four links give eight entries although
  // the paths are the same.
  EXPECT_EQ(env_.links.size(), 8u);
}

TEST_F(InstallerTest, PinningThatTheSystemDoesNotOfferIsNoFailure) {
  env_.verbs = {L"&Open", L"Unpin from Taskbar", L"An die Taskleiste anheften"};
  Installer installer = Make();
  EXPECT_TRUE(installer.Install());
  EXPECT_TRUE(env_.verbs_run.empty());
  EXPECT_TRUE(LogHas(installer, WAR, "to the taskbar: not offered"));
}

// Bad input fails the install with a log line, leaves the other items done,
// never writes outside the per-user folders, and shows no success message.
TEST_F(InstallerTest, BadInputFailsWithALogLineAndWritesNothingOutside) {
  // A row spoils the setup through file3, through prepare, or both; prepare is null where the
  // extra file entry is enough.
  struct Case {
    const char* what;
    std::string file3;  // a third listed file
    std::function<void(InstallerTest&)> prepare;
    std::string line;  // expected ERR line (part)
  } cases[] = {
      {"missing packaged file", "", [](InstallerTest& t) { t.packaged_.names.erase("sub/notes.txt"); },
       "Install file sub/notes.txt to " +
           std::string("C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\sub\\notes.txt failed.")},
      {"plug-in registration fails", "",
       [](InstallerTest& t) { t.env_.entry_results[F(kPluginDir + L"ie.dll")] = 0x80004005u; },
       "ie.dll failed: 0x80004005."},
      {"plug-in does not load", "", [](InstallerTest& t) { t.env_.unloadable.insert(F(kPluginDir + L"ie.dll")); },
       "ie.dll failed: the library does not load."},
      {"unwritable installation folder", "",
       [](InstallerTest& t) { t.env_.read_only_folders.insert(FakeUserEnvironment::Trimmed(F(kInstallDir))); },
       "Install loader to C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\game.exe failed."},
      {"parent reference", "<File3 Name=\"..\\escape.txt\"/>", nullptr,
       "Install file refused: \"..\\escape.txt\" is not a path inside"},
      {"hidden parent reference", "<File3 Name=\"sub/../../escape.txt\"/>", nullptr,
       "Install file refused: \"sub/../../escape.txt\""},
      {"absolute path", "<File3 Name=\"C:\\escape.txt\"/>", nullptr, "Install file refused: \"C:\\escape.txt\""},
      {"rooted path", "<File3 Name=\"\\escape.txt\"/>", nullptr, "Install file refused: \"\\escape.txt\""},
      {"shortcut name with a separator", "",
       [](InstallerTest& t) { t.texts_ = Replace(t.texts_, "Text=\"Far Hollow\"/>", "Text=\"..\\Evil\"/>"); },
       "Shortcut 2 refused: \"..\\Evil\" is not a file name."},
      {"installed-programs key outside its parent", "",
       [](InstallerTest& t) { t.xml_ = Replace(t.xml_, "ID=\"frhlw-id\"", "ID=\"..\\Run\""); },
       "Installed-programs entry refused: \"..\\Run\""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_ = FakeUserEnvironment();
    // The framework calls SetUp once per test, not per row, so the fresh environment has to be
    // filled here.
    SetUp();
    ui_ = FakeInstallUi();
    // Cleared by member because a class that holds a reference cannot be assigned; SetUp has
    // already restored the names.
    packaged_.written.clear();
    xml_ = Replace(kInstallXml, "@FILE3@", c.file3);
    texts_ = kTexts;
    // Runs after the defaults are back and before Make, since some rows edit the XML or the texts
    // that Make loads.
    if (c.prepare) c.prepare(*this);
    Installer installer = Make();
    EXPECT_FALSE(RunInstallStep(installer, true));
    EXPECT_TRUE(LogHas(installer, ERR, c.line)) << LogText(installer);
    EXPECT_TRUE(LogHas(installer, ERR, "Install failed."));
    EXPECT_TRUE(ui_.messages.empty());
    for (const auto& file : env_.files) {
      // rfind with position 0 matches only at the start, which makes these prefix checks.
      bool allowed = file.first == F(env_.exe) || file.first.rfind(F(kInstallDir), 0) == 0 ||
                     file.first.rfind(F(kPluginDir), 0) == 0 || file.first.rfind(F(kDesktop + L"\\"), 0) == 0 ||
                     file.first.rfind(F(kStartMenu), 0) == 0;
      EXPECT_TRUE(allowed) << file.first;
      // A refused name must not turn up inside the permitted folders either, for example with its
      // parent references stripped.
      EXPECT_EQ(file.first.find(L"escape"), std::wstring::npos) << file.first;
    }
    // The items that could be done are done: the entry is there to uninstall.
    if (std::string(c.what) != "installed-programs key outside its parent") {
      EXPECT_EQ(env_.registry.count(kUninstallKey + L"|UninstallString"), 1u);
    }
  }
}

TEST_F(InstallerTest, AnUnusableProductNameInstallsNothing) {
  // As a folder name ".." would lead out of the velmora folder, so the install stops before its
  // first step instead of skipping single items.
  xml_ = Replace(xml_, "ProductName=\"frhlw\"", "ProductName=\"..\"");
  Installer installer = Make();
  EXPECT_FALSE(RunInstallStep(installer, true));
  EXPECT_TRUE(LogHas(installer, ERR, "Install refused: product name \"..\" is not a folder name."));
  // The one file is the running loader that SetUp put there.
  EXPECT_EQ(env_.files.size(), 1u);
  EXPECT_TRUE(env_.registry.empty());
  EXPECT_TRUE(env_.directories.empty());
}

TEST_F(InstallerTest, SuccessMessageFollowsDialogSwitches) {
  struct Case {
    bool show_dialog, silent, force;
    bool shown;
  } cases[] = {
      {true, false, false, true}, {true, true, false, false}, {false, false, false, false},
      {false, false, true, true}, {false, true, true, true},  {true, true, true, false},
  };
  // The rows fit one rule: if the configuration asks for the dialog, silent decides; if not, force
  // decides. So with silent and force both set, the message is shown when ShowDialog is false and
  // not shown when it is true.
  for (const Case& c : cases) {
    ui_ = FakeInstallUi();
    xml_ = Replace(kInstallXml, "@FILE3@", "");
    if (!c.show_dialog) xml_ = Replace(xml_, "ShowDialog=\"true\"", "ShowDialog=\"false\"");
    options_.silent = c.silent;
    options_.force_show_dialog = c.force;
    Installer installer = Make();
    // Finish is called without an install, so only the message logic is at work.
    installer.Finish();
    EXPECT_EQ(ui_.messages.size(), c.shown ? 1u : 0u) << c.show_dialog << c.silent << c.force;
  }
  // Without both texts there is no message.
  ui_ = FakeInstallUi();
  options_ = InstallOptions();
  xml_ = Replace(kInstallXml, "@FILE3@", "");
  // Renames the title's entry and leaves the description, which shows that one missing text is
  // enough to suppress the message.
  texts_ = Replace(kTexts, "install_success_title", "unused");
  Installer installer = Make();
  installer.Finish();
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(InstallerTest, FinishStartsTheProgramAndOpensThePage) {
  xml_ = Replace(xml_, "<InstallSuccess ShowDialog=\"true\" RunExe=\"false\" OpenUrl=\"false\"/>",
                 "<InstallSuccess ShowDialog=\"false\" RunExe=\"true\" Exe=\"bin/game.exe\" Param=\"/firstrun;\" "
                 "OpenUrl=\"true\" Url=\"http://127.0.0.1/welcome\"/>");
  Installer installer = Make();
  ASSERT_TRUE(RunInstallStep(installer, true));
  ASSERT_EQ(env_.starts.size(), 1u);
  // The configured "bin/game.exe" is taken relative to the installation folder and gets
  // backslashes.
  EXPECT_EQ(env_.starts[0].program, kInstallDir + L"bin\\game.exe");
  EXPECT_EQ(env_.starts[0].arguments, L"/firstrun;");
  EXPECT_EQ(env_.starts[0].directory, L"");

  // A program outside the installation folder is not started.
  env_.starts.clear();
  xml_ = Replace(xml_, "Exe=\"bin/game.exe\"", "Exe=\"..\\..\\cmd.exe\"");
  Installer outside = Make();
  // Passing true installs without asking whether the installation is current; with false this
  // second run could stop at the check and never reach the refused program. The refusal is logged
  // as an error, yet the step still returns true.
  ASSERT_TRUE(RunInstallStep(outside, true));
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_TRUE(LogHas(outside, ERR, "Run after install refused"));
}

TEST_F(InstallerTest, TheCheckInstallsOnlyWhatIsNotCurrent) {
  {
    Installer fresh = Make();
    EXPECT_FALSE(fresh.IsCurrent());
    ASSERT_TRUE(RunInstallStep(fresh, false));
    EXPECT_EQ(ui_.messages.size(), 1u);
  }
  // Emptied so that any link created by the next run would show up.
  env_.links.clear();
  {
    Installer again = Make();
    EXPECT_TRUE(RunInstallStep(again, false));
    EXPECT_TRUE(LogHas(again, INF, "Install is current"));
    EXPECT_TRUE(env_.links.empty());  // nothing was done again
    EXPECT_EQ(ui_.messages.size(), 1u);
  }
  // Started from the installed copy itself: current as well.
  env_.exe = kInstallDir + L"game.exe";
  EXPECT_TRUE(Make().IsCurrent());
  // Back to the separate loader, so that the rows below compare two different files.
  env_.exe = L"C:\\games\\loader.exe";

  struct Case {
    const char* what;
    std::function<void(InstallerTest&)> change;
  } stale[] = {
      {"an older installed loader",
       [](InstallerTest& t) { t.env_.files[F(kInstallDir + L"game.exe")].version = V(1, 0, 0, 1); }},
      {"an installed loader without version",
       [](InstallerTest& t) { t.env_.files[F(kInstallDir + L"game.exe")].version.reset(); }},
      {"a listed file gone", [](InstallerTest& t) { t.env_.files.erase(F(kInstallDir + L"sub\\notes.txt")); }},
      {"a plug-in gone", [](InstallerTest& t) { t.env_.files.erase(F(kPluginDir + L"np.dll")); }},
      {"the entry for another path",
       [](InstallerTest& t) { t.env_.registry[kUninstallKey + L"|UninstallString"] = L"\"D:\\x.exe\" /uninstall;"; }},
      {"no game path", [](InstallerTest& t) { t.env_.registry.erase(std::wstring(kGamePathKey) + L"|frhlw"); }},
  };
  for (const Case& c : stale) {
    // Each row starts from the complete installation and the copy is put back afterwards, so one
    // stale item cannot hide behind another.
    FakeUserEnvironment saved = env_;
    // Equal to the running loader's version, leaving the row's own change as the only reason to be
    // out of date.
    env_.files[F(kInstallDir + L"game.exe")].version = V(1, 0, 0, 2);
    c.change(*this);
    EXPECT_FALSE(Make().IsCurrent()) << c.what;
    env_ = saved;
  }
}

// The check that a first run and every restart after a self update make
// ("/checkinstall;") must find the installation current once it has run, or
// every start installs again.
TEST_F(InstallerTest, AfterAnInstallTheLoaderIsCurrentWhateverWasInstalledBefore) {
  const std::wstring installed = kInstallDir + L"game.exe";
  // An old loader that cannot be deleted is expected to be moved here, which frees its name for
  // the new copy.
  const std::wstring removed = kInstallDir + L"removed_files\\game.exe";
  struct Case {
    const char* what;
    std::function<void(InstallerTest&)> before;
    // Tells which copy survived: "running" means the loader was copied over, any other value that
    // the installed one was kept.
    std::string content_after;  // of the installed loader
    bool moved_aside;
  } cases[] = {
      {"nothing installed", [](InstallerTest&) {}, "running", false},
      {"an older loader",
       [&](InstallerTest& t) {
         t.env_.files[F(installed)] = {V(1, 0, 0, 1), "old"};
       },
       "running", false},
      {"a loader without version",
       [&](InstallerTest& t) {
         t.env_.files[F(installed)] = {std::nullopt, "old"};
       },
       "running", false},
      {"the same version",
       [&](InstallerTest& t) {
         t.env_.files[F(installed)] = {V(1, 0, 0, 2), "same"};
       },
       "same", false},
      {"a newer loader",
       [&](InstallerTest& t) {
         // A newer installed loader is not downgraded and counts as current.
         t.env_.files[F(installed)] = {V(3, 0, 0, 0), "newer"};
       },
       "newer", false},
      {"an older loader that is running",
       [&](InstallerTest& t) {
         t.env_.files[F(installed)] = {V(1, 0, 0, 1), "old"};
         // Makes the file behave like a program in use: it cannot be deleted, but it can still be
         // moved.
         t.env_.undeletable.insert(F(installed));
       },
       "running", true},
      {"a versionless loader, and the running one has no version either",
       [&](InstallerTest& t) {
         t.env_.files[F(installed)] = {std::nullopt, "old"};
         // With no version on either side there is nothing to say that the installed copy is
         // older, so it stays and still has to count as current.
         t.env_.files[F(t.env_.exe)].version.reset();
       },
       "old", false},
      {"started from the installed loader",
       [&](InstallerTest& t) {
         // The running file is already the installed one, so there is nothing to copy and it must
         // remain in place.
         t.env_.exe = installed;
         t.env_.files[F(installed)] = {V(1, 0, 0, 2), "running"};
       },
       "running", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FakeUserEnvironment saved = env_;
    c.before(*this);
    {
      Installer check = Make();
      EXPECT_TRUE(RunInstallStep(check, false)) << LogText(check);
    }
    // ASSERT, because the next line reads through the pointer.
    ASSERT_NE(FileAt(installed), nullptr);
    EXPECT_EQ(FileAt(installed)->content, c.content_after);
    EXPECT_EQ(FileAt(installed + L".new"), nullptr);  // no copy left beside it
    EXPECT_EQ(FileAt(removed) != nullptr, c.moved_aside);
    EXPECT_TRUE(Make().IsCurrent());
    // The next start installs nothing again.
    const size_t messages = ui_.messages.size();
    // Links and the message count serve as the sign of work done: both must be unchanged after the
    // next start.
    env_.links.clear();
    {
      Installer next = Make();
      EXPECT_TRUE(RunInstallStep(next, false));
      EXPECT_TRUE(LogHas(next, INF, "Install is current")) << LogText(next);
    }
    EXPECT_EQ(ui_.messages.size(), messages);
    EXPECT_TRUE(env_.links.empty());
    env_ = saved;
    // The saved copy covers env_ only, so the messages have to be cleared separately.
    ui_.messages.clear();
  }
}

TEST_F(InstallerTest, AFailedReplacementKeepsTheInstalledLoaderWhole) {
  const std::wstring installed = kInstallDir + L"game.exe";
  struct Case {
    const char* what;
    // The first fault stops the new copy from being written at all; the second lets it be written
    // but blocks both ways of getting the old loader out of its place.
    std::function<void(InstallerTest&)> fault;
  } cases[] = {
      {"the copy cannot be written",
       [](InstallerTest& t) { t.env_.read_only_folders.insert(F(kLocal + L"\\velmora\\frhlw")); }},
      {"the old loader can be neither replaced nor moved",
       [&](InstallerTest& t) {
         t.env_.undeletable.insert(F(installed));
         t.env_.unmovable.insert(F(installed));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FakeUserEnvironment saved = env_;
    env_.files[F(installed)] = {V(1, 0, 0, 1), "old"};
    c.fault(*this);
    Installer installer = Make();
    EXPECT_FALSE(installer.Install());
    EXPECT_TRUE(LogHas(installer, ERR, "Install loader to")) << LogText(installer);
    ASSERT_NE(FileAt(installed), nullptr);
    // The old loader must still be usable, and the ".new" copy must not remain beside it.
    EXPECT_EQ(FileAt(installed)->content, "old");
    EXPECT_EQ(FileAt(installed + L".new"), nullptr);
    EXPECT_FALSE(Make().IsCurrent());
    env_ = saved;
  }
}

TEST_F(InstallerTest, LowIntegrityFolderWhenLocalAppDataIsNotWritable) {
  // This differs from read_only_folders, used above: there the installer keeps the folder and its
  // writes fail, while here it picks the LocalLow folder instead and the install succeeds.
  env_.not_writable.insert(F(kInstallDir));
  Installer installer = Make();
  ASSERT_TRUE(installer.Install()) << LogText(installer);
  EXPECT_EQ(installer.install_directory(), L"C:\\Users\\p\\AppData\\LocalLow\\velmora\\frhlw\\");
  EXPECT_NE(FileAt(L"C:\\Users\\p\\AppData\\LocalLow\\velmora\\frhlw\\readme.txt"), nullptr);
}

}  // namespace
