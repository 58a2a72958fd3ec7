// The QQ platform bridge's rules: the parameter scan, the channel messages,
// the bridge against an in-process channel object, and the client lookups of
// the two start modes against an in-memory registry.
#include "platform/qq_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/config_mgr.h"
#include "os/codepage.h"
#include "user/fake_user_environment.h"

namespace {

// --- Parameters -------------------------------------------------------------------

TEST(QQParameterScan, Table) {
  // The expected values stand in the order ID, Key, PID, pf, pfkey, ModelID, PROCPARA. A ';' or
  // white space ends a token, and a '/' makes the scan skip to the next such end. In the URL row,
  // "ID=3?Key=4" is skipped that way and only "ID=8" after the blank counts.
  struct Case {
    const char* what;
    const wchar_t* line;
    QQParameters expected;
  } cases[] = {
      {"switch then parameters, each ended by ';'",
       L"/qqgame;ID=42;Key=abc;PROCPARA=p1;",
       {L"42", L"abc", L"", L"", L"", L"", L"p1"}},
      {"every '=' of a value is dropped", L"Key=ab=cd;ID=1", {L"1", L"abcd", L"", L"", L"", L"", L""}},
      {"names ignore case; the last one wins",
       L"id=1 ID=2,pfKEY=k\tmodelid=m\nPID=9",
       {L"2", L"", L"9", L"", L"k", L"m", L""}},
      {"a token right after '/' is a switch", L"/ID=5;/Key=6;", {}},
      {"a switch's value never turns into a parameter", L"/identify=ID=7;pf=x", {L"", L"", L"", L"x", L"", L"", L""}},
      {"a URL's parts after '/' are skipped", L"https://host/ID=3?Key=4 ID=8", {L"8", L"", L"", L"", L"", L"", L""}},
      {"unknown names and bare words are ignored", L"Login=success;ProductName=x;hello", {}},
      {"a bare name clears the value", L"ID=1;ID", {}},
      {"an empty line", L"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseQQParameters(c.line), c.expected) << c.what;
}

TEST(QQParameterScan, StopsAtNul) {
  // The explicit length of 10 covers "ID=1", the NUL and "Key=2". Without it the string itself
  // would end at the NUL and the scan would never meet one.
  const std::wstring line(L"ID=1\0Key=2", 10);
  EXPECT_EQ(ParseQQParameters(line).key, L"");
  EXPECT_EQ(ParseQQParameters(line).id, L"1");
}

TEST(QQPlatform, NumberFromConfiguration) {
  // The whole name is compared without regard to case. Anything else, such as the longer "qqgames"
  // or an empty value, gives 2.
  EXPECT_EQ(QQPlatformNumber("qqgame"), 1);
  EXPECT_EQ(QQPlatformNumber("QQGame"), 1);
  EXPECT_EQ(QQPlatformNumber("QQGAME"), 1);
  EXPECT_EQ(QQPlatformNumber("qzone"), 2);
  EXPECT_EQ(QQPlatformNumber("qqgames"), 2);
  EXPECT_EQ(QQPlatformNumber(""), 2);
}

// --- Messages ---------------------------------------------------------------------

std::vector<uint8_t> Message(uint32_t type, uint32_t length, const std::vector<uint8_t>& data = {}) {
  // Lays out the bytes a message should have: type and length as four bytes each, lowest first,
  // then the data. The length is passed apart from the data so that tests can announce more or
  // less than is there. Message(6, 5) starts 06 00 00 00 05 00 00 00.
  std::vector<uint8_t> m;
  for (uint32_t value : {type, length}) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  for (uint8_t byte : data) m.push_back(byte);
  return m;
}

TEST(QQMessages, BuildIsTypeLengthAndData) {
  std::vector<uint8_t> buffer;
  uint32_t length = 0;
  ASSERT_TRUE(BuildQQMessage(kQQCharge, "amt=5", buffer, length));
  // 4 bytes of type, 4 of length and 5 of text make 13. The buffer has its full size of 8 + 65536
  // bytes whatever the text, and the comparison takes 14 bytes to see the zero after the text as
  // well.
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(buffer.size(), 65544u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 14), Message(6, 5, {'a', 'm', 't', '=', '5', 0}));

  ASSERT_TRUE(BuildQQMessage(kQQRealNameVerify, "", buffer, length));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8), Message(5, 0));
}

TEST(QQMessages, BuildLengthLimit) {
  std::vector<uint8_t> buffer;
  uint32_t length = 0;
  // At the limit the text fills the buffer to its last byte, so no zero follows it. One character
  // more is refused.
  EXPECT_TRUE(BuildQQMessage(kQQCharge, std::string(65536, 'x'), buffer, length));
  EXPECT_EQ(length, 65544u);
  EXPECT_EQ(buffer.back(), 'x');
  EXPECT_FALSE(BuildQQMessage(kQQCharge, std::string(65537, 'x'), buffer, length));
}

TEST(QQMessages, DecodeTable) {
  // The code stays 0 for every action but a charge result. Data bytes count only up to the
  // announced length: with length 2, the bytes 01 02 7F 7F give 0x0201, and with length 0 a type 3
  // message counts as 0 and shows the window.
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    QQIncoming::Action action;
    int32_t code;
  } cases[] = {
      {"type 3 with 0 shows", Message(3, 4, {0, 0, 0, 0}), QQIncoming::kShow, 0},
      {"type 3 with 1 hides", Message(3, 4, {1, 0, 0, 0}), QQIncoming::kHide, 0},
      {"type 3 with a high byte hides", Message(3, 4, {0, 0, 0, 1}), QQIncoming::kHide, 0},
      {"type 3 without data shows", Message(3, 0, {9, 9, 9, 9}), QQIncoming::kShow, 0},
      {"type 4 raises", Message(4, 0), QQIncoming::kRaise, 0},
      {"type 8 carries the code", Message(8, 4, {0x39, 0x30, 0, 0}), QQIncoming::kChargeResult, 12345},
      {"type 8 negative code", Message(8, 4, {0xFF, 0xFF, 0xFF, 0xFF}), QQIncoming::kChargeResult, -1},
      {"type 8 with two bytes: the rest count as 0", Message(8, 2, {0x01, 0x02, 0x7F, 0x7F}), QQIncoming::kChargeResult,
       0x0201},
      {"type 8 announcing too much is ignored", Message(8, 65537, {1, 0, 0, 0}), QQIncoming::kIgnore, 0},
      {"type 8 at the limit is taken", Message(8, 65536, {7, 0, 0, 0}), QQIncoming::kChargeResult, 7},
      {"other types are ignored", Message(6, 4, {1, 0, 0, 0}), QQIncoming::kIgnore, 0},
  };
  for (Case& c : cases) {
    // DecodeQQMessage gets only a pointer and cannot know the real size. 12 bytes hold the header
    // and one four-byte value, so the messages without data still have memory behind them. The row
    // announcing 65536 bytes carries only four, so the decoder must not read further than that
    // value.
    c.message.resize(std::max<size_t>(c.message.size(), 12), 0);
    const QQIncoming in = DecodeQQMessage(c.message.data());
    EXPECT_EQ(in.action, c.action) << c.what;
    EXPECT_EQ(in.code, c.code) << c.what;
  }
  EXPECT_EQ(DecodeQQMessage(nullptr).action, QQIncoming::kIgnore);
  EXPECT_EQ(ChargeResultText(0), L"0");
  EXPECT_EQ(ChargeResultText(-1), L"-1");
}

// --- The bridge with an in-process channel ------------------------------------------

// A channel object as the platform's DLL makes it: records what it is asked
// and can fail at any step.
class FakeChannel : public IClientProcMsgObject {
 public:
  // Each flag makes one step of the connection fail. The call is recorded before the result is
  // returned, so a failed step still appears in calls.
  bool fail_initialise = false, fail_connect = false;
  int32_t send_result = 0;
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> sent;
  IClientProcMsgEventHandler* handler = nullptr;

  bool Initialize() override {
    calls.push_back("init");
    return !fail_initialise;
  }
  bool Connect(const char* procpara) override {
    calls.push_back(std::string("connect ") + procpara);
    return !fail_connect;
  }
  // The reserved methods are recorded too, so an unexpected call to one breaks the exact
  // comparison of calls in the connection test.
  void Reserved3() override { calls.push_back("3"); }
  void Reserved4() override { calls.push_back("4"); }
  int32_t SendMsg(int32_t length, const uint8_t* message) override {
    // The bytes are copied because the message belongs to the caller, while the tests compare it
    // after the call has returned.
    sent.emplace_back(message, message + length);
    return send_result;
  }
  void SetEventHandler(IClientProcMsgEventHandler* h) override {
    calls.push_back("handler");
    handler = h;
  }
  virtual ~FakeChannel() = default;
};

// CreateFake and ReleaseFake are free functions without access to the fixture, so they share their
// state with it through these globals. The globals outlive each test, which is why SetUp sets them
// again.
FakeChannel* g_channel = nullptr;
bool g_create_fails = false;
std::vector<FakeChannel*> g_released;

IClientProcMsgObject* CreateFake() { return g_create_fails ? nullptr : g_channel; }
// Only records the release. The object is a member of the fixture and must not be deleted here,
// and the tests count the entries to see that each channel is given back once.
void ReleaseFake(IClientProcMsgObject* object) { g_released.push_back(static_cast<FakeChannel*>(object)); }

constexpr char kEnabledConfig[] = R"(<Config ProductName="frhlw"><QQ Enable="true" Platform="QQGame"/></Config>)";

class QQBridgeTest : public testing::Test {
 protected:
  FakeUserEnvironment env_;
  ConfigMgr config_;
  FakeChannel channel_;
  QQGameProcMsgHelper bridge_;
  std::vector<std::wstring> checked_out_, loaded_, model_ids_;
  std::vector<std::pair<std::wstring, std::wstring>> posted_;
  std::vector<std::pair<void*, QQWindowRequest>> window_requests_;
  bool check_out_ok_ = true;
  int window_ = 0;

  void SetUp() override {
    g_channel = &channel_;
    g_create_fails = false;
    g_released.clear();
    env_.folders[UserFolder::kLocalAppData] = L"C:\\Users\\p\\AppData\\Local";
    // The size of the array counts the closing NUL, which is not part of the XML.
    ASSERT_TRUE(config_.LoadXml(kEnabledConfig, sizeof(kEnabledConfig) - 1));
    bridge_.SetSystem(MakeSystem());
  }

  // Every function here records its arguments in the fixture and returns a fixed or chosen result.
  // No current_window is set, so window requests go to the window given to InitBridge.
  QQBridgeSystem MakeSystem() {
    QQBridgeSystem s;
    s.user = &env_;
    s.check_out = [this](const std::string& name, const std::wstring& destination) {
      // Name and destination are joined by '|' into one string, so a single comparison checks
      // both.
      checked_out_.push_back(std::wstring(name.begin(), name.end()) + L"|" + destination);
      return check_out_ok_;
    };
    // Loading succeeds in every test. Failures after this step come from CreateFake or from the
    // flags of the channel.
    s.load_message_library = [this](const std::wstring& path, QQMessageLibrary& out) {
      loaded_.push_back(path);
      out.create = CreateFake;
      out.release = ReleaseFake;
      return true;
    };
    s.set_app_user_model_id = [this](const std::wstring& id) { model_ids_.push_back(id); };
    s.window_request = [this](void* w, QQWindowRequest r) { window_requests_.emplace_back(w, r); };
    s.post_event = [this](const wchar_t* name, const wchar_t* param) { posted_.emplace_back(name, param); };
    return s;
  }

  // window_ serves only as an address to recognise in window_requests_; its value has no meaning.
  void Init(const wchar_t* line) { bridge_.InitBridge(line, config_, &window_); }
  void Deliver(std::vector<uint8_t> message) {
    // A failed ASSERT leaves only this helper, not the test that called it, but it keeps the call
    // below from using a null handler.
    ASSERT_NE(channel_.handler, nullptr);
    message.resize(std::max<size_t>(message.size(), 12), 0);
    channel_.handler->OnReceiveMsg(0, message.data());
  }
};

TEST_F(QQBridgeTest, InitReadsConfigurationAndParameters) {
  Init(L"ID=42;Key=k;PID=p;pfkey=f;PROCPARA=abc");
  EXPECT_TRUE(bridge_.IsEnabled());
  EXPECT_TRUE(bridge_.HasParameters());
  EXPECT_EQ(bridge_.platform(), 1);
  const QQLoginValues v = bridge_.LoginValues();
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.platform, 1);
  EXPECT_EQ(v.openid, L"42");
  EXPECT_EQ(v.openkey, L"k");
  EXPECT_EQ(v.pid, L"p");
  EXPECT_EQ(v.pfkey, L"f");

  ConfigMgr off;
  ASSERT_TRUE(off.LoadXml("<Config/>", 9));
  bridge_.InitBridge(L"Key=1", off);
  // The same bridge is started again with a configuration that has no QQ element. Nothing of the
  // first start may remain: it is off, and the platform number falls back to 2.
  EXPECT_FALSE(bridge_.IsEnabled());
  EXPECT_FALSE(bridge_.HasParameters());
  EXPECT_EQ(bridge_.platform(), 2);
  EXPECT_TRUE(bridge_.ConnectChannel());  // not enabled: nothing to do, success
  EXPECT_TRUE(loaded_.empty());
}

TEST_F(QQBridgeTest, ConnectOpensTheChannelInOrder) {
  Init(L"/qqgame;ID=42;PROCPARA=chan-7;");
  ASSERT_TRUE(bridge_.ConnectChannel());
  // The product's per-user folder, also without RunPlace (whose place would
  // be the current directory).
  const std::wstring dll = L"C:\\Users\\p\\AppData\\Local\\velmora\\frhlw\\QQGameProcMsgHelper.dll";
  EXPECT_EQ(checked_out_, std::vector<std::wstring>{L"QQGameProcMsgHelper.dll|" + dll});
  EXPECT_EQ(loaded_, std::vector<std::wstring>{dll});
  // The handler must be set before Connect, or a message arriving as soon as the channel opens
  // would find none.
  EXPECT_EQ(channel_.calls, (std::vector<std::string>{"init", "handler", "connect chan-7"}));
  EXPECT_TRUE(bridge_.HasChannel());
  EXPECT_TRUE(g_released.empty());
}

TEST_F(QQBridgeTest, ConnectFailures) {
  // loads and releases show how far each attempt got. When create returns null there is nothing to
  // release; when Initialize or Connect fails, the object exists and must be released exactly
  // once. ID alone makes the parameters count as present, PROCPARA alone does not.
  struct Case {
    const char* what;
    const wchar_t* line;
    bool check_out_ok, create_fails, init_fails, connect_fails;
    size_t loads;
    size_t releases;
  } cases[] = {
      {"no parameters", L"PROCPARA=x", true, false, false, false, 0, 0},
      {"no PROCPARA", L"ID=1", true, false, false, false, 0, 0},
      {"check-out fails", L"ID=1;PROCPARA=x", false, false, false, false, 0, 0},
      {"no channel object", L"ID=1;PROCPARA=x", true, true, false, false, 1, 0},
      {"initialise fails", L"ID=1;PROCPARA=x", true, false, true, false, 1, 1},
      {"connect fails", L"ID=1;PROCPARA=x", true, false, false, true, 1, 1},
  };
  for (const Case& c : cases) {
    loaded_.clear();
    g_released.clear();
    check_out_ok_ = c.check_out_ok;
    g_create_fails = c.create_fails;
    channel_.fail_initialise = c.init_fails;
    channel_.fail_connect = c.connect_fails;
    // Starting again would release an earlier channel. No row leaves one behind, so the releases
    // counted below come from this row's ConnectChannel.
    Init(c.line);
    EXPECT_FALSE(bridge_.ConnectChannel()) << c.what;
    EXPECT_FALSE(bridge_.HasChannel()) << c.what;
    EXPECT_EQ(loaded_.size(), c.loads) << c.what;
    EXPECT_EQ(g_released.size(), c.releases) << c.what;
    // Without a channel every request fails at once.
    EXPECT_FALSE(bridge_.SendCharge("x")) << c.what;
    EXPECT_TRUE(channel_.sent.empty()) << c.what;
  }
}

TEST_F(QQBridgeTest, SendsAndReceives) {
  Init(L"ID=1;PROCPARA=x");
  ASSERT_TRUE(bridge_.ConnectChannel());
  EXPECT_TRUE(bridge_.SendCharge("item=3"));
  EXPECT_TRUE(bridge_.SendRealNameVerify(""));
  EXPECT_FALSE(bridge_.SendCharge(std::string(65537, 'a')));
  channel_.send_result = 5;
  EXPECT_FALSE(bridge_.SendRealNameVerify("v"));
  // Four sends were made after connecting, but the text of 65537 characters fails before SendMsg.
  // The last one reaches the channel and fails because of its result 5.
  ASSERT_EQ(channel_.sent.size(), 3u);
  EXPECT_EQ(channel_.sent[0], Message(6, 6, {'i', 't', 'e', 'm', '=', '3'}));
  EXPECT_EQ(channel_.sent[1], Message(5, 0));
  EXPECT_EQ(channel_.sent[2], Message(5, 1, {'v'}));

  Deliver(Message(8, 4, {0, 0, 0, 0}));
  // FE FF FF FF, lowest byte first, is -2 as a signed number, and the event carries it as text.
  Deliver(Message(8, 4, {0xFE, 0xFF, 0xFF, 0xFF}));
  Deliver(Message(3, 4, {1, 0, 0, 0}));
  Deliver(Message(3, 4, {0, 0, 0, 0}));
  Deliver(Message(4, 0));
  Deliver(Message(7, 4, {1, 0, 0, 0}));
  EXPECT_EQ(posted_,
            (std::vector<std::pair<std::wstring, std::wstring>>{{L"ChargeRespond", L"0"}, {L"ChargeRespond", L"-2"}}));
  EXPECT_EQ(window_requests_, (std::vector<std::pair<void*, QQWindowRequest>>{{&window_, QQWindowRequest::kHide},
                                                                              {&window_, QQWindowRequest::kShow},
                                                                              {&window_, QQWindowRequest::kRaise}}));

  // Without a recorded window the window requests do nothing.
  window_requests_.clear();
  bridge_.InitBridge(L"ID=1;PROCPARA=x", config_);
  EXPECT_EQ(g_released.size(), 1u);  // a new start releases the earlier channel
  // The fake keeps its handler pointer after the release, so the message still reaches the bridge,
  // which now has no window recorded.
  Deliver(Message(3, 4, {1, 0, 0, 0}));
  EXPECT_TRUE(window_requests_.empty());
}

// The window recorded at start is made before any window exists; with a
// current-window source the requests reach the launcher's window while it
// shows and the game's after it.
TEST_F(QQBridgeTest, WindowRequestsReachTheWindowShowingWhenTheyArrive) {
  int launcher = 0, game = 0;
  void* showing = &launcher;
  QQBridgeSystem s = MakeSystem();
  // The variable is captured by reference, so each change to showing below is what the bridge sees
  // next. This works only if it asks again for every message and does not keep the first answer.
  s.current_window = [&showing] { return showing; };
  bridge_.SetSystem(std::move(s));
  bridge_.InitBridge(L"ID=1;PROCPARA=x", config_);
  ASSERT_TRUE(bridge_.ConnectChannel());
  Deliver(Message(3, 4, {1, 0, 0, 0}));
  showing = &game;
  Deliver(Message(3, 4, {0, 0, 0, 0}));
  Deliver(Message(4, 0));
  showing = nullptr;  // between the two windows: nothing to act on
  Deliver(Message(4, 0));
  // Four messages were delivered but three requests are expected: the last one found no window.
  EXPECT_EQ(window_requests_, (std::vector<std::pair<void*, QQWindowRequest>>{{&launcher, QQWindowRequest::kHide},
                                                                              {&game, QQWindowRequest::kShow},
                                                                              {&game, QQWindowRequest::kRaise}}));
}

TEST_F(QQBridgeTest, AppUserModelIdOnlyWithParameters) {
  struct Case {
    const wchar_t* line;
    bool set;
  } cases[] = {
      {L"ID=1;ModelID=Tencent.QQGame.7", true},
      {L"ModelID=Tencent.QQGame.7", false},  // parameters absent
      {L"ID=1", false},                      // no ModelID
  };
  for (const Case& c : cases) {
    model_ids_.clear();
    Init(c.line);
    bridge_.SetAppUserModelId();
    // Compares the whole list, so a second call with the right ID would fail as well.
    EXPECT_EQ(model_ids_, c.set ? std::vector<std::wstring>{L"Tencent.QQGame.7"} : std::vector<std::wstring>{})
        << c.line;
  }
}

// --- Start modes ---------------------------------------------------------------------

// Registry values by root.
class RootedRegistry : public FakeUserEnvironment {
 public:
  std::map<std::wstring, std::wstring> machine, user;  // "path|name"
  bool ReadRegistryString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                          std::wstring& out) override {
    // Any root other than the local machine is answered from the user's values, and out stays
    // untouched when a value is missing.
    const auto& values = root == RegistryRoot::kLocalMachine ? machine : user;
    auto it = values.find(path + L"|" + name);
    if (it == values.end()) return false;
    out = it->second;
    return true;
  }
};

// kSys ends with the '|' of the map key, so a value name can be added to it directly. kBox is
// already a complete key.
const std::wstring kSys = L"SOFTWARE\\Tencent\\QQGame\\SYS|";
const std::wstring kBox = L"SOFTWARE\\Tencent\\QQMicroGameBox|LaunchPath";

TEST(QQStartModes, UninstallKeyIsTheGbkName) {
  std::wstring decoded;
  // The expected name is decoded from its GBK bytes with code page 936, which checks the wide
  // constant against a second spelling.
  ASSERT_TRUE(os::MultiByteToWide(936, "QQ\xD3\xCE\xCF\xB7", decoded));
  EXPECT_EQ(std::wstring(kQQGameUninstallKey), L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + decoded);
}

TEST(QQStartModes, QQGameClientLookup) {
  const std::wstring uninstall = std::wstring(kQQGameUninstallKey) + L"|DisplayIcon";
  struct Case {
    const char* what;
    std::map<std::wstring, std::wstring> machine, user;
    const wchar_t* program;
  } cases[] = {
      {"machine directory and name",
       {{kSys + L"TempestRootDirectory", L"C:\\QQGame"}, {kSys + L"ExeName", L"qqgame.exe"}},
       {},
       L"C:\\QQGame\\qqgame.exe"},
      {"a directory ending in '/' gets no separator",
       {{kSys + L"TempestRootDirectory", L"C:/QQGame/"}, {kSys + L"ExeName", L"q.exe"}},
       {},
       L"C:/QQGame/q.exe"},
      {"the machine needs both values, else the user's",
       {{kSys + L"TempestRootDirectory", L"C:\\M"}},
       {{kSys + L"TempestRootDirectory", L"D:\\U\\"}, {kSys + L"ExeName", L"u.exe"}},
       L"D:\\U\\u.exe"},
      {"the uninstall icon, machine first",
       {{uninstall, L"C:\\A\\a.exe"}},
       {{uninstall, L"C:\\B\\b.exe"}},
       L"C:\\A\\a.exe"},
      {"the user's uninstall icon", {}, {{uninstall, L"C:\\B\\b.exe"}}, L"C:\\B\\b.exe"},
      {"a quoted icon value with its index",
       {{uninstall, L"\"C:\\Program Files\\QQGame\\QQGame.exe\",0"}},
       {},
       L"C:\\Program Files\\QQGame\\QQGame.exe"},
      {"an unquoted icon value with its index", {{uninstall, L"C:\\A\\a.exe,-101"}}, {}, L"C:\\A\\a.exe"},
      {"a missing program is passed over",
       {{kSys + L"TempestRootDirectory", L"C:\\Gone"},
        {kSys + L"ExeName", L"qqgame.exe"},
        {uninstall, L"C:\\Gone\\qqgame.exe"}},
       {{uninstall, L"\"C:\\B\\b.exe\",0"}},
       L"C:\\B\\b.exe"},
      {"only missing programs", {{uninstall, L"C:\\Gone\\qqgame.exe,0"}}, {}, L""},
      {"nothing", {}, {}, L""},
  };
  for (const Case& c : cases) {
    RootedRegistry env;
    env.machine = c.machine;
    env.user = c.user;
    // These are the only programs that exist for the lookup; nothing under "C:\Gone" is among
    // them. The fake's file map is keyed by folded paths, so each one goes through Fold.
    for (const wchar_t* present : {L"C:\\QQGame\\qqgame.exe", L"C:/QQGame/q.exe", L"D:\\U\\u.exe", L"C:\\A\\a.exe",
                                   L"C:\\B\\b.exe", L"C:\\Program Files\\QQGame\\QQGame.exe"}) {
      env.files[FakeUserEnvironment::Fold(present)] = {};
    }
    EXPECT_EQ(FindQQGameClient(env), c.program) << c.what;
  }
}

TEST(QQStartModes, ProgramOfIconValue) {
  // A quoted value gives the text between the quotes, commas included, and drops the rest. An
  // unquoted one loses a last comma only if a number follows, with an optional minus sign and
  // blanks: ", -12 " is cut off, while ",b\c.exe" and ",-" stay.
  const struct {
    const wchar_t* value;
    const wchar_t* program;
  } cases[] = {
      {L"C:\\a\\b.exe", L"C:\\a\\b.exe"},
      {L"\"C:\\a b\\c.exe\"", L"C:\\a b\\c.exe"},
      {L"\"C:\\a b\\c.exe\",0", L"C:\\a b\\c.exe"},
      {L"  \"C:\\a,b\\c.exe\" , 3", L"C:\\a,b\\c.exe"},
      {L"C:\\a\\b.exe,0", L"C:\\a\\b.exe"},
      {L"C:\\a\\b.exe, -12 ", L"C:\\a\\b.exe"},
      {L"C:\\a,b\\c.exe", L"C:\\a,b\\c.exe"},  // a comma inside the path stays
      {L"C:\\a\\b.exe,-", L"C:\\a\\b.exe,-"},  // no index after it
      {L"\"C:\\unclosed.exe", L"C:\\unclosed.exe"},
      {L"", L""},
      {L"  ", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramOfIconValue(c.value), c.program) << testing::PrintToString(c.value);
}

TEST(QQStartModes, LaunchesWithArgumentsAndFolder) {
  ConfigMgr config;
  const char xml[] = R"(<Config><QQ GameID="1077" AppID="123"/></Config>)";
  ASSERT_TRUE(config.LoadXml(xml, sizeof(xml) - 1));

  RootedRegistry env;
  // With nothing registered both launches fail, and env.starts shows that no program was started
  // on the way.
  EXPECT_FALSE(LaunchQQGame(env, config));
  EXPECT_FALSE(LaunchMicroGameBox(env, config));
  EXPECT_TRUE(env.starts.empty());

  env.user[kSys + L"TempestRootDirectory"] = L"C:\\Games\\QQGame";
  env.user[kSys + L"ExeName"] = L"QQGame.exe";
  env.machine[kBox] = L"C:\\Box/bin/box.exe";
  EXPECT_FALSE(LaunchQQGame(env, config));  // registered, but no program there
  EXPECT_FALSE(LaunchMicroGameBox(env, config));
  EXPECT_TRUE(env.starts.empty());
  env.files[FakeUserEnvironment::Fold(L"C:\\Games\\QQGame\\QQGame.exe")] = {};
  env.files[FakeUserEnvironment::Fold(L"C:\\Box/bin/box.exe")] = {};
  EXPECT_TRUE(LaunchQQGame(env, config));
  EXPECT_TRUE(LaunchMicroGameBox(env, config));
  ASSERT_EQ(env.starts.size(), 2u);
  EXPECT_EQ(env.starts[0].program, L"C:\\Games\\QQGame\\QQGame.exe");
  // The GameID from the configuration ends the argument, and the AppID ends the one for the box
  // below.
  EXPECT_EQ(env.starts[0].arguments, L"qqgameprotocol:///SNSBROWSER GAMEID:1077");
  EXPECT_EQ(env.starts[0].directory, L"C:\\Games\\QQGame\\");
  EXPECT_EQ(env.starts[1].program, L"C:\\Box/bin/box.exe");
  EXPECT_EQ(env.starts[1].arguments, L"-/appid:123");
  // The start folder ends at the last separator of either kind and keeps it, so
  // "C:\Box/bin/box.exe" gives "C:\Box/bin/".
  EXPECT_EQ(env.starts[1].directory, L"C:\\Box/bin/");
}

TEST(QQStartModes, ProgramFolder) {
  EXPECT_EQ(ProgramFolder(L"C:\\a\\b.exe"), L"C:\\a\\");
  EXPECT_EQ(ProgramFolder(L"C:\\a/b\\c/d.exe"), L"C:\\a/b\\c/");
  // A bare file name has no separator, so its folder is empty.
  EXPECT_EQ(ProgramFolder(L"b.exe"), L"");
}

}  // namespace
