// The Windows user environment against the real registry, file system,
// version resources, shell links and processes (under Wine in our runs).
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config_mgr.h"
#include "test_util.h"
#include "user/user_environment_win32.h"
#include "user/work_directory.h"

namespace {

// The loader.exe of this build, as a Windows path (Wine maps Z: to /).
std::wstring LoaderExePath() {
  // Joining the wide "Z:" with the macro makes the whole literal wide. The macro has to expand to
  // an absolute path, since its leading '/' becomes the separator after the drive.
  std::wstring path = L"Z:" LOADER_EXE_UNIX_PATH;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

uint64_t ParseVersion(const char* text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  return (uint64_t(a) << 48) | (uint64_t(b) << 32) | (uint64_t(c) << 16) | d;
}

const std::wstring kTestKey = L"software\\velmora-test\\a/b";

TEST(WindowsRegistry, WriteReadDeleteAcrossLevels) {
  WindowsUserEnvironment env;
  // Removes what an interrupted earlier run may have left. The result is ignored because the tree
  // usually does not exist.
  env.DeleteRegistryTree(RegistryRoot::kCurrentUser, L"software\\velmora-test");
  // Starts non-empty so that the failed read is seen to clear it.
  std::wstring out = L"x";
  EXPECT_FALSE(env.ReadRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"frhlw", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(env.WriteRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"frhlw", L"C:\\w\\"));
  // A leading backslash must lead to the same key as the path without one.
  ASSERT_TRUE(env.ReadRegistryString(RegistryRoot::kCurrentUser, L"\\" + kTestKey, L"frhlw", out));
  EXPECT_EQ(out, L"C:\\w\\");
  ASSERT_TRUE(env.WriteRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"\u6E38", L"\u620F"));
  ASSERT_TRUE(env.ReadRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"\u6E38", out));
  EXPECT_EQ(out, L"\u620F");

  EXPECT_TRUE(env.DeleteRegistryValue(kTestKey, L"frhlw"));
  EXPECT_FALSE(env.ReadRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"frhlw", out));
  // An empty path would name the whole current-user root, so it has to be refused rather than
  // deleted.
  EXPECT_EQ(env.DeleteRegistryTree(RegistryRoot::kCurrentUser, L""), 1010);
  EXPECT_EQ(env.DeleteRegistryTree(RegistryRoot::kCurrentUser, L"software\\velmora-test"), 0);
  EXPECT_FALSE(env.ReadRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"\u6E38", out));
}

TEST(WindowsRegistry, ValueNamesOfAKey) {
  WindowsUserEnvironment env;
  env.DeleteRegistryTree(RegistryRoot::kCurrentUser, L"software\\velmora-test");
  // The stale name shows that a failed listing clears the output instead of leaving old names in
  // it.
  std::vector<std::wstring> names = {L"stale"};
  EXPECT_FALSE(env.ListRegistryValueNames(RegistryRoot::kCurrentUser, kTestKey, names));
  EXPECT_TRUE(names.empty());
  ASSERT_TRUE(env.WriteRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"frhlw", L"1"));
  ASSERT_TRUE(env.WriteRegistryString(RegistryRoot::kCurrentUser, kTestKey, L"\u6E38\u620F with a long name", L"2"));
  ASSERT_TRUE(env.ListRegistryValueNames(RegistryRoot::kCurrentUser, kTestKey, names));
  // The registry does not promise an order for value names, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"frhlw", L"\u6E38\u620F with a long name"}));
  EXPECT_EQ(env.DeleteRegistryTree(RegistryRoot::kCurrentUser, L"software\\velmora-test"), 0);
}

TEST(WindowsRegistry, ClientIdIsCreatedOnceAndKept) {
  WindowsUserEnvironment env;
  ConfigMgr config;
  const char xml[] = "<Config ProductName=\"velmora-test-product\"/>";
  ASSERT_TRUE(config.LoadXml(xml, sizeof(xml) - 1));
  WorkDirectory wd(env, config);
  env.DeleteRegistryValue(kClientIdKey, wd.ProductValueName());
  std::wstring first = wd.GetClientId();
  // A GUID in braces has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all.
  ASSERT_EQ(first.size(), 38u);
  EXPECT_EQ(first.front(), L'{');
  // A second object has to return the same id, so the id must come from the stored value and not
  // from the first object's memory.
  EXPECT_EQ(WorkDirectory(env, config).GetClientId(), first);
  EXPECT_TRUE(env.DeleteRegistryValue(kClientIdKey, wd.ProductValueName()));
  // The first object must also notice that the value is gone and create a new id, which rules out
  // a cached copy in it.
  EXPECT_NE(wd.GetClientId(), first);
  env.DeleteRegistryValue(kClientIdKey, wd.ProductValueName());
}

TEST(WindowsFolders, KnownFoldersDrivesAndAccess) {
  WindowsUserEnvironment env;
  std::wstring local = env.FolderPath(UserFolder::kLocalAppData);
  ASSERT_FALSE(local.empty());
  // Callers append a backslash and a name to this path, so it must not end in a separator already.
  EXPECT_NE(local.back(), L'\\');
  EXPECT_TRUE(env.IsReadWritable(local));
  EXPECT_FALSE(env.IsReadWritable(local + L"\\no-such-folder-here"));
  EXPECT_FALSE(env.FolderPath(UserFolder::kDesktop).empty());

  bool fixed = false;
  for (const DriveInfo& d : env.Drives()) {
    if (d.fixed && d.free_bytes > 0) fixed = true;
  }
  EXPECT_TRUE(fixed);

  testutil::TempDir dir;
  // Mixes both separators and needs three levels at once, so the call has to convert '/' and
  // create the missing parents.
  std::wstring nested = dir.path().wstring() + L"\\a\\b/c";
  EXPECT_TRUE(env.CreateDirectoryPath(nested));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_FALSE(env.CreateDirectoryPath(L""));

  // The current directory goes where it is told and comes back without a
  // trailing separator (a first run moves into its work folder this way).
  std::wstring before = env.CurrentDirectory();
  ASSERT_TRUE(env.ChangeCurrentDirectory(dir.path().wstring() + L"\\a\\"));
  EXPECT_TRUE(SamePath(env.CurrentDirectory(), dir.path().wstring() + L"\\a"));
  EXPECT_FALSE(env.ChangeCurrentDirectory(dir.path().wstring() + L"\\missing"));
  // The current directory belongs to the whole process, so later tests would inherit it. Windows
  // also refuses to remove a directory that is in use this way, which would keep the temporary one
  // from being deleted.
  EXPECT_TRUE(env.ChangeCurrentDirectory(before));
}

TEST(WindowsFiles, VersionResourceOfTheLoader) {
  WindowsUserEnvironment env;
  std::optional<uint64_t> v = env.FileVersion(LoaderExePath());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, ParseVersion(LOADER_FILE_VERSION_TEXT));
  EXPECT_FALSE(env.FileVersion(env.ExecutablePath()).has_value());  // tests carry none
}

// A self update moves the running executable aside and writes the new one at
// its path. Windows' version calls then still answer with the running image
// (a module of the process by that name); FileVersion reads the file there.
TEST(WindowsFiles, AFileWrittenOverTheRunningExecutableReadsAsItself) {
  WindowsUserEnvironment env;
  const std::wstring self = env.ExecutablePath();
  const std::wstring aside = self + L".aside";
  DeleteFileW(aside.c_str());
  ASSERT_TRUE(MoveFileExW(self.c_str(), aside.c_str(), 0));
  // The results are stored and checked only after the executable is back in place, since a fatal
  // assertion here would leave the test program replaced by the loader.
  const bool copied = CopyFileW(LoaderExePath().c_str(), self.c_str(), TRUE) != 0;
  const std::optional<uint64_t> v = env.FileVersion(self);
  // The copy has to go first: the move below is made without the replace flag and fails while a
  // file occupies the path.
  DeleteFileW(self.c_str());
  ASSERT_TRUE(MoveFileExW(aside.c_str(), self.c_str(), 0));
  ASSERT_TRUE(copied);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, ParseVersion(LOADER_FILE_VERSION_TEXT));
  EXPECT_FALSE(env.FileVersion(self).has_value());  // the running one again
}

// The running executable, as far as the copy rule is concerned, is loader.exe.
class LoaderAsSelf : public WindowsUserEnvironment {
 public:
  std::wstring ExecutablePath() override { return LoaderExePath(); }
};

TEST(WindowsFiles, SelfCopyKeepsSameVersionAndReplacesVersionless) {
  LoaderAsSelf env;
  ConfigMgr config;
  const char xml[] = "<Config ProductName=\"p\"><GameLoader Name=\"game.exe\"/></Config>";
  ASSERT_TRUE(config.LoadXml(xml, sizeof(xml) - 1));
  WorkDirectory wd(env, config);
  testutil::TempDir dir;
  auto target = dir.path() / "game.exe";
  // Size tells the outcomes apart: an untouched file keeps its altered length, while a fresh copy
  // is exactly this long.
  uintmax_t loader_size = std::filesystem::file_size(std::filesystem::path(LoaderExePath()));

  ASSERT_TRUE(wd.CopySelfInto(dir.path().wstring()));
  ASSERT_EQ(std::filesystem::file_size(target), loader_size);

  // Same version, different bytes: kept.
  { std::ofstream(target, std::ios::app | std::ios::binary) << "MARK"; }
  ASSERT_TRUE(wd.CopySelfInto(dir.path().wstring()));
  EXPECT_EQ(std::filesystem::file_size(target), loader_size + 4);

  // No version resource: replaced.
  testutil::WriteFile(target, "not a program");
  ASSERT_TRUE(wd.CopySelfInto(dir.path().wstring()));
  EXPECT_EQ(std::filesystem::file_size(target), loader_size);
}

TEST(WindowsShell, ShellLinkPointsAtItsTarget) {
  WindowsUserEnvironment env;
  testutil::TempDir dir;
  std::wstring link = dir.path().wstring() + L"\\Game.lnk";
  std::wstring target = LoaderExePath();
  ASSERT_TRUE(env.CreateShellLink(target, L"/relogin;", L"Play the game", L"", L"", link));
  ASSERT_TRUE(std::filesystem::exists(link));
  EXPECT_FALSE(env.CreateShellLink(L"", L"", L"", L"", L"", link));

  // Reads the link back through the shell's own COM objects, so the check does not depend on the
  // code that wrote it. COM must be initialised on this thread before the object is created.
  CoInitialize(nullptr);
  IShellLinkW* shell_link = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&shell_link))));
  IPersistFile* file = nullptr;
  ASSERT_TRUE(SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
  ASSERT_TRUE(SUCCEEDED(file->Load(link.c_str(), STGM_READ)));
  wchar_t path[MAX_PATH] = {};
  wchar_t arguments[MAX_PATH] = {};
  shell_link->GetPath(path, MAX_PATH, nullptr, 0);
  shell_link->GetArguments(arguments, MAX_PATH);
  // Both interfaces have to be released before CoUninitialize, which may unload the code behind
  // them.
  file->Release();
  shell_link->Release();
  CoUninitialize();
  // Windows paths ignore case and the shell may return another spelling, so case is ignored for
  // the target but not for the arguments.
  EXPECT_EQ(_wcsicmp(path, target.c_str()), 0) << std::filesystem::path(path).string();
  EXPECT_STREQ(arguments, L"/relogin;");
}

TEST(WindowsShell, StartProgramRunsItInItsWorkingDirectory) {
  WindowsUserEnvironment env(3);
  testutil::TempDir dir;
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_TRUE(
      env.StartProgram(std::wstring(system) + L"\\cmd.exe", L"/c echo started> marker.txt", dir.path().wstring()));
  // The command names the marker without a folder, so it appears here only if the program was
  // started in the given working directory.
  auto marker = dir.path() / "marker.txt";
  // The command runs in its own process and may finish later, so the marker is polled for up to
  // 300 * 50 ms, about 15 seconds.
  for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(env.StartProgram(dir.path().wstring() + L"\\missing.exe", L"", L""));
}

}  // namespace
