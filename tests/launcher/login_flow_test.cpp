// The login page: its URLs, the quick login once per identity, the branches
// of a launcher started after a login, and the status of the login state.
#include "launcher/login_flow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "launcher/stage_driver.h"
#include "test_util.h"
#include "user/fake_user_environment.h"

namespace {

// --- Pure pieces -----------------------------------------------------------------

TEST(LoginUrl, Parameters) {
  // The four QQ values separate the conditions: platform becomes SourceID, so 1 and 2 give
  // different endings, and qq_only_id leaves openkey, pid and pfkey empty to show that empty ones
  // are dropped from the URL.
  QQLoginValues qq_only_id;
  qq_only_id.enabled = true;
  qq_only_id.platform = 1;
  qq_only_id.openid = L"42";
  QQLoginValues qq_all = qq_only_id;
  qq_all.platform = 2;
  qq_all.openkey = L"k";
  qq_all.pid = L"p";
  qq_all.pfkey = L"f";
  // Enabled but otherwise untouched: openid is still written, as "openid=", and the default
  // platform comes out as SourceID=2.
  QQLoginValues qq_empty;
  qq_empty.enabled = true;
  // Carries the full set of values, so the enabled flag alone must keep them out of the URL.
  QQLoginValues qq_off = qq_all;
  qq_off.enabled = false;

  struct Case {
    const wchar_t* url;
    bool first_run, logged_in;
    QQLoginValues qq;
    const wchar_t* expected;
  } cases[] = {
      {L"http://a/login", false, false, {}, L"http://a/login"},
      {L"http://a/login", true, false, {}, L"http://a/login?action=first_run"},
      {L"http://a/login?x=1", true, false, {}, L"http://a/login?x=1&action=first_run"},
      {L"http://a/login", true, true, {}, L"http://a/login?action=first_run&alreadylogin=true"},
      {L"http://a/login", false, true, {}, L"http://a/login?alreadylogin=true"},
      {L"http://a/login", false, false, qq_only_id, L"http://a/login?openid=42&SourceID=1"},
      {L"http://a/l?u=1", false, false, qq_all, L"http://a/l?u=1&openid=42&openkey=k&pid=p&pfkey=f&SourceID=2"},
      {L"http://a/login", false, false, qq_empty, L"http://a/login?openid=&SourceID=2"},
      {L"http://a/login", false, false, qq_off, L"http://a/login"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppendLoginParameters(c.url, c.first_run, c.logged_in, c.qq), c.expected) << c.expected;
  }
}

// Letters, digits and "*-._" pass through; everything else tried here becomes uppercase %XX. A
// space is %20 rather than "+", "~" is escaped too, and a UTF-8 character is encoded byte by byte,
// so three bytes give three escapes.
TEST(LoginUrl, PercentEncoding) {
  EXPECT_EQ(PercentEncode("azAZ09*-._"), "azAZ09*-._");
  EXPECT_EQ(PercentEncode("http://h/a b?c=d&e"), "http%3A%2F%2Fh%2Fa%20b%3Fc%3Dd%26e");
  EXPECT_EQ(PercentEncode("~+\xE4\xB8\xAD"), "%7E%2B%E4%B8%AD");
  EXPECT_EQ(BuildQuickLoginUrl("http://q/quick", "frhlw", "http://h/l o"),
            "http://q/quick?IdentifyKey=frhlw&LoginUrl=http%3A%2F%2Fh%2Fl%20o");
  // An identity cannot bring parameters of its own.
  EXPECT_EQ(BuildQuickLoginUrl("http://q", "a&LoginUrl=x", ""), "http://q?IdentifyKey=a%26LoginUrl%3Dx&LoginUrl=");
}

// --- The driver's login state --------------------------------------------------------

class LoginView : public ILauncherView {
 public:
  // Starts in the login state, with both progress values at zero so that a test can tell whether
  // the driver moved them.
  int state = kLauncherLogin;
  float main = 0, sub = 0;
  std::wstring message, command_line, work_directory = L"C:\\games\\";
  std::vector<std::string> calls;  // "navigate <url>", "hide", "message <key>"
  bool first_run = false, login_success = false;

  int State() const override { return state; }
  void SetState(int s) override { state = s; }
  float MainProgress() const override { return main; }
  void SetMainProgress(float v) override { main = v; }
  float SubProgress() const override { return sub; }
  void SetSubProgress(float v) override { sub = v; }
  // Records the key rather than the displayed text, so expectations do not depend on any wording
  // or language.
  bool ShowMessage(const char* key) override {
    calls.push_back(std::string("message ") + key);
    return true;
  }
  bool ShowMessageNumber(const char*, int) override { return true; }
  const std::wstring& MessageText() const override { return message; }
  bool MaximiseRuleHolds() override { return false; }
  bool IsMaximised() const override { return false; }
  bool SwitchToLoadingSkin() override { return false; }
  void HideBrowser() override { calls.push_back("hide"); }
  // Narrows each wchar_t to one char, which keeps the text intact only for ASCII; test URLs that
  // reach the browser have to stay within that range.
  bool NavigateBrowser(const std::wstring& url) override {
    calls.push_back("navigate " + std::string(url.begin(), url.end()));
    return true;
  }
  void ShowLoadingError(int) override {}
  void Flash() override {}
  void CloseLauncher() override {}
  void HideWindow() override {}
  void ShowWindowAgain() override {}
  void ShowBox(const std::wstring&, const std::wstring&) override {}
  void WindowRect(int& l, int& t, int& r, int& b) const override { l = t = r = b = 0; }
  const std::wstring& CommandLine() const override { return command_line; }
  bool FirstRun() const override { return first_run; }
  bool LoginSuccess() const override { return login_success; }
  const std::wstring& WorkDirectory() const override { return work_directory; }
};

// The space in the login URL is deliberate: it must appear as %20 inside the quick-login parameter
// but unchanged when the page is opened directly.
constexpr char kLoginConfig[] = R"(<Config ProductName="frhlw" CodePage="65001">
  <GameLoader Name="frhlw.exe"/>
  <Login Enable="true" Url="http://127.0.0.1/login page" SendFirstRunParam="true" SendLoginSuccessParam="true"/>
  <QuickLogin Enable="true" Url="http://127.0.0.1/quick" LoginSuccessUrl="http://127.0.0.1/welcome"/>
  <WebBrowser VisibleWhenLoginSuccess="true"/>
</Config>)";

// The view, the fake environment and the configuration belong to the fixture and outlive the
// drivers, so what one start writes to the registry is seen by the next start in the same test.
class LoginStateTest : public testing::Test {
 protected:
  LoginView view_;
  FakeUserEnvironment env_;
  ConfigMgr config_;
  // A template for the next driver: tests set identity, URLs or QQ values here before calling
  // Enter(), because Driver() copies it at each call.
  StageServices services_;
  std::vector<int> connects_;

  void SetUp() override { Load(kLoginConfig); }
  void Load(const std::string& xml) { ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size())); }
  // A driver as a launcher makes it; each call is a new launcher start.
  std::unique_ptr<StageDriver> Driver() {
    // Works on a copy so that services_ can serve again after the move. The config and user
    // pointers and the captured this refer to the fixture, so a driver must not outlive it.
    StageServices s = services_;
    s.config = &config_;
    s.user = &env_;
    s.connect_platform = [this] { connects_.push_back(1); };
    return std::make_unique<StageDriver>(view_, std::move(s));
  }
  std::string Enter() {
    view_.calls.clear();
    EXPECT_TRUE(Driver()->EnterLogin());
    std::string joined;
    for (const std::string& c : view_.calls) joined += (joined.empty() ? "" : "|") + c;
    return joined;
  }
};

TEST_F(LoginStateTest, QuickLoginOncePerIdentity) {
  services_.identity = L"frhlw";
  EXPECT_EQ(Enter(),
            "navigate http://127.0.0.1/quick?IdentifyKey=frhlw&LoginUrl=http%3A%2F%2F127.0.0.1%2Flogin%20page"
            "|message please_login");
  // The mark that makes the quick login a one-time event; the fake's map key joins the registry
  // path and the value name with "|".
  EXPECT_EQ(env_.registry[L"software\\velmora\\quicklogin\\frhlw\\frhlw.exe|frhlw"], L"true");
  EXPECT_FLOAT_EQ(view_.main, 1.0f);
  EXPECT_FLOAT_EQ(view_.sub, 1.0f);

  // The second start shows the normal login page; another identity gets its quick login.
  EXPECT_EQ(Enter(), "navigate http://127.0.0.1/login page|message please_login");
  services_.identity = L"other";
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // encoded LoginUrl out of the comparison.
  EXPECT_EQ(Enter().rfind("navigate http://127.0.0.1/quick?IdentifyKey=other&", 0), 0u);
}

TEST_F(LoginStateTest, QuickLoginSkipped) {
  // Each row takes away one condition of the quick login and keeps the other two, so a failure
  // points to a single check.
  struct Case {
    const char* what;
    const wchar_t* identity;
    const char* quick;
  } cases[] = {
      {"no identity", L"", R"(<QuickLogin Enable="true" Url="http://q"/>)"},
      {"quick login off", L"frhlw", R"(<QuickLogin Enable="false" Url="http://q"/>)"},
      {"no quick-login URL", L"frhlw", R"(<QuickLogin Enable="true"/>)"},
  };
  for (const Case& c : cases) {
    // Starting from a default ConfigMgr keeps values of the preceding row from surviving where the
    // new XML leaves an attribute out.
    ConfigMgr fresh;
    config_ = fresh;
    Load(std::string(R"(<Config ProductName="p"><Login Enable="true" Url="http://l"/>)") + c.quick + "</Config>");
    services_.identity = c.identity;
    EXPECT_EQ(Enter(), "navigate http://l|message please_login") << c.what;
    // A skipped quick login must not be marked as done, or the identity would lose its turn later.
    // The log is not cleared between rows, so a write in one row also fails those after it.
    EXPECT_TRUE(env_.registry_log.empty()) << c.what;
  }
}

TEST_F(LoginStateTest, QuickLoginIsLogged) {
  // The log is opened without a path and lands in the current directory, hence the switch.
  // Destruction runs in reverse order, so cwd goes before the directory it points into.
  testutil::TempDir dir;
  testutil::ScopedCurrentDir cwd(dir.path());
  ASSERT_TRUE(LogMgr::Instance().Open());
  services_.identity = L"frhlw";
  Enter();
  // Closing comes before reading, so that the file holds the complete output.
  LogMgr::Instance().Close();
  const std::string log = testutil::ReadFile(dir.path() / "gameupdater.log");
  EXPECT_NE(log.find("<INF>: OnQuickLogin:url:http://127.0.0.1/quick?IdentifyKey=frhlw&LoginUrl=http%3A%2F%2F127.0.0."
                     "1%2Flogin%20page,param:IdentifyKey=frhlw\r\n"),
            std::string::npos)
      << log;
}

TEST_F(LoginStateTest, LoginPageUrlSources) {
  QQLoginValues qq;
  qq.enabled = true;
  qq.platform = 1;
  qq.openid = L"42";
  // The rows go down the order of precedence: command line, start-up, configuration. Only the
  // command line's URL skips the parameters, although its row has a first run and QQ values set.
  // No identity is set, so the quick login cannot get in the way.
  struct Case {
    const char* what;
    const wchar_t* command_line_url;
    const wchar_t* startup_url;
    bool first_run;
    QQLoginValues qq;
    const char* expected;
  } cases[] = {
      {"the command line's URL as it stands", L"https://c/x", L"", true, qq, "navigate https://c/x"},
      {"the start-up's URL with the parameters", L"", L"http://s/l?uid=7", true, qq,
       "navigate http://s/l?uid=7&action=first_run&openid=42&SourceID=1"},
      {"the configured URL", L"", L"", false, {}, "navigate http://127.0.0.1/login page"},
      {"the configured URL on a first run",
       L"",
       L"",
       true,
       {},
       "navigate http://127.0.0.1/login page?action=first_run"},
  };
  for (const Case& c : cases) {
    services_.command_line_login_url = c.command_line_url;
    services_.startup_login_url = c.startup_url;
    services_.qq = c.qq;
    view_.first_run = c.first_run;
    EXPECT_EQ(Enter(), std::string(c.expected) + "|message please_login") << c.what;
  }

  // With no URL from any of the three sources, BuildLoginUrl reports false, yet EnterLogin still
  // succeeds and shows the message.
  ConfigMgr fresh;
  config_ = fresh;
  Load(R"(<Config><Login Enable="true"/></Config>)");
  services_.command_line_login_url.clear();
  services_.startup_login_url.clear();
  std::wstring url;
  EXPECT_FALSE(Driver()->BuildLoginUrl(url));
  EXPECT_EQ(Enter(), "message please_login");  // no page, still waiting for the login
}

TEST_F(LoginStateTest, AfterALoginOnTheCommandLine) {
  view_.login_success = true;
  // An identity and an enabled quick login are both present, so it is the earlier login alone that
  // suppresses the quick login.
  services_.identity = L"frhlw";
  struct Case {
    const char* what;
    const char* browser;
    bool first_run;
    const char* expected;
  } cases[] = {
      {"first run: the welcome page", R"(VisibleWhenLoginSuccess="true")", true, "navigate http://127.0.0.1/welcome"},
      {"later runs: the page stays", R"(VisibleWhenLoginSuccess="true")", false, ""},
      {"browser hidden after a login", R"(VisibleWhenLoginSuccess="false")", true, "hide"},
  };
  for (const Case& c : cases) {
    ConfigMgr fresh;
    config_ = fresh;
    Load(std::string(R"(<Config ProductName="p"><QuickLogin Enable="true" Url="http://q" )"
                     R"(LoginSuccessUrl="http://127.0.0.1/welcome"/><WebBrowser )") +
         c.browser + "/></Config>");
    view_.first_run = c.first_run;
    // Enter() clears only the recorded calls, so progress is reset here to make the zero check
    // below belong to this row.
    view_.main = view_.sub = 0;
    EXPECT_EQ(Enter(), c.expected) << c.what;
    EXPECT_FLOAT_EQ(view_.main, 0.0f) << c.what;       // no status, no progress
    EXPECT_TRUE(env_.registry_log.empty()) << c.what;  // no quick login
  }
}

TEST_F(LoginStateTest, ConnectPlatformCallsTheBridge) {
  Driver()->ConnectPlatform();
  EXPECT_EQ(connects_.size(), 1u);
}

}  // namespace
