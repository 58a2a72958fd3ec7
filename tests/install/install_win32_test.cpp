// The installer's Windows services against the real system (under Wine in our
// runs): plug-in registration for the current user, folders, shell verbs, the
// delete after exit, and the uninstall question answered by button clicks.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "config/config_mgr.h"
#include "install/install_fakes.h"
#include "install/install_ui_win32.h"
#include "resource_ids.h"
#include "test_util.h"
#include "user/user_environment_win32.h"

namespace {

const wchar_t kPluginClass[] = L"Software\\Classes\\CLSID\\{6B1D8C52-3E47-4A0F-9D2B-7C51E0A4F318}";

bool KeyExists(HKEY root, const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(WindowsPluginRegistration, ClassesGoToTheCurrentUser) {
  WindowsUserEnvironment env;
  const bool had_classes = KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID");
  testutil::TempDir dir;
  std::wstring plugin = dir.path().wstring() + L"\\ie plugin.dll";
  ASSERT_TRUE(CopyFileW(testutil::BuiltFile(TEST_PLUGIN_UNIX_PATH).c_str(), plugin.c_str(), FALSE));

  uint32_t result = 1;
  ASSERT_EQ(env.CallRegistrationEntry(plugin, false, result), DllEntryCall::kSucceeded);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kPluginClass));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kPluginClass));
  std::wstring server;
  EXPECT_TRUE(env.ReadRegistryString(RegistryRoot::kCurrentUser, std::wstring(kPluginClass) + L"\\InprocServer32", L"",
                                     server));
  EXPECT_EQ(server, plugin);
  // The override ends with the call.
  HKEY probe = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"VelmoraOverrideProbe", 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                            nullptr, &probe, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(probe);
  RegDeleteKeyW(HKEY_CLASSES_ROOT, L"VelmoraOverrideProbe");

  ASSERT_EQ(env.CallRegistrationEntry(plugin, true, result), DllEntryCall::kSucceeded);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kPluginClass));
  // The class folder that the registration made goes with it.
  if (!had_classes) {
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID"));
  }

  EXPECT_EQ(env.CallRegistrationEntry(testutil::BuiltFile(TEST_PLUGIN_FAIL_UNIX_PATH), false, result),
            DllEntryCall::kFailed);
  EXPECT_EQ(result, 0x80004005u);
  EXPECT_EQ(env.CallRegistrationEntry(testutil::BuiltFile(TEST_PLUGIN_NO_ENTRY_UNIX_PATH), false, result),
            DllEntryCall::kNoEntry);
  EXPECT_EQ(env.CallRegistrationEntry(dir.path().wstring() + L"\\missing.dll", false, result),
            DllEntryCall::kNotLoaded);
  testutil::WriteFile(dir.path() / "broken.dll", "not a library");
  EXPECT_EQ(env.CallRegistrationEntry(dir.path().wstring() + L"\\broken.dll", false, result), DllEntryCall::kNotLoaded);
}

TEST(WindowsFolders, ListRemoveRenameAndEmptyKeys) {
  WindowsUserEnvironment env;
  testutil::TempDir dir;
  std::wstring root = dir.path().wstring();
  ASSERT_TRUE(env.CreateDirectoryPath(root + L"\\sub\\deeper"));
  testutil::WriteFile(dir.path() / "a.txt", "a");
  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(env.ListDirectory(root, entries));
  ASSERT_EQ(entries.size(), 2u);
  for (const DirectoryEntry& e : entries) {
    EXPECT_EQ(e.is_directory, e.name == L"sub") << e.name;
    EXPECT_FALSE(e.is_link);
  }
  EXPECT_FALSE(env.ListDirectory(root + L"\\missing", entries));
  EXPECT_FALSE(env.RemoveEmptyDirectory(root + L"\\sub"));  // not empty
  EXPECT_TRUE(env.RemoveEmptyDirectory(root + L"\\sub\\deeper"));
  EXPECT_TRUE(env.RenameReplacing(root + L"\\a.txt", root + L"\\sub\\b.txt"));
  EXPECT_EQ(testutil::ReadFile(dir.path() / "sub" / "b.txt"), "a");

  const std::wstring key = L"software\\velmora-install-test";
  env.DeleteRegistryTree(RegistryRoot::kCurrentUser, key);
  ASSERT_TRUE(env.WriteRegistryString(RegistryRoot::kCurrentUser, key + L"\\kind", L"p", L"v"));
  EXPECT_FALSE(env.DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, key + L"\\kind"));  // holds a value
  EXPECT_FALSE(env.DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, key));              // holds a key
  ASSERT_TRUE(env.DeleteRegistryValue(key + L"\\kind", L"p"));
  EXPECT_TRUE(env.DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, key + L"\\kind"));
  EXPECT_TRUE(env.DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, key));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key.c_str()));
}

TEST(WindowsShell, ItemVerbsAreOfferedByName) {
#ifndef _WIN64
  // Wine 8's 32-bit shell32 faults listing an item's verbs the first time a
  // prefix's 32-bit shell is used (a page fault inside shell32, seen on fresh
  // prefixes only); the 64-bit build runs this test.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "32-bit Wine's shell faults here on a fresh prefix";
  }
#endif
  WindowsUserEnvironment env;
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "game.exe", "x");
  std::vector<std::wstring> seen;
  bool ran = env.InvokeItemVerb(dir.path().wstring() + L"\\", L"game.exe", [&](const std::wstring& verb) {
    seen.push_back(verb);
    return false;
  });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(seen.empty());  // the shell lists the item's verbs ("&Open", ...)
  EXPECT_FALSE(env.InvokeItemVerb(dir.path().wstring(), L"missing.exe", [](const std::wstring&) { return true; }));
}

// A process that asks for its own deletion still runs from its file; once it
// has ended the file and its folder go. The folder's name has characters the
// command interpreter would otherwise act on. (Not "%": Wine's interpreter
// expands variables again inside a variable's value, Windows' does not.)
TEST(WindowsSelfDelete, TheFileGoesOnceTheProcessHasEnded) {
  testutil::TempDir dir;
  std::filesystem::path folder = dir.path() / L"a&b (1) x";
  std::filesystem::create_directories(folder);
  std::filesystem::path child = folder / "self delete.exe";
  ASSERT_TRUE(CopyFileW(testutil::BuiltFile(SELF_DELETE_CHILD_UNIX_PATH).c_str(), child.wstring().c_str(), FALSE));

  std::wstring command = L"\"" + child.wstring() + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);  // it was still there while it ran

  for (int i = 0; i < 200 && std::filesystem::exists(folder); ++i) Sleep(100);
  EXPECT_FALSE(std::filesystem::exists(child));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

// The file may still be held for a while after the process has ended (the
// image not yet unmapped, a scanner reading it): the helper keeps trying,
// paced, and the file goes once it is let go.
TEST(WindowsSelfDelete, AFileHeldAfterTheEndGoesOnceLetGo) {
  testutil::TempDir dir;
  std::filesystem::path folder = dir.path() / L"held";
  std::filesystem::create_directories(folder);
  std::filesystem::path child = folder / "self delete.exe";
  ASSERT_TRUE(CopyFileW(testutil::BuiltFile(SELF_DELETE_CHILD_UNIX_PATH).c_str(), child.wstring().c_str(), FALSE));

  std::wstring command = L"\"" + child.wstring() + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  // Held without delete sharing from before the child ends until 4 seconds after.
  HANDLE held = CreateFileW(child.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(held, INVALID_HANDLE_VALUE);
  WaitForSingleObject(process.hProcess, 60000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  Sleep(4000);
  EXPECT_TRUE(std::filesystem::exists(child));
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

  for (int i = 0; i < 300 && std::filesystem::exists(folder); ++i) Sleep(100);
  EXPECT_FALSE(std::filesystem::exists(child));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// --- the uninstall question, answered by clicks ---------------------------------

HWND WaitForDialog(const std::wstring& title, HWND not_this = nullptr) {
  for (int i = 0; i < 300; ++i) {
    HWND found = FindWindowW(L"#32770", title.c_str());
    if (found != nullptr && found != not_this && IsWindowVisible(found)) return found;
    Sleep(50);
  }
  return nullptr;
}

void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

UninstallQuestion Question(bool asked, bool visible) {
  UninstallQuestion q;
  q.title = L"Uninstall Far Hollow";
  q.text = L"Remove Far Hollow from this computer?";
  q.plugin_text = L"Also remove the player plug-in";
  q.ok_text = L"Remove";
  q.cancel_text = L"Keep";
  q.warning_title = L"The player plug-in";
  q.warning_text = L"Other games may need the player.";
  q.plugin_removal_asked = asked;
  q.plugin_box_visible = visible;
  return q;
}

// Shows the question on a thread of its own, lets `answer` click, and
// returns what the dialog answered.
UninstallAnswer Ask(const UninstallQuestion& question, const std::function<void(HWND)>& answer) {
  WindowsInstallUi ui(GetModuleHandleW(nullptr));
  auto asked = std::async(std::launch::async, [&] { return ui.AskUninstall(question); });
  HWND dialog = WaitForDialog(question.title);
  EXPECT_NE(dialog, nullptr);
  if (dialog != nullptr) answer(dialog);
  return asked.get();
}

TEST(WindowsUninstallQuestion, ShowsTheTextsAndTheBox) {
  UninstallQuestion q = Question(true, true);
  UninstallAnswer answer = Ask(q, [&](HWND dialog) {
    EXPECT_EQ(TextOf(GetDlgItem(dialog, IDC_UNINSTALL_TEXT)), q.text);
    EXPECT_EQ(TextOf(GetDlgItem(dialog, IDC_UNINSTALL_PLUGIN)), q.plugin_text);
    EXPECT_EQ(TextOf(GetDlgItem(dialog, IDOK)), L"Remove");
    EXPECT_EQ(TextOf(GetDlgItem(dialog, IDCANCEL)), L"Keep");
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_UNINSTALL_PLUGIN), BST_CHECKED);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, IDC_UNINSTALL_PLUGIN)));
    // Centred on the screen.
    RECT box;
    GetWindowRect(dialog, &box);
    EXPECT_NEAR((box.left + box.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 2);
    EXPECT_NEAR((box.top + box.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 2);
    Click(dialog, IDCANCEL);
  });
  EXPECT_EQ(answer, UninstallAnswer::kCancel);

  answer = Ask(Question(false, false), [](HWND dialog) {
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_UNINSTALL_PLUGIN), BST_UNCHECKED);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_UNINSTALL_PLUGIN)));
    Click(dialog, IDOK);
  });
  EXPECT_EQ(answer, UninstallAnswer::kKeepPlugin);

  // Asked for by the configuration, but with the box hidden nobody chose it.
  answer = Ask(Question(true, false), [](HWND dialog) {
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_UNINSTALL_PLUGIN), BST_UNCHECKED);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_UNINSTALL_PLUGIN)));
    Click(dialog, IDOK);
  });
  EXPECT_EQ(answer, UninstallAnswer::kKeepPlugin);
}

TEST(WindowsUninstallQuestion, TheBoxAndTheWarningDecideThePlugin) {
  struct Case {
    const char* what;
    bool asked;
    bool tick;           // click the box before OK
    int warning_button;  // 0: no warning expected
    UninstallAnswer answer;
  } cases[] = {
      {"asked, box left ticked", true, false, 0, UninstallAnswer::kRemovePlugin},
      {"asked, box cleared", true, true, 0, UninstallAnswer::kKeepPlugin},
      {"ticked unasked, warning confirmed", false, true, IDOK, UninstallAnswer::kRemovePlugin},
      {"ticked unasked, warning cancelled", false, true, IDCANCEL, UninstallAnswer::kKeepPlugin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UninstallQuestion q = Question(c.asked, true);
    UninstallAnswer answer = Ask(q, [&](HWND dialog) {
      if (c.tick) Click(dialog, IDC_UNINSTALL_PLUGIN);
      // The click blocks while the warning is open: sent from here, answered below.
      std::thread ok([dialog] { Click(dialog, IDOK); });
      if (c.warning_button != 0) {
        HWND warning = WaitForDialog(q.warning_title);
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(GetWindow(warning, GW_OWNER), dialog);
        Click(warning, c.warning_button);
      }
      ok.join();
    });
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(WindowsInstallMessages, ASystemModalBoxWithOk) {
  WindowsInstallUi ui(GetModuleHandleW(nullptr));
  auto shown = std::async(std::launch::async, [&] { ui.ShowMessage(L"Installed", L"Far Hollow is installed."); });
  HWND box = WaitForDialog(L"Installed");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
  EXPECT_NE(GetWindowLongPtrW(box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  Click(box, IDOK);
  EXPECT_EQ(shown.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A function of the system's callback convention (stdcall in 32 bits), which a
// lambda cannot give.
BOOL CALLBACK NoteVisibleWindow(HWND window, LPARAM found) {
  if (IsWindowVisible(window)) *reinterpret_cast<bool*>(found) = true;
  return TRUE;
}

bool OwnsVisibleWindow(DWORD thread) {
  bool visible = false;
  EnumThreadWindows(thread, NoteVisibleWindow, reinterpret_cast<LPARAM>(&visible));
  return visible;
}

// Starting a program may wait ten seconds for it: the thread that does so must
// not own a window the player sees, such as the success message.
class ThreadWatchingEnvironment : public FakeUserEnvironment {
 public:
  bool window_seen_at_start = true;
  bool StartProgram(const std::wstring& program, const std::wstring& arguments,
                    const std::wstring& working_directory) override {
    window_seen_at_start = OwnsVisibleWindow(GetCurrentThreadId());
    return FakeUserEnvironment::StartProgram(program, arguments, working_directory);
  }
};

TEST(WindowsInstallFinish, TheProgramStartsOnceTheMessageHasClosed) {
  const char xml[] = R"(<Config ProductName="frhlw" CodePage="65001"><GameLoader Name="game.exe"/>
    <Install><InstallSuccess ShowDialog="true" RunExe="true" Exe="game.exe" Param="/firstrun;"/></Install>
    </Config>)";
  const char texts[] = R"(<S><T Name="install_success_title" Text="Far Hollow installed"/>
    <T Name="install_success_desc" Text="Far Hollow is installed."/></S>)";
  ConfigMgr config;
  StringMgr strings(config);
  ASSERT_TRUE(config.LoadXml(xml, sizeof(xml) - 1));
  ASSERT_TRUE(strings.LoadXml(texts, sizeof(texts) - 1));
  ThreadWatchingEnvironment env;
  env.folders[UserFolder::kLocalAppData] = L"C:\\Users\\p\\AppData\\Local";
  env.files[FakeUserEnvironment::Fold(env.exe)] = {std::nullopt, "running"};
  FakePackagedFiles packaged(env);
  WindowsInstallUi ui(GetModuleHandleW(nullptr));
  Installer installer(env, config, strings, packaged, ui, InstallOptions());

  auto finished = std::async(std::launch::async, [&] { return RunInstallStep(installer, true); });
  HWND box = WaitForDialog(L"Far Hollow installed");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(env.starts.empty());  // not while the message is open
  Click(box, IDOK);
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  ASSERT_EQ(env.starts.size(), 1u);
  EXPECT_EQ(env.starts[0].program, L"C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\game.exe");
  EXPECT_FALSE(env.window_seen_at_start);
}

}  // namespace
