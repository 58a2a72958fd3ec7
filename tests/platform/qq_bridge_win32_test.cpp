// The QQ platform bridge with the system: the message DLL (our stand-in,
// packed into a configuration package) checked out, loaded and driven through
// its table; messages sent byte for byte and received on the DLL's thread;
// and the platform clients started from the user's registry values.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_mgr.h"
#include "config/resource_mgr.h"
#include "install/embedded_files.h"
#include "platform/qq_bridge_win32.h"
#include "store/config_package_bytes.h"
#include "store/store_test_util.h"
#include "test_util.h"
#include "user/user_environment_win32.h"
#include "user/work_directory.h"

namespace fs = std::filesystem;

namespace {

// Runs this thread's message loop for about `span`. Windows handles requests that other threads
// make to a window on the thread that created it, so without this loop a show or hide asked for on
// the DLL's thread would never take effect. The 5 ms sleep keeps the wait from spinning.
void Pump(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(5);
  }
}

// Writes type and length as little-endian 32-bit values, then the data, and pads with zeros to 12
// bytes: an 8-byte header plus a 4-byte value. Message(4, 0) gives 04 00 00 00 and eight zeros.
// `length` goes out as passed and is not derived from `data`, so the caller keeps the two in step.
std::vector<uint8_t> Message(uint32_t type, uint32_t length, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> m;
  for (uint32_t value : {type, length}) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  for (uint8_t byte : data) m.push_back(byte);
  while (m.size() < 12) m.push_back(0);
  return m;
}

// DllPath repeats this product name, so the two have to change together.
constexpr char kConfig[] = R"(<Config ProductName="frhlw"><QQ Enable="true" Platform="qqgame"/></Config>)";

// Fixture for the message channel. Members are built from top to bottom and destroyed in reverse:
// cwd_ needs dir_'s path, and it goes away before the directory does.
class QQChannelTest : public testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::ScopedCurrentDir cwd_{dir_.path()};
  WindowsUserEnvironment env_;
  ConfigMgr config_;
  ResourceMgr resources_;
  // posted_lock_ and posted_ are declared after the bridge and so are destroyed before it.
  // TearDown therefore releases the channel while the callbacks' targets still exist.
  QQGameProcMsgHelper bridge_;
  // Guards posted_, which the bridge's callback fills on the DLL's thread while the test reads it
  // on its own.
  std::mutex posted_lock_;
  std::vector<std::wstring> posted_;  // "name=parameter"
  HWND window_ = nullptr;

  void SetUp() override {
    ASSERT_TRUE(config_.LoadXml(kConfig, sizeof(kConfig) - 1));
    const std::string dll = testutil::ReadFile(testutil::BuiltFile(TEST_QQ_MSG_DLL_UNIX_PATH));
    ASSERT_FALSE(dll.empty());
    const std::string package = storetest::ConfigPackageBytes({{"QQGameProcMsgHelper.dll", dll}}, true);
    ASSERT_TRUE(resources_.OpenPackage(package.data(), package.size()));
    bridge_.SetSystem(SystemQQBridge(
        env_,
        [this](const std::string& name, const std::wstring& destination) {
          // Built anew from resources_ at each call, so a test can release the package after SetUp
          // and the bridge then finds nothing to check out.
          return EmbeddedPackageFiles(resources_).CheckOut(name, destination);
        },
        [this](const wchar_t* name, const wchar_t* parameter) {
          std::lock_guard<std::mutex> hold(posted_lock_);
          posted_.push_back(std::wstring(name) + L"=" + parameter);
        }));
    // Created without WS_VISIBLE, so it starts hidden and a later show can be observed. It belongs
    // to the test's thread, which is why WaitVisible has to pump messages.
    window_ = CreateWindowExW(0, L"STATIC", L"game", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    DeleteFileW(DllPath().c_str());  // the per-user folder outlives a test
  }
  void TearDown() override {
    // The variable belongs to the whole process; left set, it would make the next test's channel
    // fail too.
    SetEnvironmentVariableA("QQTEST_CHANNEL_FAIL", nullptr);
    // The order matters: the channel lives in the DLL, so it is released before the DLL is
    // unloaded, and Windows does not delete a DLL file that is still loaded.
    bridge_.ReleaseChannel();
    FreeDll();
    DeleteFileW(DllPath().c_str());
    // TearDown also runs after a failed assertion in SetUp, when the window may not have been
    // created yet.
    if (window_ != nullptr) DestroyWindow(window_);
  }

  // The bridge keeps the DLL for the run; let it go so its folder can be removed.
  void FreeDll() {
    // Each FreeLibrary drops one reference, and GetModuleHandleW adds none, so the loop ends as
    // soon as the DLL is really gone. The limit of four keeps a module that cannot be unloaded
    // from looping forever.
    for (int i = 0; i < 4; ++i) {
      HMODULE module = GetModuleHandleW(DllPath().c_str());
      if (module == nullptr) break;
      FreeLibrary(module);
    }
  }
  // Where the bridge writes the DLL: the product's per-user folder, though
  // without RunPlace the product's place is the current directory.
  std::wstring DllPath() {
    // The file name is appended directly, so PerUserDirectory's result has to end in a separator.
    // The full path also picks out the loaded module, so a DLL of the same name from another
    // folder is not mistaken for it.
    return WorkDirectory(env_, config_).PerUserDirectory(L"frhlw") + L"QQGameProcMsgHelper.dll";
  }
  template <typename Fn>
  Fn Export(const char* name) {
    // Null covers both a DLL that is not loaded and an export that is missing. `Fn` must match the
    // export's real signature, since nothing checks it; the step through void* avoids a direct
    // cast between unrelated function types.
    HMODULE module = GetModuleHandleW(DllPath().c_str());
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  // Reading the log also empties it, so each call returns just what happened since the last one.
  // "(not loaded)" keeps a missing DLL apart from an empty log.
  std::string ChannelLog() {
    auto read = Export<void (*)(char*, int)>("TestChannelLog");
    if (read == nullptr) return "(not loaded)";
    // A sent byte is logged as two hex digits and a space, so 70000 * 3 + 1024 = 211024 characters
    // hold a 70000-byte message with room for the other lines.
    std::vector<char> text(70000 * 3 + 1024);
    read(text.data(), static_cast<int>(text.size()));
    return text.data();
  }
  // Passes a bare pointer without a size, so the message has to carry its own length. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void Deliver(const std::vector<uint8_t>& message) {
    auto deliver = Export<int (*)(const uint8_t*)>("TestDeliver");
    ASSERT_NE(deliver, nullptr);
    ASSERT_EQ(deliver(message.data()), 1);
  }
  std::vector<std::wstring> Posted() {
    // Returns a copy made under the lock, so the caller can compare it while the DLL's thread adds
    // more.
    std::lock_guard<std::mutex> hold(posted_lock_);
    return posted_;
  }
  bool WaitVisible(bool visible) {
    // Requests reach the window asynchronously: a slow machine may need a while.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Comparing with FALSE turns the BOOL, which may be any nonzero value, into a bool that can be
    // matched with `visible`.
    while ((IsWindowVisible(window_) != FALSE) != visible && std::chrono::steady_clock::now() < end) {
      Pump(std::chrono::milliseconds(10));
    }
    // Reads the state once more, so a change during the last pump still counts.
    return (IsWindowVisible(window_) != FALSE) == visible;
  }
};

TEST_F(QQChannelTest, ConnectSendAndReceive) {
  // The channel's parameter is the PROCPARA value: chan-7 comes back in the log's connect line.
  bridge_.InitBridge(L"/qqgame;ID=42;Key=k;PROCPARA=chan-7;", config_, window_);
  ASSERT_TRUE(bridge_.ConnectChannel());
  EXPECT_TRUE(fs::exists(DllPath()));
  // The handler is set before the connection is made, so a message that arrives right after
  // connecting already has a receiver.
  EXPECT_EQ(ChannelLog(), "create\ninit\nhandler\nconnect chan-7\n");

  // Types 6 and 5: type, length, the text without its NUL.
  EXPECT_TRUE(bridge_.SendCharge("item=3"));
  EXPECT_TRUE(bridge_.SendRealNameVerify("ok"));
  // An empty text is still a message: the 8-byte header with length 0 and nothing after it.
  EXPECT_TRUE(bridge_.SendRealNameVerify(""));
  // The text of 65537 bytes is refused before it reaches the DLL, as the log below has no line for
  // it.
  EXPECT_FALSE(bridge_.SendCharge(std::string(65537, 'x')));
  EXPECT_EQ(ChannelLog(),
            "send 06 00 00 00 06 00 00 00 69 74 65 6d 3d 33\n"
            "send 05 00 00 00 02 00 00 00 6f 6b\n"
            "send 05 00 00 00 00 00 00 00\n");

  // The platform's messages arrive on its own thread.
  Deliver(Message(8, 4, {0, 0, 0, 0}));
  // D2 04 00 00 is 0x04D2 in little-endian order, which is 1234 and is posted as decimal text.
  Deliver(Message(8, 4, {0xD2, 0x04, 0, 0}));
  // Type 9 adds nothing to posted_: the list below has entries for the two type 8 messages alone.
  Deliver(Message(9, 4, {1, 0, 0, 0}));
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"ChargeRespond=0", L"ChargeRespond=1234"}));

  // Type 3 with value 0 shows the hidden window.
  Deliver(Message(3, 4, {0, 0, 0, 0}));
  EXPECT_TRUE(WaitVisible(true));
  Deliver(Message(4, 0));
  // Follows the type 4 message without a check in between, so the test fixes only the state after
  // the pair: hidden.
  Deliver(Message(3, 4, {1, 0, 0, 0}));
  EXPECT_TRUE(WaitVisible(false));
}

// Makes the DLL fail at one step after another. A channel that was created is released again when
// a later step fails; if creation itself fails, there is nothing to release.
TEST_F(QQChannelTest, FailingChannel) {
  struct Case {
    const char* fail;
    const char* log;
  } cases[] = {
      {"create", "create\n"},
      {"init", "create\ninit\nrelease\n"},
      {"connect", "create\ninit\nhandler\nconnect p\nrelease\n"},
  };
  for (const Case& c : cases) {
    // Set before ConnectChannel, because the steps that are to fail run inside that call.
    SetEnvironmentVariableA("QQTEST_CHANNEL_FAIL", c.fail);
    bridge_.InitBridge(L"ID=1;PROCPARA=p", config_, window_);
    EXPECT_FALSE(bridge_.ConnectChannel()) << c.fail;
    EXPECT_FALSE(bridge_.HasChannel()) << c.fail;
    EXPECT_EQ(ChannelLog(), c.log) << c.fail;
    EXPECT_FALSE(bridge_.SendCharge("x")) << c.fail;
    // The log was emptied by the read above, so an empty one here shows that SendCharge stopped in
    // the bridge without calling the DLL.
    EXPECT_EQ(ChannelLog(), "") << c.fail;
    FreeDll();  // a DLL that stays loaded cannot be written again
  }

  // A channel that refuses to send.
  SetEnvironmentVariableA("QQTEST_CHANNEL_FAIL", "send");
  bridge_.InitBridge(L"ID=1;PROCPARA=p", config_, window_);
  ASSERT_TRUE(bridge_.ConnectChannel());
  EXPECT_FALSE(bridge_.SendCharge("x"));
  // The DLL logs the message before it refuses it, so the send line is there although SendCharge
  // returned false; 78 is the letter x.
  EXPECT_EQ(ChannelLog(), "create\ninit\nhandler\nconnect p\nsend 06 00 00 00 01 00 00 00 78\n");
}

TEST_F(QQChannelTest, NothingToCheckOut) {
  resources_.Release();
  bridge_.InitBridge(L"ID=1;PROCPARA=p", config_, window_);
  EXPECT_FALSE(bridge_.ConnectChannel());
  // SetUp deleted any earlier copy, so a file found here could only come from this failed attempt.
  EXPECT_FALSE(fs::exists(DllPath()));
}

// --- Platform clients --------------------------------------------------------------

class QQClientTest : public testing::Test {
 protected:
  testutil::TempDir dir_;
  WindowsUserEnvironment env_;
  ConfigMgr config_;

  void SetUp() override {
    // GameID ends up in the game client's GAMEID argument and AppID in the micro game box's appid
    // argument.
    const char xml[] = R"(<Config><QQ GameID="1077" AppID="123"/></Config>)";
    ASSERT_TRUE(config_.LoadXml(xml, sizeof(xml) - 1));
    // Cleared before the test as well as after it, so values left by a run that was cut short
    // cannot be found as an installed client.
    env_.DeleteRegistryTree(RegistryRoot::kCurrentUser, L"SOFTWARE\\Tencent");
    env_.DeleteRegistryTree(RegistryRoot::kCurrentUser, kQQGameUninstallKey);
  }
  void TearDown() override {
    env_.DeleteRegistryTree(RegistryRoot::kCurrentUser, L"SOFTWARE\\Tencent");
    env_.DeleteRegistryTree(RegistryRoot::kCurrentUser, kQQGameUninstallKey);
  }
  // The fake client copied to `folder`\`name`; its full path.
  std::wstring Install(const std::string& folder, const wchar_t* name) {
    const fs::path where = dir_.path() / folder;
    // Creates missing parents too, as "QQGame\\bin" needs, and accepts a folder that already
    // exists.
    fs::create_directories(where);
    const fs::path program = where / name;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a path.
    EXPECT_TRUE(CopyFileW(testutil::BuiltFile(FAKE_QQ_CLIENT_UNIX_PATH).c_str(), program.wstring().c_str(), FALSE));
    return program.wstring();
  }
  // The client's command line and current directory, once it has written them.
  std::vector<std::string> Started(const std::string& folder) {
    // The fake client leaves its record in the folder it was installed to, so each test looks
    // under the name it gave Install.
    const fs::path record = dir_.path() / folder / "client_started.txt";
    // A new process under an emulated Wine may take a minute to start.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < end) Sleep(20);
    std::vector<std::string> lines;
    std::string text = testutil::ReadFile(record), line;
    for (char c : text) {
      // A line counts once its newline is read; text after the last newline is dropped.
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  // Cuts each wide character to one char, so the comparisons hold for paths in plain ASCII.
  static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
};

TEST_F(QQClientTest, NothingFoundStartsNothing) {
  EXPECT_FALSE(LaunchQQGame(env_, config_));
  EXPECT_FALSE(LaunchMicroGameBox(env_, config_));
  // A directory without the program's name is not enough.
  ASSERT_TRUE(env_.WriteRegistryString(RegistryRoot::kCurrentUser, L"SOFTWARE\\Tencent\\QQGame\\SYS",
                                       L"TempestRootDirectory", dir_.path().wstring()));
  EXPECT_FALSE(LaunchQQGame(env_, config_));
}

TEST_F(QQClientTest, QQGameFromTheUserValues) {
  const std::wstring program = Install("QQGame\\bin", L"QQGame.exe");
  const std::wstring folder = (dir_.path() / "QQGame\\bin").wstring();  // no trailing separator
  ASSERT_TRUE(env_.WriteRegistryString(RegistryRoot::kCurrentUser, L"SOFTWARE\\Tencent\\QQGame\\SYS",
                                       L"TempestRootDirectory", folder));
  ASSERT_TRUE(env_.WriteRegistryString(RegistryRoot::kCurrentUser, L"SOFTWARE\\Tencent\\QQGame\\SYS", L"ExeName",
                                       L"QQGame.exe"));
  ASSERT_TRUE(LaunchQQGame(env_, config_));
  const std::vector<std::string> started = Started("QQGame\\bin");
  ASSERT_EQ(started.size(), 2u);
  // The program path is quoted, so a space in it does not split the command line; 1077 is the
  // GameID from the fixture's configuration.
  EXPECT_EQ(started[0], "\"" + Narrow(program) + "\" qqgameprotocol:///SNSBROWSER GAMEID:1077");
  EXPECT_EQ(fs::path(started[1]), fs::path(folder));
}

// Installers write the icon value quoted, with the icon's index, and often
// through an environment variable.
void WriteExpandable(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  // If this fails, no key is open and leaving at once is fine. The write below uses EXPECT
  // instead, so that RegCloseKey still runs.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // REG_EXPAND_SZ stores %NAME% as written and leaves expansion to the reader. The size is in
  // bytes and includes the terminating NUL.
  EXPECT_EQ(RegSetValueExW(handle, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

TEST_F(QQClientTest, AMissingProgramIsNotFound) {
  // The value is well formed, with quotes and icon index, so the missing file is the one reason
  // for the launch to fail.
  WriteExpandable(kQQGameUninstallKey, L"DisplayIcon", L"\"" + (dir_.path() / "gone\\qqgame.exe").wstring() + L"\",0");
  EXPECT_FALSE(LaunchQQGame(env_, config_));  // instead of attempts to start it, then "found"
}

TEST_F(QQClientTest, QQGameFromItsUninstallEntry) {
  // The space in the folder name makes the quotes in the registry value and on the command line
  // matter.
  const std::wstring program = Install("Tencent QQ", L"qqgame_launcher.exe");
  ASSERT_TRUE(SetEnvironmentVariableW(L"QQTEST_ROOT", dir_.path().wstring().c_str()));
  WriteExpandable(kQQGameUninstallKey, L"DisplayIcon", L"\"%QQTEST_ROOT%\\Tencent QQ\\qqgame_launcher.exe\",0");
  std::wstring read;
  ASSERT_TRUE(env_.ReadRegistryString(RegistryRoot::kCurrentUser, kQQGameUninstallKey, L"DisplayIcon", read));
  // Reading expands the variable but keeps the quotes and ",0"; taking the program path out of
  // them is left to LaunchQQGame.
  EXPECT_EQ(read, L"\"" + program + L"\",0");
  ASSERT_TRUE(LaunchQQGame(env_, config_));
  // Cleared only after the launch, which reads the registry value again and needs the variable to
  // expand it.
  SetEnvironmentVariableW(L"QQTEST_ROOT", nullptr);
  const std::vector<std::string> started = Started("Tencent QQ");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], "\"" + Narrow(program) + "\" qqgameprotocol:///SNSBROWSER GAMEID:1077");
}

TEST_F(QQClientTest, MicroGameBox) {
  const std::wstring program = Install("box", L"box.exe");
  // Here one value holds the full program path, unlike the game client's separate folder and
  // ExeName.
  ASSERT_TRUE(env_.WriteRegistryString(RegistryRoot::kCurrentUser, L"SOFTWARE\\Tencent\\QQMicroGameBox", L"LaunchPath",
                                       program));
  ASSERT_TRUE(LaunchMicroGameBox(env_, config_));
  const std::vector<std::string> started = Started("box");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], "\"" + Narrow(program) + "\" -/appid:123");
  EXPECT_EQ(fs::path(started[1]), dir_.path() / "box");
}

}  // namespace
