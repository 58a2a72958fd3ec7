// The stage driver against a scripted store, a recording launcher view, an
// in-memory user environment and the real statistics reporter posting to a
// recording server on 127.0.0.1.
#include "launcher/stage_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/config_mgr.h"
#include "filesystem/file_system_interface.h"
#include "platform/http_client.h"
#include "platform/recording_server.h"
#include "platform/stat_manager.h"
#include "user/fake_user_environment.h"

namespace {

using FileSystem::kStateFailed;
using FileSystem::kStateReady;
using FileSystem::kStateUpdatePreparing;

// --- Pure pieces -------------------------------------------------------------

TEST(StageText, ProductFromCommandLine) {
  // The name runs from behind "ProductName=" to the first comma, semicolon or slash, or to the end
  // of the line: "ProductName=frhlw/identify=x;" gives "frhlw". An empty value and a missing key
  // both give an empty string, so a caller can't tell them apart.
  struct Case {
    const wchar_t* line;
    const wchar_t* product;
  } cases[] = {
      {L"ProductName=frhlw,more text", L"frhlw"},
      {L"/firstrun;ProductName=frhlw/identify=x;", L"frhlw"},
      {L"Login=success;ProductName=frhlw;", L"frhlw"},
      {L"ProductName=frhlw", L"frhlw"},
      {L"ProductName=;", L""},
      {L"Login=success;", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProductFromCommandLine(c.line), c.product) << c.line;
}

// The entries go in one after another, each directly behind "Login=success;", so the result shows
// them in reverse. In the first case FirstRun goes in before ClientID, and ClientID ends up in
// front of it.
TEST(StageText, LoginResultInsertions) {
  struct Case {
    const wchar_t* line;
    bool first_run;
    // A null have_client or client leaves that entry out, and so does an empty id. first_run adds
    // its entry only when true; no "FirstRun=false" is written.
    const wchar_t* have_client;
    const wchar_t* client;
    const wchar_t* id;
    const wchar_t* result;
  } cases[] = {
      // Later insertions behind "Login=success;" stand before earlier ones.
      {L"Login=success;A=1;", true, nullptr, nullptr, L"{ID}", L"Login=success;ClientID={ID};FirstRun=true;A=1;"},
      {L"Login=success;A=1;", false, L"1", L"qq", L"", L"Login=success;Client=qq;HaveClient=1;A=1;"},
      // A statistics value goes behind the entry of its own name.
      {L"Login=success;x;HaveClient=0;B=2;", false, L"1", nullptr, L"",
       L"Login=success;x;HaveClient=0;HaveClient=1;B=2;"},
      {L"Login=success;x;HaveClient=0", false, L"1", nullptr, L"", L"Login=success;x;HaveClient=0HaveClient=1;"},
      // Without a successful login nothing goes in.
      {L"/firstrun;", true, L"1", L"qq", L"{ID}", L"/firstrun;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildLoginResult(c.line, c.first_run, c.have_client, c.client, c.id), c.result) << c.line;
  }
}

// New switches go in front of the old line with one space between them. A switch the line already
// has, in whatever case, is not added again, and when nothing is added the line comes back without
// even the extra space.
TEST(StageText, RestartArgumentsAddEachSwitchOnce) {
  EXPECT_EQ(RestartArguments(L"Login=success;", true, true, L"", L""), L"/firstrun;/checkinstall; Login=success;");
  EXPECT_EQ(RestartArguments(L"/checkinstall;/firstrun;", true, true, L"", L""), L"/checkinstall;/firstrun;");
  EXPECT_EQ(RestartArguments(L"/CheckInstall;/FIRSTRUN;", true, true, L"", L""), L"/CheckInstall;/FIRSTRUN;");
  // With an empty old line there is nothing to separate, so the result ends at the last semicolon
  // without a trailing space.
  EXPECT_EQ(RestartArguments(L"", false, false, L"ab", L"C:\\dl\\setup.ab.exe"),
            L"/identify=ab;/removeinstallfile=C:\\dl\\setup.ab.exe;");
}

// The restarted loader must read back the URL, every switch and the entries
// of the old line unchanged, and the added switches besides.
TEST(StageText, RestartedLoaderReadsTheLineBack) {
  // The lines put the URL first, last and in the middle, with and without a closing semicolon. The
  // URLs hold slashes of their own, "b=/c" for one, which must not be read as the start of a
  // switch.
  struct Case {
    const wchar_t* line;
    const wchar_t* login_url;  // as the restarted loader must read it
    bool relogin;
  } cases[] = {
      {L"http://127.0.0.1/login?a=1&b=/c /relogin;Login=success;", L"http://127.0.0.1/login?a=1&b=/c", true},
      {L"https://127.0.0.1/x", L"https://127.0.0.1/x", false},
      {L"/relogin;/LoginUrl=http://127.0.0.1/a/b", L"http://127.0.0.1/a/b", true},
      {L"Login=success;ProductName=frhlw;/LoginUrl=http://127.0.0.1/a/b;", L"http://127.0.0.1/a/b", false},
      {L"Login=success;ProductName=frhlw;", L"", false},
      {L"", L"", false},
  };
  // The path holds a colon, backslashes and dots, so it also shows that /removeinstallfile= keeps
  // its value whole up to the semicolon.
  const std::wstring own_path = L"C:\\dl\\setup.frhlw.exe";
  for (const Case& c : cases) {
    const std::wstring line = RestartArguments(c.line, true, true, L"frhlw", own_path);
    const StartupState read = ParseCommandLine(line.c_str());
    // The old line is parsed as well, because the restarted loader must see what this one saw.
    // Only first_run and check_install may differ.
    const StartupState before = ParseCommandLine(c.line);
    EXPECT_EQ(read.login_url, c.login_url) << line;
    EXPECT_EQ(read.identity, L"frhlw") << line;
    EXPECT_EQ(read.remove_install_file, own_path) << line;
    EXPECT_TRUE(read.switches.first_run) << line;
    EXPECT_TRUE(read.switches.check_install) << line;
    EXPECT_EQ(read.switches.relogin, c.relogin) << line;
    // The whole switch set is compared, so a switch that gets lost and one that appears from
    // nowhere both fail, including switches this test does not name.
    CommandLineSwitches expected = before.switches;
    expected.first_run = expected.check_install = true;
    EXPECT_EQ(read.switches, expected) << line;
    EXPECT_EQ(ProductFromCommandLine(line), ProductFromCommandLine(c.line)) << line;
    // The login mark must neither vanish nor appear: BuildLoginResult inserts its entries behind
    // it and leaves a line without it alone.
    EXPECT_EQ(line.find(L"Login=success;") != std::wstring::npos,
              std::wstring(c.line).find(L"Login=success;") != std::wstring::npos)
        << line;
  }
}

// Shown takes the real value, a speed per second and the current tick. It adds speed times the
// time since the target last changed, up to a fixed lead.
TEST(StageProgress, AnimationCreepsButStaysNearTheRealValue) {
  ProgressAnimation a;
  a.Reset(0.0f, 1000);
  EXPECT_FLOAT_EQ(a.Shown(0.5f, 0.005f, 1000), 0.5f);  // a new target shows at once
  // 2000 ms at 0.005 per second add 0.01, so 0.51 shows while the real value stays at 0.5.
  EXPECT_FLOAT_EQ(a.Shown(0.5f, 0.005f, 3000), 0.5f + 2000 * 0.005f / 1000);
  // By now 899 s have passed, which would add about 4.5. The lead is held at 0.1, so a stalled
  // download can't creep to a full bar.
  EXPECT_FLOAT_EQ(a.Shown(0.5f, 0.005f, 900000), 0.6f);  // never more than 0.1 ahead
}

// The random number given to Restart, or to the Step that ends a sweep, picks the length of the
// next sweep: 0 gives 300 ms and 32767 gives 3000 ms.
TEST(StageProgress, SweepRunsFromZeroToOneAndStartsAgain) {
  SubBarSweep s;
  s.Restart(1000, 32767);  // 3000 ms
  // 1500 of the 3000 ms have passed, hence 0.5. The random argument has no effect while a sweep is
  // still running.
  EXPECT_FLOAT_EQ(s.Step(2500, 0), 0.5f);
  // At 4001 the sweep from 1000 is over. This call still returns the full 1.0 and starts the next
  // sweep at 4001, so 4151 is 150 of 300 ms into it.
  EXPECT_FLOAT_EQ(s.Step(4001, 0), 1.0f);  // over: a new sweep of at least 300 ms
  EXPECT_FLOAT_EQ(s.Step(4151, 0), 0.5f);
}

// --- The driver ---------------------------------------------------------------

class ScriptedStore : public IStageStore {
 public:
  // The tests change these fields between steps to play the download engine. Nothing here moves by
  // itself: a requested file stays out of date until the test puts it into up_to_date.
  unsigned state = kStateReady;
  // The first number is the packaged version, the second the wanted one. {1, 2} therefore means
  // that a newer file is published.
  std::map<std::string, std::pair<uint16_t, uint16_t>> versions;
  // `failed` answers for files and groups alike, while readiness is kept apart: up_to_date for
  // files, ready_groups for groups.
  std::set<std::string> up_to_date, failed, groups, ready_groups;
  uint32_t remaining = 0;
  bool has_statistics = false;
  uint64_t total = 0, done = 0;
  std::vector<std::string> added;  // "file name" or "group name"
  // Points at the fixture's flag, which outlives the store. It lets a test see that the driver
  // really destroyed the store, since the store itself can't be asked any more.
  bool* released = nullptr;

  ~ScriptedStore() override {
    if (released != nullptr) *released = true;
  }
  // States the next readings give, before `state` again.
  std::vector<unsigned> next_states;
  // Each call uses up one entry of next_states, so a test that fills it depends on how often the
  // driver reads the state within one step.
  unsigned GetState() override {
    if (next_states.empty()) return state;
    const unsigned s = next_states.front();
    next_states.erase(next_states.begin());
    return s;
  }
  // A path without an entry reads 0xFFFF for both versions, so a test only has to list the files
  // whose version matters to it.
  void GetFileVersions(const std::string& path, uint16_t& packaged, uint16_t& wanted) override {
    auto it = versions.find(path);
    packaged = it == versions.end() ? 0xFFFF : it->second.first;
    wanted = it == versions.end() ? 0xFFFF : it->second.second;
  }
  bool IsFileUpToDate(const std::string& path) override { return up_to_date.count(path) > 0; }
  bool IsFileUpdateFailed(const std::string& path) override { return failed.count(path) > 0; }
  // "default" is the one update group the driver sets up in the store's parameters, so a request
  // for another group is an error. The order of the calls is kept in `added`.
  bool AddFileToGroup(const std::string& path, const std::string& group) override {
    EXPECT_EQ(group, "default");
    added.push_back("file " + path);
    return true;
  }
  bool IsResourceGroup(const std::string& path) override { return groups.count(path) > 0; }
  bool IsResourceGroupReady(const std::string& path) override { return ready_groups.count(path) > 0; }
  bool IsResourceGroupFailed(const std::string& path) override { return failed.count(path) > 0; }
  bool AddGroupToGroup(const std::string& path, const std::string& group) override {
    EXPECT_EQ(group, "default");
    added.push_back("group " + path);
    return true;
  }
  uint32_t GetRemainingFileCount() override { return remaining; }
  bool verifies = false;
  std::set<std::string> verified;
  bool VerifiesDownloads() override { return verifies; }
  bool IsFileVerified(const std::string& path) override { return verified.count(path) != 0; }
  // The figures are written even when the result is false, so a driver that ignored the result
  // would pick them up.
  bool GetDownloadStatistics(uint64_t& t, uint64_t& d) override {
    t = total;
    d = done;
    return has_statistics;
  }
  // The space check and the repair.
  bool fits = true, disk_full = false;
  // One pair of figures serves both the check before the requests and IsDiskFull during the
  // update. A test sets them for whichever of the two it makes fail.
  uint64_t need = 0, available = 0;
  std::vector<std::string> space_asked;
  // Keeps the list it was asked about, so that a test can see that the space check covers what the
  // update still lacks.
  bool CheckDiskSpace(const std::vector<std::string>& paths, uint64_t& n, uint64_t& a) override {
    space_asked = paths;
    n = need;
    a = available;
    return fits;
  }
  bool IsDiskFull(uint64_t& n, uint64_t& a) override {
    n = need;
    a = available;
    return disk_full;
  }
  int repairs = 0;
  FileSystem::RepairReport repair;
  // Only starts the checking phase and counts the call. The test then moves on to fetching by
  // clearing `checking`, and to the end by clearing `active`.
  bool StartRepair() override {
    ++repairs;
    repair.active = repair.checking = true;
    return true;
  }
  // False until a repair was started on this store; from then on it hands out the report as the
  // test last set it, also after the repair has ended.
  bool GetRepairReport(FileSystem::RepairReport& report) override {
    report = repair;
    return repairs > 0;
  }
};

// Records what the driver does to the launcher; `events` is shared with the
// services so that their order shows.
class RecordingView : public ILauncherView {
 public:
  explicit RecordingView(std::vector<std::string>& events) : events_(&events) {}
  int state = kLauncherStarted;
  float main = 0, sub = 0;
  std::wstring message;
  std::vector<std::string> messages;
  std::vector<std::wstring> boxes;  // "title|text"
  std::vector<int> loading_errors;
  bool closed = false, hidden = false, maximise_rule = false;
  std::wstring command_line;
  bool first_run = false;
  std::wstring work_directory = L"C:\\games\\";

  int State() const override { return state; }
  void SetState(int s) override { state = s; }
  float MainProgress() const override { return main; }
  void SetMainProgress(float v) override { main = v; }
  float SubProgress() const override { return sub; }
  void SetSubProgress(float v) override { sub = v; }
  bool ShowMessage(const char* key) override {
    messages.push_back(key);
    // The key is widened byte by byte, which holds for the ASCII keys used here. The number
    // variants below leave `message` as it was.
    message = std::wstring(key, key + strlen(key));
    return true;
  }
  // Progress texts come again on each step, so a text equal to the last one is not recorded twice.
  // The list then shows changes, not the number of steps.
  bool ShowMessageNumber(const char* key, int number) override {
    std::string text = std::string(key) + " " + std::to_string(number);
    if (messages.empty() || messages.back() != text) messages.push_back(text);
    return true;
  }
  bool ShowMessageNumbers(const char* key, int first, int second) override {
    messages.push_back(std::string(key) + " " + std::to_string(first) + " " + std::to_string(second));
    return true;
  }
  bool repair_button = false;
  bool HasRepairButton() const override { return repair_button; }
  const std::wstring& MessageText() const override { return message; }
  bool MaximiseRuleHolds() override { return maximise_rule; }
  bool IsMaximised() const override { return false; }
  bool SwitchToLoadingSkin() override { return false; }
  void HideBrowser() override {}
  bool NavigateBrowser(const std::wstring&) override { return true; }
  // The view itself moves to the error state here, so after a loading failure the tests read
  // kLauncherError from this line even if the driver sets no state.
  void ShowLoadingError(int code) override {
    loading_errors.push_back(code);
    state = kLauncherError;
  }
  void Flash() override { events_->push_back("flash"); }
  // Closing is only noted. The object and its state stay usable, so a test can still read the
  // error state, messages and boxes afterwards.
  void CloseLauncher() override {
    closed = true;
    events_->push_back("close");
  }
  void HideWindow() override {
    hidden = true;
    events_->push_back("hide");
  }
  void ShowWindowAgain() override {
    hidden = false;
    events_->push_back("show");
  }
  void ShowBox(const std::wstring& text, const std::wstring& title) override { boxes.push_back(title + L"|" + text); }
  // Four different values, so a mix-up of the sides would show. The right side, 30, comes back in
  // the recorded load request.
  void WindowRect(int& l, int& t, int& r, int& b) const override {
    l = 10;
    t = 20;
    r = 30;
    b = 40;
  }
  const std::wstring& CommandLine() const override { return command_line; }
  bool FirstRun() const override { return first_run; }
  bool LoginSuccess() const override { return false; }
  const std::wstring& WorkDirectory() const override { return work_directory; }

 private:
  // A pointer, not a reference, because tests with several cases assign a fresh RecordingView to
  // view_, and a reference member would rule out that assignment. The shared list keeps its events
  // across such an assignment.
  std::vector<std::string>* events_;
};

// The entries cover the choices the driver makes: one game module per kind of system, one system
// DLL that loads and one that doesn't, a server without a port, and an empty address that ends the
// server list before Server4.
constexpr char kConfig[] = R"(<Config ProductName="frhlw" CodePage="65001">
  <GameLoader Name="frhlw.exe" Version="1"/>
  <Update MaxUpdateThreadCount="3" MinRelease="7">
    <UpdateServers>
      <Server1 Address="127.0.0.1" Port="4321"/>
      <Server2 Address="127.0.0.2"/>
      <Server3 Address=""/>
      <Server4 Address="never.read"/>
    </UpdateServers>
    <Files>
      <File1 Name="game.dll" System="no_xp"/>
      <File2 Name="game_xp.dll" System="xp"/>
      <File3 Name="d3dx9_43.dll" SystemDll="true"/>
      <File4 Name="missing_system.dll" SystemDll="true"/>
      <File5 Name="current.txt"/>
    </Files>
    <ResourceGroups>
      <Group1 Name="startup"/>
      <Group2 Name="ready_group"/>
    </ResourceGroups>
  </Update>
  <CleanCacheButton CleanProducts="other;;"/>
</Config>)";

// The disk_full text takes two integers, first the need and then the free space, both in MiB. The
// order has to match the arguments the driver formats it with.
constexpr char kStrings[] = R"(<Strings>
  <String Name="update_error" Text="update failed"/>
  <String Name="update_error_title" Text="Update"/>
  <String Name="clean_title" Text="Clean"/>
  <String Name="clean_success" Text="cleaned"/>
  <String Name="clean_failed" Text="not cleaned"/>
  <String Name="disk_full" Text="needs %d MiB, %d MiB free"/>
</Strings>)";

// Members are destroyed in reverse order, so driver_ stands last: it refers to the view, the
// configuration and the services, and its store writes store_released_ when it dies. For the same
// reason http_ stands before stats_, which uses it.
class StageDriverTest : public testing::Test {
 protected:
  std::vector<std::string> events_;
  RecordingView view_{events_};
  FakeUserEnvironment env_;
  ConfigMgr config_;
  StringMgr strings_{config_};
  testutil::RecordingServer server_;
  HttpClient http_;
  StatManager stats_{StatSettings{}, http_};
  // A hand-moved clock in milliseconds. With the process start at 99000 a report made before it
  // moves says RunMs=1000.
  uint32_t now_ = 100000;
  bool xp_ = false;
  // Stores the driver opened, in order; owned by the driver.
  std::vector<ScriptedStore*> stores_;
  // One entry for each opening of a store. Tests that open several clear it first, so that index 0
  // is the store of the current case.
  std::vector<FileSystem::FileSystemInitParams> store_params_;
  // Runs on a new store before the driver gets it. Replacing it affects only stores opened later;
  // one that is already open is changed through store().
  std::function<void(ScriptedStore&)> prepare_store_ = [](ScriptedStore&) {};
  // Set when a store dies and not reset in between, so it says something only about the first
  // store of a test.
  bool store_released_ = false;
  std::vector<std::wstring> load_requests_;
  GameLoadStatus load_status_;
  std::unique_ptr<StageDriver> driver_;

  void SetUp() override {
    // sizeof counts the closing zero byte of the literal, which is not part of the XML, hence the
    // minus one.
    ASSERT_TRUE(config_.LoadXml(kConfig, sizeof(kConfig) - 1));
    ASSERT_TRUE(strings_.LoadXml(kStrings, sizeof(kStrings) - 1));
    env_.files[FakeUserEnvironment::Fold(env_.exe)] = {1, "running"};
    StatSettings settings;
    settings.enabled = true;
    // The port is known only once the recording server exists, so the statistics are configured
    // here and not where stats_ is declared.
    settings.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/stat";
    stats_.Configure(settings, nullptr);
    ASSERT_TRUE(http_.StartWorker());

    StageServices s;
    s.config = &config_;
    s.strings = &strings_;
    s.user = &env_;
    s.stats = &stats_;
    // The driver owns the store; the fixture keeps a plain pointer besides. The parameters are
    // copied and so stay readable after the store is gone.
    s.open_store = [this](const FileSystem::FileSystemInitParams& params) -> std::unique_ptr<IStageStore> {
      auto store = std::make_unique<ScriptedStore>();
      store->released = &store_released_;
      prepare_store_(*store);
      stores_.push_back(store.get());
      store_params_.push_back(params);
      return store;
    };
    // Joins the request into one string: product, folder, login result and right window edge, with
    // "|max" at the end only when the window is to be maximised.
    s.request_load = [this](const std::wstring& product, const std::wstring& dir, const std::wstring& login,
                            const LauncherRect& rect, bool maximise) {
      load_requests_.push_back(product + L"|" + dir + L"|" + login + L"|" + std::to_wstring(rect.right) +
                               (maximise ? L"|max" : L""));
      return true;
    };
    s.load_status = [this] { return load_status_; };
    // The event is noted before the start is tried, so "start" also stands in the list when
    // start_fails makes it fail.
    s.start_loader = [this](const std::wstring& program, const std::wstring& arguments, const std::wstring& dir) {
      events_.push_back("start");
      return env_.StartProgram(program, arguments, dir);
    };
    s.now = [this] { return now_; };
    // A constant instead of chance, so that the sub bar moves the same way on each run.
    s.random = [] { return 16383; };
    s.windows_xp_or_older = [this] { return xp_; };
    // Of the two system DLLs in kConfig this one loads, so the driver has no need to request it.
    // missing_system.dll doesn't load and has to come from the store.
    s.system_dll_loads = [](const std::wstring& name) { return name == L"d3dx9_43.dll"; };
    s.process_start_tick = 99000;
    driver_ = std::make_unique<StageDriver>(view_, std::move(s));
  }
  // Stops the worker before the members it works with are destroyed. A test that called Reports()
  // has stopped it already, and then this is a second stop.
  void TearDown() override { http_.StopWorker(); }

  // Usable only between a Begin call and its matching End. Afterwards the driver has destroyed the
  // store and this pointer dangles.
  ScriptedStore& store() { return *stores_.back(); }
  // Every statistics body the server received, after the queue has drained.
  std::vector<std::string> Reports() {
    // Nothing starts the worker again, so Reports() has to come after the last step whose report a
    // test wants to see.
    http_.StopWorker();
    std::vector<std::string> bodies;
    for (const std::string& r : server_.Requests()) bodies.push_back(testutil::RequestBody(r));
    return bodies;
  }
};

TEST_F(StageDriverTest, StoreIsMadeFromTheConfiguration) {
  // The fake registry joins key and value name with a bar. The folder stored here is taken as an
  // installed base, and "data.pak" inside it becomes the base package.
  env_.registry[std::wstring(kGamePathKey) + L"|frhlw"] = L"D:\\base";
  ASSERT_TRUE(driver_->BeginSelfUpdate());
  ASSERT_EQ(store_params_.size(), 1u);
  const FileSystem::FileSystemInitParams& p = store_params_[0];
  EXPECT_STREQ(p.product_name.c_str(), "frhlw");
  EXPECT_STREQ(p.root_directory.c_str(), "C:\\games\\");
  ASSERT_EQ(p.base_packages.size(), 1u);
  EXPECT_STREQ(p.base_packages[0].c_str(), "D:\\base\\data.pak");
  ASSERT_EQ(p.update_servers.size(), 2u);  // the list ends at the first empty address
  EXPECT_STREQ(p.update_servers[0].name.c_str(), "127.0.0.1");
  EXPECT_EQ(p.update_servers[0].port, 4321);
  // Server2 has no Port, so it gets the default 9009, while Server1 keeps its own 4321.
  EXPECT_EQ(p.update_servers[1].port, 9009);
  ASSERT_EQ(p.update_groups.size(), 1u);
  EXPECT_STREQ(p.update_groups[0].name.c_str(), "default");
  EXPECT_EQ(p.update_thread_count, 3u);
  EXPECT_EQ(p.download_unit, 0x500000u);
  EXPECT_EQ(p.max_package_size, 0x1400000u);
  // This and the retry budget are not in kConfig, so the checks pin the driver's defaults. The
  // thread count and min_release come from the Update element.
  EXPECT_EQ(p.recompress_thread_count, 5u);
  EXPECT_EQ(p.retry_budget, 100u);
  EXPECT_EQ(p.min_release, 7u);
  EXPECT_TRUE(p.run_time_update && p.check_out_stage);
  EXPECT_EQ(view_.state, kLauncherSelfUpdate);
  driver_->EndSelfUpdate();
  // EndSelfUpdate must really destroy the store, not just stop using it. The flag is written by
  // the store's destructor.
  EXPECT_TRUE(store_released_);
}

// The self update and the update stage name the product alike: the same
// registry values, the same work folder, the same bytes to the servers.
TEST_F(StageDriverTest, AProductNameOutsideAsciiStaysOneNameThroughBothStages) {
  const std::string base(kConfig, sizeof(kConfig) - 1);
  // Each name stands once as the UTF-8 bytes of the configuration and the store, and once as the
  // wide text of the command line and the registry.
  const struct {
    const char* utf8;
    const wchar_t* wide;
  } names[] = {{"\xE8\xBF\x9C\xE5\xB1\xB1", L"\u8FDC\u5C71"}, {"Ch\xC3\xA2teau", L"Ch\u00E2teau"}};
  for (const auto& name : names) {
    SCOPED_TRACE(name.utf8);
    std::string xml = base;
    // 19 is the length of ProductName="frhlw" with both quotes: 12 characters up to the equals
    // sign and 7 for the quoted name.
    xml.replace(xml.find("ProductName=\"frhlw\""), 19, std::string("ProductName=\"") + name.utf8 + "\"");
    // The driver holds a pointer to this same config_, so loading again is enough and no new
    // driver is needed. The next Begin call reads the new values.
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
    env_.registry.clear();
    env_.registry[std::wstring(kGamePathKey) + L"|" + name.wide] = L"D:\\base";
    store_params_.clear();
    // The empty line makes the update take the configured name, the other one gives the name
    // itself. Two stages for each of two lines open the four stores counted below.
    for (const wchar_t* line : {L"", L"Login=success;ProductName=@;"}) {
      std::wstring command_line = line;
      if (const size_t at = command_line.find(L'@'); at != std::wstring::npos) command_line.replace(at, 1, name.wide);
      view_.command_line = command_line;
      ASSERT_TRUE(driver_->BeginSelfUpdate());
      driver_->EndSelfUpdate();
      ASSERT_TRUE(driver_->BeginUpdate());
      EXPECT_EQ(driver_->update_product(), name.wide);
      driver_->EndUpdate();
    }
    ASSERT_EQ(store_params_.size(), 4u);
    for (const FileSystem::FileSystemInitParams& p : store_params_) {
      EXPECT_STREQ(p.product_name.c_str(), name.utf8);
      ASSERT_EQ(p.base_packages.size(), 1u);
      EXPECT_STREQ(p.base_packages[0].c_str(), "D:\\base\\data.pak");
    }
    // The work folder is recorded under the one name.
    EXPECT_EQ(env_.registry.count(std::wstring(kWorkDirKey) + L"|" + name.wide), 1u);
    // Counts the registry entries that begin with the work folder key; rfind from position 0 is a
    // starts-with test. A second spelling of the name would leave a second entry and make this 2.
    size_t work_dirs = 0;
    for (const auto& entry : env_.registry) work_dirs += entry.first.rfind(kWorkDirKey, 0) == 0;
    EXPECT_EQ(work_dirs, 1u);
  }
}

TEST_F(StageDriverTest, OperatorsMayLowerTheRetryBudgetButNeverBelowOne) {
  const std::string base(kConfig, sizeof(kConfig) - 1);
  const std::string element = "<Update MaxUpdateThreadCount=\"3\"";
  ASSERT_NE(base.find(element), std::string::npos);
  const struct {
    const char* attribute;
    // 3 passes through as it is, and 0 is raised to 1, which leaves at least one attempt. Without
    // the attribute the budget is 100, as the store parameter test shows.
    uint32_t budget;
  } cases[] = {{" RetryBudget=\"3\"", 3}, {" RetryBudget=\"0\"", 1}};
  for (const auto& c : cases) {
    std::string xml = base;
    xml.insert(xml.find(element) + element.size(), c.attribute);
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
    store_params_.clear();
    ASSERT_TRUE(driver_->BeginSelfUpdate()) << c.attribute;
    ASSERT_EQ(store_params_.size(), 1u);
    EXPECT_EQ(store_params_[0].retry_budget, c.budget) << c.attribute;
    driver_->EndSelfUpdate();
  }
}

TEST_F(StageDriverTest, TheBandwidthKeysReachTheStoreAndTheirDefaultsCapNothing) {
  const std::string base(kConfig, sizeof(kConfig) - 1);
  const std::string element = "<Update MaxUpdateThreadCount=\"3\"";
  ASSERT_NE(base.find(element), std::string::npos);
  const struct {
    const char* attributes;
    uint32_t cap;
    uint32_t playing;
  } cases[] = {{"", 0, 256 * 1024},
               {" MaxBytesPerSecond=\"1048576\" PlayingBytesPerSecond=\"65536\"", 1048576, 65536},
               {" PlayingBytesPerSecond=\"0\"", 0, 0}};
  for (const auto& c : cases) {
    std::string xml = base;
    xml.insert(xml.find(element) + element.size(), c.attributes);
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
    store_params_.clear();
    ASSERT_TRUE(driver_->BeginSelfUpdate()) << c.attributes;
    ASSERT_EQ(store_params_.size(), 1u);
    EXPECT_EQ(store_params_[0].max_bytes_per_second, c.cap) << c.attributes;
    EXPECT_EQ(store_params_[0].playing_bytes_per_second, c.playing) << c.attributes;
    driver_->EndSelfUpdate();
  }
}

TEST_F(StageDriverTest, NothingToUpdateGoesStraightToLoadingAndReportsEveryStageInOrder) {
  prepare_store_ = [](ScriptedStore& s) {
    // d3dx9_43.dll is missing here on purpose: it loads from the system, so the store is not asked
    // for it. game_xp.dll is missing because xp_ is false.
    s.up_to_date = {"game.dll", "current.txt", "missing_system.dll"};
    s.ready_groups = {"startup", "ready_group"};
  };
  view_.command_line = L"Login=success;ProductName=frhlw,x";
  env_.registry[std::wstring(kClientIdKey) + L"|frhlw"] = L"{ID}";
  // Sends the Type=1000 report with the client id from the registry, and Type=5 after it. A test
  // that leaves this call out starts with Type=6.
  driver_->ReportLoginFromCommandLine();

  ASSERT_TRUE(driver_->BeginUpdate());
  EXPECT_EQ(driver_->update_product(), L"frhlw");
  // True on the very first step: with everything present the update must end without a request and
  // without waiting for a download.
  EXPECT_TRUE(driver_->UpdateStep());
  EXPECT_TRUE(store().added.empty());
  driver_->EndUpdate();

  ASSERT_TRUE(driver_->BeginLoading());
  EXPECT_EQ(view_.state, kLauncherLoading);
  ASSERT_EQ(load_requests_.size(), 1u);
  // The login result is the command line with the client id put in behind "Login=success;". There
  // is no FirstRun entry because the view says it is not a first run.
  EXPECT_EQ(load_requests_[0], L"frhlw|C:\\games\\|Login=success;ClientID={ID};ProductName=frhlw,x|30");
  load_status_.progress = 0.5f;
  // While the game loads, its own progress goes straight to the main bar. The step returns true
  // only once the status says finished.
  EXPECT_FALSE(driver_->LoadingStep());
  EXPECT_FLOAT_EQ(view_.main, 0.5f);
  load_status_.finished = true;
  EXPECT_TRUE(driver_->LoadingStep());

  const std::vector<std::string> expected = {
      "Type=1000&ClientID={ID}", "Type=5", "Type=6", "Type=7", "Type=8", "Type=9", "Type=10", "Type=11"};
  EXPECT_EQ(Reports(), expected);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "flash"), 2);
}

TEST_F(StageDriverTest, AProductNameThatIsNoFolderNameFallsBackToTheConfiguredOne) {
  // The product becomes part of a folder path, so parent steps, full paths and the reserved device
  // name "nul" are turned down. The last row shows that a plain name other than the configured one
  // is accepted.
  const struct {
    const wchar_t* line;
    const wchar_t* product;
  } cases[] = {
      {L"Login=success;ProductName=..\\..\\..\\Public\\x;", L"frhlw"},
      {L"ProductName=C:\\Users\\Public,x", L"frhlw"},
      {L"ProductName=..;", L"frhlw"},
      {L"ProductName=nul;", L"frhlw"},
      {L"ProductName=other;", L"other"},
  };
  for (const auto& c : cases) {
    view_.command_line = c.line;
    store_params_.clear();
    ASSERT_TRUE(driver_->BeginUpdate()) << c.line;
    EXPECT_EQ(driver_->update_product(), c.product) << c.line;
    ASSERT_EQ(store_params_.size(), 1u);
    // Copying character by character into a narrow string is right only for ASCII, which the names
    // in this table are.
    const std::wstring product = c.product;  // ASCII here
    EXPECT_EQ(store_params_[0].product_name.c_str(), std::string(product.begin(), product.end())) << c.line;
    driver_->EndUpdate();
  }
}

TEST_F(StageDriverTest, UpdateRequestsWhatTheSystemAndTheStoreLack) {
  struct Case {
    bool xp;
    // Files come first in the order of the configuration, then the groups. Only the game module
    // depends on the system; current.txt and ready_group are there already and stay out.
    std::vector<std::string> requested;
  } cases[] = {
      {false, {"game.dll", "missing_system.dll", "startup"}},
      {true, {"game_xp.dll", "missing_system.dll", "startup"}},
  };
  for (const Case& c : cases) {
    xp_ = c.xp;
    prepare_store_ = [](ScriptedStore& s) {
      s.up_to_date = {"current.txt"};
      s.ready_groups = {"ready_group"};
      s.groups = {"startup", "ready_group"};
      // Files still to come keep the first step from finishing, so the requests can be looked at
      // before anything arrives.
      s.remaining = 3;
    };
    ASSERT_TRUE(driver_->BeginUpdate());
    EXPECT_FALSE(driver_->UpdateStep());
    EXPECT_EQ(driver_->requested(), c.requested) << "xp " << c.xp;
    EXPECT_EQ(store().added.back(), "group startup");

    // Finished only when every requested name is.
    store().remaining = 0;
    // Each round checks first and delivers one name afterwards, so even with a remaining count of
    // 0 a single missing name holds the update back.
    for (const std::string& name : c.requested) {
      EXPECT_FALSE(driver_->UpdateStep()) << name;
      if (store().groups.count(name)) {
        store().ready_groups.insert(name);
      } else {
        store().up_to_date.insert(name);
      }
    }
    EXPECT_TRUE(driver_->UpdateStep());
    driver_->EndUpdate();
  }
}

// With a key a game module the store holds at its version but does not
// vouch for (its check dropped it) is requested again, not taken as current.
TEST_F(StageDriverTest, WithAPublisherKeyAHeldGameModuleThatIsNotVerifiedIsRequestedAgain) {
  std::string xml(kConfig, sizeof(kConfig) - 1);
  const std::string element = "<Update MaxUpdateThreadCount=\"3\"";
  xml.insert(xml.find(element) + element.size(), " PublisherKey=\"" + std::string(64, 'a') + "\"");
  ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
  for (const bool verified : {false, true}) {
    prepare_store_ = [verified](ScriptedStore& s) {
      // game.dll is up to date in both rounds, so its version gives no reason to fetch it. Only
      // its place in `verified` differs, and that alone decides about the request.
      s.up_to_date = {"current.txt", "game.dll"};
      s.verifies = true;
      s.verified = {"current.txt"};
      if (verified) s.verified.insert("game.dll");
      s.ready_groups = {"startup", "ready_group"};
      s.groups = {"startup", "ready_group"};
      s.remaining = 1;
    };
    ASSERT_TRUE(driver_->BeginUpdate());
    EXPECT_FALSE(driver_->UpdateStep());
    const std::vector<std::string> expected = verified ? std::vector<std::string>{"missing_system.dll"}
                                                       : std::vector<std::string>{"game.dll", "missing_system.dll"};
    EXPECT_EQ(driver_->requested(), expected) << verified;
    driver_->EndUpdate();
  }
}

TEST_F(StageDriverTest, UpdateShowsStoreStatesThenProgressThatNeverFalls) {
  prepare_store_ = [](ScriptedStore& s) {
    // While the store is still preparing, the step makes no requests, shows the store's state as
    // text and holds the bar at 0.1.
    s.state = kStateUpdatePreparing;
    s.remaining = 2;
  };
  ASSERT_TRUE(driver_->BeginUpdate());
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_EQ(view_.messages.back(), "sync_update_infomation");
  EXPECT_FLOAT_EQ(view_.main, 0.1f);

  store().state = kStateReady;
  store().has_statistics = true;
  store().total = 1000;
  store().done = 500;
  EXPECT_FALSE(driver_->UpdateStep());  // requests made now; no time has passed
  const float half = view_.main;
  // 0.75 * 500 / 1500 + 0.15 = 0.4: the download fills the stretch from 0.15 to 0.9 of the main
  // bar.
  EXPECT_NEAR(half, 0.75f * (500.0f / 1500.0f) + 0.15f, 1e-4);
  // The expected percentage is worked out from the shown value with the same truncation, so float
  // rounding just below a whole number can't break the comparison.
  EXPECT_EQ(view_.messages.back(), "update_resource_progress " + std::to_string(static_cast<int>(half * 100)));

  store().done = 100;  // the engine counts less: the bar stays
  now_ += 50;
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_GE(view_.main, half);

  store().done = 1000;
  now_ += 10000;
  EXPECT_FALSE(driver_->UpdateStep());
  // A complete download fills its whole stretch, 0.15 + 0.75 = 0.9. The rest of the bar stays free
  // because the requested files are not up to date yet.
  EXPECT_NEAR(view_.main, 0.9f, 1e-4);
  EXPECT_GT(view_.sub, 0.0f);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"Type=6", "Type=7", "Type=8"}));
}

TEST_F(StageDriverTest, FailingStoreOrFileEndsTheUpdateWithItsError) {
  // 42 is no state the driver knows, and it must end the update as a failure does; otherwise the
  // launcher would wait on it for good. In the last case the store is fine but has given up one
  // file.
  struct Case {
    const char* name;
    std::function<void(ScriptedStore&)> prepare;
  } cases[] = {
      {"failed store", [](ScriptedStore& s) { s.state = kStateFailed; }},
      {"unknown state", [](ScriptedStore& s) { s.state = 42; }},
      {"file given up",
       [](ScriptedStore& s) {
         s.up_to_date = {"current.txt", "missing_system.dll"};
         s.ready_groups = {"startup", "ready_group"};
         s.failed = {"game.dll"};
         s.remaining = 0;
       }},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh view, as boxes, messages and the closed flag of the case before
    // would otherwise count here.
    view_ = RecordingView(events_);
    prepare_store_ = c.prepare;
    ASSERT_TRUE(driver_->BeginUpdate()) << c.name;
    EXPECT_FALSE(driver_->UpdateStep()) << c.name;
    EXPECT_EQ(view_.state, kLauncherError) << c.name;
    EXPECT_EQ(view_.messages.back(), "update_error") << c.name;
    EXPECT_EQ(view_.boxes, std::vector<std::wstring>{L"Update|update failed"}) << c.name;
    // Without a repair button the player can do nothing more in this window, so it closes after
    // the box.
    EXPECT_TRUE(view_.closed) << c.name;
    driver_->EndUpdate();
  }
}

TEST_F(StageDriverTest, SelfUpdateFetchesTheNewLoaderAndRestartsFromItWithoutTheWindowOnScreen) {
  prepare_store_ = [](ScriptedStore& s) {
    // The wanted version differs from the packaged one and the file is not up to date, so the
    // loader has to be fetched.
    s.versions["frhlw.exe"] = {1, 2};
    s.remaining = 1;
    s.has_statistics = true;
    s.total = 200;
    s.done = 100;
  };
  view_.command_line = L"Login=success;";
  ASSERT_TRUE(driver_->BeginSelfUpdate());
  EXPECT_FALSE(driver_->SelfUpdateStep());
  EXPECT_EQ(store().added, std::vector<std::string>{"file frhlw.exe"});
  // Already true once the new loader is requested, before it has arrived. A caller needs
  // SelfUpdateStep's true as well before it restarts.
  EXPECT_TRUE(driver_->LoaderReplaced());
  // Half of the 200 bytes are there: 0.85 * 0.5 + 0.05 = 0.475.
  EXPECT_NEAR(view_.main, 0.85f * 0.5f + 0.05f, 1e-4);

  store().remaining = 0;
  store().up_to_date.insert("frhlw.exe");
  // Plays the store's write to disk. The driver looks at the delivered file itself, so marking it
  // up to date in the store would not do.
  env_.files[FakeUserEnvironment::Fold(L"C:\\games\\frhlw.exe")] = {2, "new loader"};
  EXPECT_TRUE(driver_->SelfUpdateStep());
  EXPECT_FLOAT_EQ(view_.main, 0.9f);  // the self update fills the bar to 0.9; the update goes on from there
  driver_->EndSelfUpdate();
  // Comes after EndSelfUpdate, so the store is released before the new process starts.
  driver_->RestartLoader();

  // The old window goes before the new loader starts, so two windows don't stand on the screen
  // together, and closing comes last.
  EXPECT_EQ(events_, (std::vector<std::string>{"hide", "start", "close"}));
  ASSERT_EQ(env_.starts.size(), 1u);
  EXPECT_EQ(env_.starts[0].program, L"C:\\games\\frhlw.exe");
  EXPECT_EQ(env_.starts[0].arguments, L"/checkinstall; Login=success;");
  EXPECT_EQ(env_.starts[0].directory, L"C:\\games\\");
}

// A step that finds the store not ready tells the state it reads at that
// moment: one that has just become ready says "ready_for_update".
TEST_F(StageDriverTest, StatusTextsComeFromAFreshReading) {
  prepare_store_ = [](ScriptedStore& s) {
    s.versions["frhlw.exe"] = {1, 2};
    s.remaining = 1;
    // The first reading tells the step that the store is not ready, the second is the one the text
    // is made from. Later readings fall back to `state`, which is ready.
    s.next_states = {kStateUpdatePreparing, kStateReady};
  };
  ASSERT_TRUE(driver_->BeginSelfUpdate());
  EXPECT_FALSE(driver_->SelfUpdateStep());
  ASSERT_FALSE(view_.messages.empty());
  EXPECT_EQ(view_.messages.back(), "ready_for_update");
  EXPECT_TRUE(store().added.empty());  // the requests wait for a step that finds it ready
  EXPECT_FALSE(driver_->SelfUpdateStep());
  EXPECT_EQ(store().added, std::vector<std::string>{"file frhlw.exe"});
  driver_->EndSelfUpdate();

  view_ = RecordingView(events_);
  // No versions or remaining files are needed here, because the update step also stops at the
  // first reading and makes no requests.
  prepare_store_ = [](ScriptedStore& s) { s.next_states = {kStateUpdatePreparing, kStateReady}; };
  ASSERT_TRUE(driver_->BeginUpdate());
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_EQ(view_.messages.back(), "ready_for_update");
  driver_->EndUpdate();
}

TEST_F(StageDriverTest, ANewLoaderThatDoesNotStartShowsTheUpdateError) {
  prepare_store_ = [](ScriptedStore& s) {
    s.versions["frhlw.exe"] = {1, 2};
    s.remaining = 1;
  };
  ASSERT_TRUE(driver_->BeginSelfUpdate());
  EXPECT_FALSE(driver_->SelfUpdateStep());
  store().remaining = 0;
  store().up_to_date.insert("frhlw.exe");
  env_.files[FakeUserEnvironment::Fold(L"C:\\games\\frhlw.exe")] = {2, "new loader"};
  EXPECT_TRUE(driver_->SelfUpdateStep());
  driver_->EndSelfUpdate();
  // Set only now, so that the self update itself succeeds and just the start of the new loader
  // goes wrong.
  env_.start_fails = true;
  driver_->RestartLoader();

  // The hidden window comes back before the launcher closes, so the error is shown with a visible
  // window and not by a process without one.
  EXPECT_EQ(events_, (std::vector<std::string>{"hide", "start", "show", "close"}));
  EXPECT_FALSE(view_.hidden);
  EXPECT_EQ(view_.state, kLauncherError);
  EXPECT_EQ(view_.messages.back(), "update_error");
  EXPECT_EQ(view_.boxes, std::vector<std::wstring>{L"Update|update failed"});
}

TEST_F(StageDriverTest, SelfUpdateOutcomes) {
  struct Case {
    const char* name;
    // The packaged version is 1 in all cases. 1 means nothing newer, 0 nothing published and 2 a
    // newer loader.
    uint16_t wanted;
    bool up_to_date;
    bool download_fails;
    bool done_at_once;
    bool replaced;
    int state_after;
  } cases[] = {
      {"same version", 1, false, false, true, false, kLauncherSelfUpdate},
      {"nothing published", 0, false, false, true, false, kLauncherSelfUpdate},
      {"up to date already", 1, true, false, true, false, kLauncherSelfUpdate},
      {"damaged download", 2, false, true, false, true, kLauncherError},
  };
  for (const Case& c : cases) {
    view_ = RecordingView(events_);
    prepare_store_ = [&c](ScriptedStore& s) {
      s.versions["frhlw.exe"] = {1, c.wanted};
      if (c.up_to_date) s.up_to_date.insert("frhlw.exe");
      if (c.download_fails) s.failed.insert("frhlw.exe");
      s.remaining = 1;
    };
    ASSERT_TRUE(driver_->BeginSelfUpdate()) << c.name;
    // Where nothing has to be fetched the first step already returns true. The failed download
    // returns false for good, and the error state tells the caller why.
    EXPECT_EQ(driver_->SelfUpdateStep(), c.done_at_once) << c.name;
    EXPECT_EQ(driver_->LoaderReplaced(), c.replaced) << c.name;
    EXPECT_EQ(view_.state, c.state_after) << c.name;
    // When no loader was fetched the bar stays at 0.1 or below, which leaves the rest to the
    // update stage that follows.
    EXPECT_LE(view_.main, c.replaced ? 1.0f : 0.1f) << c.name;
    driver_->EndSelfUpdate();
  }
  EXPECT_TRUE(env_.starts.empty());
}

TEST_F(StageDriverTest, WithAPublisherKeyOnlyAVerifiedNewLoaderIsStarted) {
  std::string xml(kConfig, sizeof(kConfig) - 1);
  const std::string element = "<Update MaxUpdateThreadCount=\"3\"";
  xml.insert(xml.find(element) + element.size(), " PublisherKey=\"" + std::string(64, 'a') + "\"");
  ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
  for (const bool verified : {false, true}) {
    view_ = RecordingView(events_);
    prepare_store_ = [verified](ScriptedStore& s) {
      s.versions["frhlw.exe"] = {1, 2};
      s.remaining = 1;
      s.verifies = true;
      if (verified) s.verified.insert("frhlw.exe");
    };
    ASSERT_TRUE(driver_->BeginSelfUpdate());
    EXPECT_FALSE(driver_->SelfUpdateStep());  // requests the new loader
    store().remaining = 0;
    store().up_to_date.insert("frhlw.exe");
    // Version 2 is above the running loader's 1, so the version check has no objection and only
    // the verification decides.
    env_.files[FakeUserEnvironment::Fold(L"C:\\games\\frhlw.exe")] = {2, "new loader"};
    // Being up to date in the store is not enough with a key set: an unverified loader ends the
    // stage in the error state and is not handed on to RestartLoader.
    EXPECT_EQ(driver_->SelfUpdateStep(), verified) << verified;
    EXPECT_EQ(view_.state, verified ? kLauncherSelfUpdate : kLauncherError) << verified;
    driver_->EndSelfUpdate();
  }
}

// A verified loader whose file version is lower than the running one's (an
// older release, correctly signed) is never started while a key is set: it
// may predate the key. Without a key the self update goes where the
// publisher points.
TEST_F(StageDriverTest, WithAPublisherKeyAnOlderLoaderIsNeverStarted) {
  const std::string plain(kConfig, sizeof(kConfig) - 1);
  std::string keyed = plain;
  const std::string element = "<Update MaxUpdateThreadCount=\"3\"";
  keyed.insert(keyed.find(element) + element.size(), " PublisherKey=\"" + std::string(64, 'a') + "\"");
  // A file version holds four 16-bit parts, the highest first: 0x0001, 0x0000, 0x0000, 0x0005.
  // That makes a plain integer comparison order versions correctly.
  const uint64_t running = 0x0001000000000005ull;  // 1.0.0.5
  struct Case {
    const char* name;
    const std::string* config;
    // Empty stands for a file without version information. With a key it is refused like an older
    // one, because it can't be shown to be at least as new. An equal version passes.
    std::optional<uint64_t> delivered;
    bool started;
  } cases[] = {
      {"older, with a key", &keyed, 0x0001000000000004ull, false},
      {"without a version, with a key", &keyed, std::nullopt, false},
      {"the same, with a key", &keyed, running, true},
      {"newer, with a key", &keyed, 0x0001000000000006ull, true},
      {"older, without a key", &plain, 0x0001000000000004ull, true},
  };
  env_.files[FakeUserEnvironment::Fold(env_.exe)] = {running, "running"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config_.LoadXml(c.config->data(), c.config->size()));
    view_ = RecordingView(events_);
    env_.starts.clear();
    prepare_store_ = [](ScriptedStore& s) {
      s.versions["frhlw.exe"] = {1, 2};
      s.remaining = 1;
      s.verifies = true;
      // Verified in each case, so the outcomes differ only by the file version and by whether a
      // key is set.
      s.verified.insert("frhlw.exe");
    };
    ASSERT_TRUE(driver_->BeginSelfUpdate());
    EXPECT_FALSE(driver_->SelfUpdateStep());
    store().remaining = 0;
    store().up_to_date.insert("frhlw.exe");
    env_.files[FakeUserEnvironment::Fold(L"C:\\games\\frhlw.exe")] = {c.delivered, "delivered loader"};
    EXPECT_EQ(driver_->SelfUpdateStep(), c.started);
    EXPECT_EQ(view_.state, c.started ? kLauncherSelfUpdate : kLauncherError);
    driver_->EndSelfUpdate();
    // RestartLoader is called only after a successful stage, as it starts what it is given. In the
    // refused cases the check is that the stage itself started nothing.
    if (c.started) {
      driver_->RestartLoader();
      ASSERT_EQ(env_.starts.size(), 1u);
      EXPECT_EQ(env_.starts[0].program, L"C:\\games\\frhlw.exe");
    } else {
      EXPECT_TRUE(env_.starts.empty());
    }
  }
}

// The store writes the new loader at the running loader's own path, moving
// the running file into removed_files. When a key refuses the older loader,
// the running loader's file goes back: the next start is not the older one.
// Only its own file (by version) is put back, and only over its own path.
TEST_F(StageDriverTest, ARefusedOlderLoaderDoesNotStayAtTheRunningLoadersPath) {
  std::string keyed(kConfig, sizeof(kConfig) - 1);
  const std::string element = "<Update MaxUpdateThreadCount=\"3\"";
  keyed.insert(keyed.find(element) + element.size(), " PublisherKey=\"" + std::string(64, 'a') + "\"");
  ASSERT_TRUE(config_.LoadXml(keyed.data(), keyed.size()));
  const uint64_t running = 0x0001000000000005ull, older = 0x0001000000000004ull;
  const std::wstring path = L"C:\\games\\frhlw.exe", aside = L"C:\\games\\removed_files\\frhlw.exe";
  struct Case {
    const char* name;
    std::wstring exe;                       // where the running loader was started from
    std::optional<uint64_t> aside_version;  // what lies in removed_files (none: nothing)
    const char* left_at_path;               // the file at the path afterwards
  } cases[] = {
      {"running from the path", path, running, "running"},
      {"removed_files holds another file", path, older, "delivered loader"},
      {"removed_files is empty", path, std::nullopt, "delivered loader"},
      {"running from elsewhere", L"C:\\elsewhere\\frhlw.exe", running, "delivered loader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.files.clear();
    env_.starts.clear();
    // The driver compares this path with the place the store writes to. In the last case they
    // differ, so the running loader's file was not moved and nothing may be put back.
    env_.exe = c.exe;
    env_.files[FakeUserEnvironment::Fold(c.exe)] = {running, "running"};
    view_ = RecordingView(events_);
    prepare_store_ = [](ScriptedStore& s) {
      s.versions["frhlw.exe"] = {1, 2};
      s.remaining = 1;
      s.verifies = true;
      s.verified.insert("frhlw.exe");
    };
    ASSERT_TRUE(driver_->BeginSelfUpdate());
    EXPECT_FALSE(driver_->SelfUpdateStep());
    // The store's write: the running file aside, the delivered one in its place.
    if (c.exe == path) env_.files.erase(FakeUserEnvironment::Fold(path));
    // The content is "running" even where the version is the older one. A driver that put the file
    // back without comparing versions would leave "running" at the path and fail that case.
    if (c.aside_version) env_.files[FakeUserEnvironment::Fold(aside)] = {c.aside_version, "running"};
    env_.files[FakeUserEnvironment::Fold(path)] = {older, "delivered loader"};
    store().remaining = 0;
    store().up_to_date.insert("frhlw.exe");
    // Refused in all four cases, whether or not the file can be put back. Putting it back only
    // decides what the next start finds.
    EXPECT_FALSE(driver_->SelfUpdateStep());
    EXPECT_EQ(view_.state, kLauncherError);
    EXPECT_EQ(env_.files[FakeUserEnvironment::Fold(path)].content, c.left_at_path);
    EXPECT_TRUE(env_.starts.empty());
    driver_->EndSelfUpdate();
  }
}

TEST_F(StageDriverTest, LoadingFailureShowsTheGamesCode) {
  // Loading can begin without an update before it in the same driver, so this test needs no store
  // at all.
  ASSERT_TRUE(driver_->BeginLoading());
  load_status_.failed = true;
  load_status_.error_code = 7;
  EXPECT_FALSE(driver_->LoadingStep());
  // The game's own code reaches the view unchanged, and it is shown once.
  EXPECT_EQ(view_.loading_errors, std::vector<int>{7});
  EXPECT_EQ(view_.state, kLauncherError);
}

// With detailed statistics every stage report says what the stage knew, and
// a failed update or loading is reported with its stage and error.
TEST_F(StageDriverTest, DetailedReportsCarryTheStageAndItsFailures) {
  // The last value switches the detailed reports on. Apart from it these are the settings from
  // SetUp.
  StatSettings settings{true, "http://127.0.0.1:" + std::to_string(server_.port()) + "/stat", true};
  stats_.Configure(settings, nullptr);
  env_.registry[std::wstring(kClientIdKey) + L"|frhlw"] = L"{ID}";
  prepare_store_ = [](ScriptedStore& s) {
    s.up_to_date = {"current.txt", "missing_system.dll"};
    s.ready_groups = {"startup", "ready_group"};
    s.failed = {"game.dll"};
    s.has_statistics = true;
    s.total = 8000;
    s.done = 6000;
    s.verifies = true;
  };
  ASSERT_TRUE(driver_->BeginUpdate());
  // 1500 ms into the stage the clock stands at 101500, so the failure report says StageMs=1500 and
  // RunMs=2500. 6000 bytes in 1.5 s give Speed=4000.
  now_ += 1500;
  EXPECT_FALSE(driver_->UpdateStep());
  driver_->EndUpdate();
  ASSERT_TRUE(driver_->BeginLoading());
  // The loading stage began at 101500, so StageMs counts from there and gives 500, while RunMs
  // goes on from the process start and reaches 3000.
  now_ += 500;
  load_status_.failed = true;
  load_status_.error_code = 7;
  EXPECT_FALSE(driver_->LoadingStep());

  // In detailed reports the braces of the client id are percent-encoded, unlike in the short
  // Type=1000 report. The loader version is that of the running file.
  const std::string who = "&ClientID=%7BID%7D&Product=frhlw&Loader=0.0.0.1";
  const std::vector<std::string> expected = {
      "Type=6" + who + "&Stage=update&Result=ok&StageMs=0&RunMs=1000&Bytes=6000&Manifest=1",
      "Type=13" + who + "&Stage=update&Result=failed&Error=1&StageMs=1500&RunMs=2500&Bytes=6000&Speed=4000&Manifest=1",
      "Type=10" + who + "&Stage=loading&Result=ok&StageMs=0&RunMs=2500",
      "Type=13" + who + "&Stage=loading&Result=failed&Error=7&StageMs=500&RunMs=3000"};
  EXPECT_EQ(Reports(), expected);
}

TEST_F(StageDriverTest, CleanCachesDeletesUpdatePackagesAndTheGameOfEveryProduct) {
  auto put = [this](const std::wstring& path) { env_.files[FakeUserEnvironment::Fold(path)] = {std::nullopt, "x"}; };
  // data_3.pak is left out on purpose: the packages are deleted by counting up from 1, and the
  // count ends at the first missing number.
  for (const wchar_t* name : {L"data_1.pak", L"data_2.pak", L"data_4.pak", L"game.dll", L"data.pak"}) {
    put(std::wstring(L"C:\\games\\") + name);
  }
  driver_->CleanCaches();
  EXPECT_FALSE(env_.FileExists(L"C:\\games\\data_1.pak"));
  EXPECT_FALSE(env_.FileExists(L"C:\\games\\data_2.pak"));
  EXPECT_FALSE(env_.FileExists(L"C:\\games\\game.dll"));
  EXPECT_TRUE(env_.FileExists(L"C:\\games\\data_4.pak"));  // after the first gap
  EXPECT_TRUE(env_.FileExists(L"C:\\games\\data.pak"));
  EXPECT_EQ(view_.boxes.back(), L"Clean|cleaned");

  put(L"C:\\games\\data_1.pak");
  // A single file that can't be deleted is enough for the failure text, although the rest was
  // cleaned in the first run.
  env_.undeletable.insert(FakeUserEnvironment::Fold(L"C:\\games\\data_1.pak"));
  driver_->CleanCaches();
  EXPECT_EQ(view_.boxes.back(), L"Clean|not cleaned");
}

}  // namespace

// --- Disk space and repair ----------------------------------------------------

// Before anything is requested the update asks whether what it still lacks
// fits: when not, nothing is requested and the figures (MiB, the need rounded
// up, the free space down) show in the status line and the box.
TEST_F(StageDriverTest, AnUpdateTheDiskCannotHoldRequestsNothingAndNamesBothFigures) {
  prepare_store_ = [](ScriptedStore& s) {
    s.fits = false;
    // One byte above 150 MiB has to count as 151, or the player would free too little. The free
    // space, 40 MiB and 5 bytes, is rounded down to 40 for the same reason.
    s.need = (150ull << 20) + 1;
    s.available = (40ull << 20) + 5;
  };
  ASSERT_TRUE(driver_->BeginUpdate());
  EXPECT_FALSE(driver_->UpdateStep());
  // The question covers files and groups in the order of the configuration. The game module for
  // the other system and the DLL that loads from the system are not part of it.
  EXPECT_EQ(store().space_asked,
            (std::vector<std::string>{"game.dll", "missing_system.dll", "current.txt", "startup", "ready_group"}));
  EXPECT_TRUE(store().added.empty());
  EXPECT_EQ(view_.state, kLauncherError);
  EXPECT_EQ(view_.messages.back(), "disk_full 151 40");
  EXPECT_EQ(view_.boxes, std::vector<std::wstring>{L"Update|needs 151 MiB, 40 MiB free"});
  EXPECT_TRUE(view_.closed);
  driver_->EndUpdate();
}

// A disk that fills up while the update runs ends it the same way, and with
// a repair button the window stays for the player.
TEST_F(StageDriverTest, ADiskThatFillsUpDuringTheUpdateEndsIt) {
  view_.repair_button = true;
  prepare_store_ = [](ScriptedStore& s) { s.remaining = 3; };
  ASSERT_TRUE(driver_->BeginUpdate());
  EXPECT_FALSE(driver_->UpdateStep());
  // The first step got past the space check and requested everything, so the failure below comes
  // from the running update and not from that check.
  EXPECT_EQ(store().added.size(), 5u);
  store().disk_full = true;
  // Whole MiB figures, which rounding up or down leaves as they are: 100 and 1.
  store().need = 100u << 20;
  store().available = 1u << 20;
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_EQ(view_.state, kLauncherError);
  EXPECT_EQ(view_.messages.back(), "disk_full 100 1");
  // With a repair button the launcher stays open in the error state, because RepairFiles can start
  // the stage again from there.
  EXPECT_FALSE(view_.closed);
  driver_->EndUpdate();
}

// The repair button after a failed update: the update stage runs again,
// repairs first (check, then fetch, on both bars), then goes on as an update.
TEST_F(StageDriverTest, RepairFromTheFailureStateChecksFetchesThenFinishesTheUpdate) {
  view_.repair_button = true;
  prepare_store_ = [](ScriptedStore& s) { s.failed = {"game.dll"}; };
  ASSERT_TRUE(driver_->BeginUpdate());
  EXPECT_FALSE(driver_->UpdateStep());
  ASSERT_EQ(view_.state, kLauncherError);
  EXPECT_FALSE(view_.closed);  // the player may still repair

  // Replaced before RepairFiles, because that call opens the second store and hands it to this
  // function. The failed entry must be gone by then, or the update would fail again.
  prepare_store_ = [](ScriptedStore& s) { s.remaining = 1; };
  driver_->RepairFiles();
  EXPECT_TRUE(driver_->Repairing());
  // The failed store is given up and a new one opened, without an EndUpdate from the test. From
  // here on store() means the second one.
  ASSERT_EQ(stores_.size(), 2u);
  EXPECT_EQ(view_.state, kLauncherUpdate);
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_EQ(store().repairs, 1);
  // 250 of 1000 checked fill the sub bar to 0.25. Checking takes the first half of the main bar,
  // so that shows 0.125.
  store().repair.check_total = 1000;
  store().repair.check_done = 250;
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_FLOAT_EQ(view_.sub, 0.25f);
  EXPECT_FLOAT_EQ(view_.main, 0.125f);
  EXPECT_EQ(view_.messages.back(), "repair_checking 25");
  EXPECT_TRUE(store().added.empty());  // nothing requested while the repair runs

  // Fetching takes its figures from the download statistics: 100 of 400 bytes give 0.25 on the sub
  // bar and 0.5 + 0.125 = 0.625 on the main bar.
  store().repair.checking = false;
  store().repair.check_done = 1000;
  store().has_statistics = true;
  store().total = 400;
  store().done = 100;
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_FLOAT_EQ(view_.sub, 0.25f);
  EXPECT_FLOAT_EQ(view_.main, 0.625f);
  EXPECT_EQ(view_.messages.back(), "repair_fetching 25");

  // Once the repair is over the same step goes on as a normal update. Everything is present now,
  // so it finishes at once and requests nothing more.
  store().repair.active = false;
  store().remaining = 0;
  store().up_to_date = {"game.dll", "current.txt", "missing_system.dll"};
  store().ready_groups = {"startup", "ready_group"};
  EXPECT_TRUE(driver_->UpdateStep());
  EXPECT_FALSE(driver_->Repairing());
  // Still 1: the step after the repair must not start another one, or the stage would not end.
  EXPECT_EQ(store().repairs, 1);
  driver_->EndUpdate();
}

// Pressed while the update runs, the repair starts on its store; pressed
// twice, once.
TEST_F(StageDriverTest, RepairDuringTheUpdateUsesItsStore) {
  prepare_store_ = [](ScriptedStore& s) { s.remaining = 1; };
  ASSERT_TRUE(driver_->BeginUpdate());
  EXPECT_FALSE(driver_->UpdateStep());
  driver_->RepairFiles();
  // The second press comes before the next step, while the first one may still be waiting to be
  // carried out. It must not open another store or lead to a second repair.
  driver_->RepairFiles();
  EXPECT_EQ(stores_.size(), 1u);
  EXPECT_FALSE(driver_->UpdateStep());
  EXPECT_EQ(store().repairs, 1);
  driver_->EndUpdate();
}
