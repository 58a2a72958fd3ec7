// The launcher window under a real window system: its skin on the screen,
// real mouse input, its states and the hand-over between the launcher thread
// and the main thread. Runs under Wine with a virtual display.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "config/resource_mgr.h"
#include "launcher/bmp_fixture.h"
#include "launcher/game_updater_win32.h"
#include "launcher/launcher_thread_win32.h"
#include "launcher/stage_driver.h"
#include "launcher/web_launcher_browser_win32.h"
#include "store/file_id.h"
#include "store/package_builder.h"
#include "store/store_test_util.h"
#include "test_util.h"
#include "user/fake_user_environment.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;
using bmptest::Bgra;

// --- Packages and configurations ---------------------------------------------

// Stored plainly: the loader's own package is compressed, the tests need no codec.
std::string PackageOf(const Files& files) {
  // Turns a set of named contents into the bytes of a package: one record per file, keyed by the
  // id computed from its name, written to a temporary file and read back whole. The checks are
  // EXPECT, not ASSERT, because a function that returns a value cannot use the fatal kind; a
  // failed build is reported and the function still runs to its end.
  testutil::TempDir dir;
  storetest::StoreFixtureContext fixture;
  std::vector<FileSystem::BuiltRecord> records;
  for (const auto& [name, content] : files) {
    FileSystem::BuiltRecord r;
    EXPECT_TRUE(FileSystem::BuildRecord(fixture.context(), FileSystem::ComputeFileId(name), content.data(),
                                        static_cast<uint32_t>(content.size()), 1, FileSystem::kCompressNone, true,
                                        nullptr, &r));
    records.push_back(r);
  }
  const fs::path path = dir.path() / "config.pak";
  EXPECT_TRUE(FileSystem::WritePackage(fixture.context(), path.string().c_str(), records));
  // The records carry pointers to their data, so the buffers go back to the context only after
  // WritePackage has used them.
  for (auto& r : records) fixture.context().Free(r.data);
  return testutil::ReadFile(path);
}

// Colours of the test skin (BGRA) and as the screen gives them back (COLORREF).
constexpr uint32_t kBackground = 0xFF303030;
// BGRA words hold red in bits 16 to 23, while a COLORREF holds it in the lowest byte, so red and
// blue change places and alpha is dropped. Example: 0xFFFF0000 becomes RGB(255, 0, 0), which is
// 0x000000FF.
constexpr COLORREF Ref(uint32_t bgra) { return RGB((bgra >> 16) & 0xFF, (bgra >> 8) & 0xFF, bgra & 0xFF); }
// The arguments run blue, green, red, alpha. Each picture state gets a flat colour of its own, so
// a single screen pixel tells which picture was drawn.
const uint32_t kRed = Bgra(0, 0, 255, 255);
const uint32_t kGreen = Bgra(0, 255, 0, 255);
const uint32_t kBlue = Bgra(255, 0, 0, 255);
const uint32_t kYellow = Bgra(0, 255, 255, 255);
const uint32_t kMagenta = Bgra(255, 0, 255, 255);
const uint32_t kGrey = Bgra(128, 128, 128, 255);
const uint32_t kTeal = Bgra(128, 128, 0, 255);
const uint32_t kOrange = Bgra(0, 128, 255, 255);

// The test skin: a 400x300 opaque background with a soft (half alpha) edge
// of 4 pixels, flat-coloured bars, star and buttons, at these places.
constexpr int kBgW = 400, kBgH = 300;
constexpr int kBarX = 100, kBarY = 200, kBarW = 200, kBarH = 10;
constexpr int kStar = 10;
constexpr int kButton = 20;
// One button of the test skin. The prefix is its element name in the configuration; the image is
// both the stem of its picture files and the last part of its URL. The position is the top left
// corner in the launcher's client area.
struct Place {
  const char* prefix;
  const char* image;
  int x, y;
};
// With pictures of 20 by 20 pixels the centre lies 10 pixels in from the corner: the tests click
// close at (380, 20), minimise at (350, 20) and clean at (20, 270). Moving a button here means
// moving those points too.
const Place kButtons[] = {
    {"CloseButton", "close", 370, 10},      {"MinimizeButton", "minimize", 340, 10},
    {"BBSButton", "bbs", 10, 10},           {"GovernmentButton", "government", 40, 10},
    {"ChargeButton", "charge", 70, 10},     {"CustomServiceButton", "custom_service", 100, 10},
    {"CleanCacheButton", "clean", 10, 260},
};
constexpr int kMessageX = 100, kMessageY = 225, kMessageW = 200, kMessageH = 20;

// Builds the configuration around the constants above. The first argument goes into the root's
// start tag, the second just before its end tag, after the standard elements. An extra element may
// therefore name one that is already there: the disabled close button test adds a second
// CloseButton and expects it to take effect.
std::string ConfigXml(const std::string& root_attributes = "", const std::string& extra = "") {
  std::string xml = "<Config ProductName='launchertest' " + root_attributes + ">";
  xml += "<GameLoader Name='launchertest.exe'/>";
  for (const Place& b : kButtons) {
    xml += std::string("<") + b.prefix + " X='" + std::to_string(b.x) + "' Y='" + std::to_string(b.y) +
           "' Url='http://127.0.0.1/" + b.image + "'/>";
  }
  // Negative offsets count inwards from the anchored corner. The 30 pixel picture ends 10 pixels
  // before the right and bottom edges, so its centre is 25 pixels from both, where the loading
  // test looks for it and clicks.
  xml += "<LoadingAgeButton Enable='true' MaxmizeX='-10' MaxmizeY='-10' MaxmizeAnchor='BottomRight'/>";
  xml += "<Progress X='" + std::to_string(kBarX) + "' Y='" + std::to_string(kBarY) + "'/>";
  xml += "<LoadingBg MaxmizeAnchor='Center'/>";
  // For the bottom anchor the offset gives the distance of the picture's lower edge from the
  // bottom. A 10 pixel bar at -62 starts 72 pixels above the bottom, which is how the loading test
  // works out bar_top.
  xml += "<LoadingProgressBg MaxmizeY='-60' MaxmizeAnchor='BottomCenter'/>";
  xml += "<LoadingProgress MaxmizeY='-62' MaxmizeAnchor='BottomCenter'/>";
  xml += "<LoadingSubProgress MaxmizeY='-40' MaxmizeAnchor='BottomCenter'/>";
  // Left 20 and top 40 with this size give the rectangle 20, 40, 380, 190 in the normal skin. When
  // maximised, the browser's height becomes the client height less the bottom space of 100.
  xml += "<WebBrowser X='20' Y='40' W='360' H='150' MaxmizeBottomSpace='100'/>";
  // The colours are in COLORREF order, blue in the high byte: the message is red at rest, green
  // under the pointer and blue while pressed. Left alignment puts the text at the area's start, so
  // a point 5 pixels in lies on it.
  xml += "<Messages X='" + std::to_string(kMessageX) + "' Y='" + std::to_string(kMessageY) + "' W='" +
         std::to_string(kMessageW) + "' H='" + std::to_string(kMessageH) +
         "' HAlign='Left' MaxmizeY='-10' MaxmizeW='400' MaxmizeH='20' MaxmizeAnchor='BottomCenter'>"
         "<test_message Color='0x0000FF' OverColor='0x00FF00' DownColor='0xFF0000' ClickToOpenUrl='true'"
         " Url='http://127.0.0.1/help'/>"
         "<reboot_message ClickToReboot='true'/></Messages>";
  return xml + extra + "</Config>";
}

// The texts steer behaviour as well as wording: with the exit texts present closing asks first,
// without them it does not, as a later test shows with a shorter table. The window and dialog
// titles here are also what the tests search for.
const char kStrings[] =
    "<Strings>"
    "<String Name='game_updater_title' Text='Launcher test'/>"
    "<String Name='sure_to_exit_title' Text='Quit'/>"
    "<String Name='sure_to_exit' Text='Quit now?'/>"
    "<String Name='sure_to_exit_when_loading' Text='Still loading. Quit?'/>"
    "<String Name='test_message' Text='MMMMMMMMMMMMMMMM'/>"
    "<String Name='reboot_message' Text='Click to restart'/>"
    "<String Name='age_tip_title' Text='Age tip'/>"
    "<String Name='age_tip' Text='Take a break.'/>"
    "<String Name='age_ok' Text='Understood'/>"
    "<String Name='loading_progress' Text='%d%%'/>"
    "<String Name='loading_game_error' Text='Loading failed (%d).'/>"
    "<String Name='loading_game_error_title' Text='Loading'/>"
    "</Strings>";

// Every picture of the test skin.
Files TestSkin() {
  Files files;
  // The edge colour is already multiplied by its alpha, as a layered window expects: 0x30 times
  // 0x80 / 0xFF is about 0x18. Changing the background colour or the edge alpha alone would break
  // that relation.
  files["bg.bmp"] = bmptest::Bmp32(kBgW, kBgH, [](int x, int y) {
    const bool edge = x < 4 || y < 4 || x >= kBgW - 4 || y >= kBgH - 4;
    return edge ? Bgra(0x18, 0x18, 0x18, 0x80) : kBackground;
  });
  files["progress.bmp"] = bmptest::Solid32(kBarW, kBarH, kRed);
  files["progress_star.bmp"] = bmptest::Solid32(kStar, kStar, kGreen);
  // A button needs its normal, over and down pictures. The bad skin test removes one of them,
  // minimize_over.bmp, and expects the launcher to end.
  for (const Place& b : kButtons) {
    const std::string name = b.image;
    files[name + "_normal.bmp"] = bmptest::Solid32(kButton, kButton, kBlue);
    files[name + "_over.bmp"] = bmptest::Solid32(kButton, kButton, kYellow);
    files[name + "_down.bmp"] = bmptest::Solid32(kButton, kButton, kMagenta);
  }
  files["close_disable.bmp"] = bmptest::Solid32(kButton, kButton, kGrey);
  // These pictures belong to the maximised loading look. The bad skin test must switch on
  // AlwaysMaxmize to have a missing loading background noticed at start.
  files["loading_bg.bmp"] = bmptest::Solid32(300, 200, kTeal);
  files["loading_progress_bg.bmp"] = bmptest::Solid32(kBarW, 14, kGrey);
  files["loading_progress.bmp"] = bmptest::Solid32(kBarW, kBarH, kRed);
  files["loading_progress_star.bmp"] = bmptest::Solid32(kStar, kStar, kGreen);
  files["loading_age_button.bmp"] = bmptest::Solid32(30, 30, kOrange);
  return files;
}

// --- Test doubles ---------------------------------------------------------------

// A stage driver the test steers: every begin succeeds, steps are never done
// unless told, and each call is recorded.
class ScriptedStages : public ILauncherStages {
 public:
  // What the test sets and what the driver reports back. It lives in the fixture, outside the
  // driver, so the recorded calls can still be read once the launcher has destroyed its stages.
  struct Script {
    std::vector<std::string> calls;
    bool loading_begins = true;
    int loading_steps_until_loaded = -1;  // -1: never
    bool close_in_loading_step = false;
    // Runs in every self-update, update and loading step, on the thread that drives the launcher.
    // In the hand-over tests that is not the test's own thread, so anything it shares with the
    // test must be atomic.
    std::function<void(ILauncherView&)> on_step;
  };
  ScriptedStages(ILauncherView& view, Script& script) : view_(view), script_(script) {}

  void ReportLoginFromCommandLine() override { script_.calls.push_back("report-login"); }
  bool BeginSelfUpdate() override { return Call("begin-self-update", true); }
  bool SelfUpdateStep() override { return Step("self-update-step"); }
  void EndSelfUpdate() override { script_.calls.push_back("end-self-update"); }
  bool LoaderReplaced() const override { return false; }
  void RestartLoader() override { script_.calls.push_back("restart"); }
  bool BeginUpdate() override { return Call("begin-update", true); }
  bool UpdateStep() override { return Step("update-step"); }
  void EndUpdate() override { script_.calls.push_back("end-update"); }
  bool BeginLoading() override { return Call("begin-loading", script_.loading_begins); }
  bool LoadingStep() override {
    // Step records the call and runs the hook; its result is ignored here because loading, unlike
    // the two updates, can finish when the script says so.
    Step("loading-step");
    if (script_.close_in_loading_step) view_.CloseLauncher();
    // Counts down and reports success once, on the step that takes the counter below zero. With 3,
    // three steps return false (leaving 2, 1, 0) and the fourth returns true with the counter at
    // -1. From then on the first test stops further counting.
    return script_.loading_steps_until_loaded >= 0 && --script_.loading_steps_until_loaded < 0;
  }
  bool EnterLogin() override { return Call("enter-login", true); }
  void ConnectPlatform() override {}
  void CleanCaches() override { script_.calls.push_back("clean-caches"); }
  void RepairFiles() override { script_.calls.push_back("repair-files"); }

 private:
  bool Call(const char* name, bool result) {
    script_.calls.push_back(name);
    return result;
  }
  bool Step(const char* name) {
    // Steps repeat on each tick, so a run of the same step is kept as a single entry. The same
    // step is recorded again once another call has come between.
    if (script_.calls.empty() || script_.calls.back() != name) script_.calls.push_back(name);
    if (script_.on_step) script_.on_step(view_);
    // Not done, so a launcher in self-update or update stays there until the test calls SetState.
    // Tests can check the screen in that state without racing against progress.
    return false;
  }
  ILauncherView& view_;
  Script& script_;
};

// Stands in for the browser without creating a window. Mouse input over the browser area therefore
// reaches the launcher itself, which the button and drag tests use when they point at (200, 150).
class RecordingBrowser : public ILauncherBrowser {
 public:
  struct Record {
    bool visible = false;
    int shown = 0, hidden = 0;
    SkinRect rect;
    std::vector<std::wstring> page_calls;
    std::vector<std::wstring> navigations;
    // A copy of the callbacks handed over at creation. The event test calls fire_game_event
    // through it, as a page would.
    LauncherBrowserOwner owner;
  };
  explicit RecordingBrowser(Record& record) : r_(record) {}
  bool Create(const LauncherBrowserOwner& owner) override {
    r_.owner = owner;
    return true;
  }
  void Destroy() override { r_.visible = false; }
  bool Navigate(const std::wstring& url) override {
    r_.navigations.push_back(url);
    return true;
  }
  bool PreTranslateMessage(MSG&) override { return false; }
  void Show(bool show) override {
    r_.visible = show;
    // The conditional yields one of the two counters itself, not a copy, so the increment lands in
    // the record.
    ++(show ? r_.shown : r_.hidden);
  }
  bool IsVisible() override { return r_.visible; }
  void SetRect(const SkinRect& rect) override { r_.rect = rect; }
  void FollowOwner() override {}
  // Pages count as loaded at once, so nothing that waits for a complete document holds up a test.
  bool IsDocumentComplete() override { return true; }
  bool TakeNewTitle(std::wstring&) override { return false; }
  void NudgeLayout() override {}
  void CallPageFunction(const std::wstring& function, const std::wstring& a, const std::wstring& b) override {
    // Kept as one string, for example OnGameEvent(first,1), so a single comparison checks the
    // function, both arguments and the order of calls.
    r_.page_calls.push_back(function + L"(" + a + L"," + b + L")");
  }
  bool PlayerControlCreated() override { return false; }

 private:
  Record& r_;
};

// --- Screen and input -------------------------------------------------------------

// The screen's pixels in a rectangle, read through the desktop's device context.
class ScreenShot {
 public:
  // Takes the picture once, at construction; later queries read the stored copy and do not see
  // newer drawing. The window must therefore be up to date before this runs, which is why the
  // fixture's Screen pumps first.
  explicit ScreenShot(const RECT& r) : left_(r.left), top_(r.top), w_(r.right - r.left), h_(r.bottom - r.top) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w_;
    info.bmiHeader.biHeight = -h_;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w_, h_, screen, left_, top_, SRCCOPY);
    // GDI may batch its drawing, and the bitmap's memory is read directly in the next step.
    // Without the flush the copy could miss the blit.
    GdiFlush();
    // The pixels are copied out here because the memory belongs to the bitmap and goes away with
    // DeleteObject.
    pixels_.assign(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + w_ * h_);
    // A bitmap that is still selected into a device context cannot be deleted, so the old one goes
    // back first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
  }
  // The colour at a point relative to the rectangle, as COLORREF.
  COLORREF At(int x, int y) const {
    // The returned value has its top byte set, which no colour from Ref has. Points outside the
    // picture thus match no expected colour instead of reading beyond the buffer.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return CLR_INVALID;
    return Ref(pixels_[static_cast<size_t>(y * w_ + x)]);
  }
  // How many pixels of row y between x0 and x1 have the colour.
  int CountInRow(int y, int x0, int x1, COLORREF colour) const {
    // The range includes x0 but not x1, and an empty or reversed range gives 0. The progress test
    // relies on that at full value, where the range would run from 305 to 300.
    int n = 0;
    for (int x = x0; x < x1; ++x) n += At(x, y) == colour;
    return n;
  }
  bool AnyInRect(int x0, int y0, int x1, int y1, const std::function<bool(COLORREF)>& wanted) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (wanted(At(x, y))) return true;
      }
    }
    return false;
  }
  // Written as a BMP file (kept as a test artifact).
  void Save(const fs::path& path) const {
    // BMP rows are stored from the bottom up, so the last row is written first. Alpha is forced to
    // opaque because the fourth byte of a screen copy carries no meaning, and a viewer might
    // otherwise show the picture as transparent.
    std::string pixels;
    for (int y = h_ - 1; y >= 0; --y) {
      for (int x = 0; x < w_; ++x) bmptest::Put32(pixels, pixels_[static_cast<size_t>(y * w_ + x)] | 0xFF000000u);
    }
    fs::create_directories(path.parent_path());
    testutil::WriteFile(path, bmptest::BmpWith(w_, h_, 32, 0, static_cast<uint32_t>(pixels.size()), 0, "", pixels));
  }

 private:
  int left_, top_, w_, h_;
  std::vector<uint32_t> pixels_;
};

RECT WindowRectOf(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

// Real input: the system's mouse moves and buttons at screen coordinates.
void SendMouse(int x, int y, DWORD buttons) {
  // Works in screen coordinates, not client ones. The button flag travels in the same event as the
  // move, so a press or release cannot land at the pointer's previous place.
  SetCursorPos(x, y);
  INPUT input{};
  input.type = INPUT_MOUSE;
  // Absolute input runs from 0 to 65535 across the primary screen, whatever its size. On a screen
  // 1024 wide, x = 1023 gives 65535 and x = 512 gives 32799, rounded down. The product fits an int
  // for coordinates up to 32768.
  input.mi.dx = (x * 65535) / (GetSystemMetrics(SM_CXSCREEN) - 1);
  input.mi.dy = (y * 65535) / (GetSystemMetrics(SM_CYSCREEN) - 1);
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | buttons;
  SendInput(1, &input, sizeof(input));
}

fs::path ArtifactDir() { return fs::path(LOADER_ARTIFACT_DIR); }

// --- The fixture: a launcher on this thread ---------------------------------------

class LauncherWindowTest : public ::testing::Test {
 protected:
  // Also runs after a failed Open or after a test that closed the window itself, hence the checks.
  // The order matters: the window class can be unregistered only once its window is gone, and the
  // pump in between, now without an updater, removes leftover messages such as WM_QUIT that the
  // next test on this thread would otherwise receive.
  void TearDown() override {
    updater_.reset();
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
    Pump(std::chrono::milliseconds(20));
    if (registered_) UnregisterLauncherWindowClass(GetModuleHandleW(nullptr));
  }

  // Must run before Open. A failed ASSERT in here leaves only this function, not the calling test;
  // the failure is recorded, but the test carries on to its next line.
  void Load(const Files& files, const std::string& config_xml, const char* strings = kStrings) {
    ASSERT_TRUE(config_.LoadXml(config_xml.data(), config_xml.size()));
    ASSERT_TRUE(strings_.LoadXml(strings, std::strlen(strings)));
    const std::string package = PackageOf(files);
    ASSERT_TRUE(resources_.OpenPackage(package.data(), package.size()));
  }

  // Everything handed out points into the fixture, and the factories capture it, so the updater
  // must be gone before the fixture's members are.
  LauncherServices Services() {
    LauncherServices s;
    s.config = &config_;
    s.strings = &strings_;
    s.resources = &resources_;
    s.user = &user_;
    s.thread = &thread_;
    s.make_stages = [this](ILauncherView& view) -> std::unique_ptr<ILauncherStages> {
      if (make_stages_) return make_stages_(view);
      return std::make_unique<ScriptedStages>(view, script_);
    };
    s.make_browser = [this]() -> std::unique_ptr<ILauncherBrowser> {
      if (!real_browser_) return std::make_unique<RecordingBrowser>(browser_);
      auto browser = std::make_unique<WebLauncherBrowser>();
      // Remembers the host before its ownership passes to the launcher. The raw pointer is good
      // for as long as the updater keeps the browser.
      web_browser_ = browser.get();
      return browser;
    };
    // A real box would wait for a user and stop the loop. This one notes the title and text and
    // answers at once with box_answer_, which is cancel unless the test changes it.
    s.message_box = [this](HWND, const std::wstring& text, const std::wstring& title, UINT) {
      boxes_.push_back(title + L": " + text);
      return box_answer_;
    };
    return s;
  }

  // The launcher as its thread would set it up, on this thread.
  bool Open(const std::wstring& command_line = L"") {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!RegisterLauncherWindowClass(instance)) return false;
    // Set as soon as the class exists, so that TearDown unregisters it even if a later step fails.
    registered_ = true;
    window_ = CreateLauncherWindow(instance, strings_);
    if (window_ == nullptr) return false;
    updater_ = std::make_unique<GameUpdater>(Services());
    // The window carries the updater's address in its user data. It is stored before Initialise,
    // so the link between the two is in place for the rest of the set-up.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(updater_.get()));
    if (!updater_->Initialise(instance, window_, nullptr, command_line, false)) return false;
    updater_->Activate();
    // These first passes already tick the launcher, so it may have left its starting state when
    // Open returns. Tests that need a given state wait for it with PumpUntil or set it themselves.
    Pump(std::chrono::milliseconds(100));
    return true;
  }

  // Runs the launcher's loop body for a while: messages, events, ticks.
  void Pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // The condition is checked last, so even a zero duration gives one full pass.
    do {
      if (updater_) {
        // PumpMessages stands on the left on purpose: the other way round, a quit already seen
        // would skip the call and messages would pile up. The flag stays set once a quit has come.
        quit_seen_ = updater_->PumpMessages() || quit_seen_;
        updater_->ExchangeEvents();
        updater_->Tick();
      } else {
        // Without an updater, as in TearDown, the queue is just emptied so that the remaining
        // messages still reach the window procedures.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
          if (m.message == WM_QUIT) quit_seen_ = true;
          DispatchMessageW(&m);
        }
      }
      Sleep(1);
    } while (std::chrono::steady_clock::now() < end);
  }

  // Pumps until `done` holds; the result is `done`'s. The limit only ends a
  // test that is stuck: a busy or emulated machine may need seconds per state.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      Pump(std::chrono::milliseconds(10));
    }
    // One last look after the limit, because the condition may have become true during the final
    // pump.
    return done();
  }

  ScreenShot Screen() {
    // Gives pending redraws time to reach the screen before it is copied.
    Pump(std::chrono::milliseconds(30));
    return ScreenShot(WindowRectOf(window_));
  }
  POINT ToScreen(int x, int y) {
    // The result holds for the window's present place. After a move it must be asked for again, as
    // the drag test does before it releases the button.
    POINT p{x, y};
    ClientToScreen(window_, &p);
    return p;
  }
  void MoveTo(int x, int y) {
    const POINT p = ToScreen(x, y);
    SendMouse(p.x, p.y, 0);
    Pump(std::chrono::milliseconds(40));
  }
  // Moves the pointer to the point as it presses. Down and Up take separate points so that a test
  // can release somewhere other than where it pressed.
  void Down(int x, int y) {
    const POINT p = ToScreen(x, y);
    SendMouse(p.x, p.y, MOUSEEVENTF_LEFTDOWN);
    Pump(std::chrono::milliseconds(40));
  }
  void Up(int x, int y) {
    const POINT p = ToScreen(x, y);
    SendMouse(p.x, p.y, MOUSEEVENTF_LEFTUP);
    Pump(std::chrono::milliseconds(40));
  }
  // Moves first and lets the launcher see it, so the hover state is set before the press arrives.
  void Click(int x, int y) {
    MoveTo(x, y);
    Down(x, y);
    Up(x, y);
  }

  // The order of these members matters: strings_ is built on config_, and updater_ comes after the
  // services it points to, so it is destroyed before them even without TearDown.
  ConfigMgr config_;
  StringMgr strings_{config_};
  ResourceMgr resources_;
  FakeUserEnvironment user_;
  ThreadGameUpdater thread_;
  ScriptedStages::Script script_;
  // Another stage driver than the scripted one, when set.
  std::function<std::unique_ptr<ILauncherStages>(ILauncherView&)> make_stages_;
  RecordingBrowser::Record browser_;
  bool real_browser_ = false;  // the browser host instead of the recording one
  WebLauncherBrowser* web_browser_ = nullptr;
  std::vector<std::wstring> boxes_;
  int box_answer_ = IDCANCEL;
  std::unique_ptr<GameUpdater> updater_;
  HWND window_ = nullptr;
  bool registered_ = false;
  // Stays true once a WM_QUIT has been taken from the queue; nothing resets it during a test.
  bool quit_seen_ = false;
};

// --- Window, skin and drawing --------------------------------------------------------

TEST_F(LauncherWindowTest, LayeredWindowOfTheBackgroundsSizeShapedByItsAlpha) {
  Load(TestSkin(), ConfigXml());
  ASSERT_TRUE(Open());
  EXPECT_EQ(FindWindowW(kLauncherWindowClass, nullptr), window_);
  const RECT r = WindowRectOf(window_);
  EXPECT_EQ(r.right - r.left, kBgW);
  EXPECT_EQ(r.bottom - r.top, kBgH);
  EXPECT_TRUE(GetWindowLongPtrW(window_, GWL_EXSTYLE) & WS_EX_LAYERED);
  // WS_CAPTION is made of two border bits. Masking with both styles and expecting just WS_POPUP
  // proves that none of the caption bits is set.
  EXPECT_EQ(GetWindowLongPtrW(window_, GWL_STYLE) & (WS_POPUP | WS_CAPTION), WS_POPUP);
  EXPECT_TRUE(IsWindowVisible(window_));
  // Centred on the screen.
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - kBgW) / 2);
  // The back buffer carries the background's alpha (the soft edge) per pixel.
  const PixelView back = updater_->skin().back_buffer();
  // Four bytes per pixel with alpha last: index 3 is the alpha of the corner pixel, inside the
  // soft edge, and 200 * 4 + 3 = 803 that of the pixel in the middle.
  EXPECT_EQ(back.Row(0)[3], 0x80);
  EXPECT_EQ(back.Row(150)[200 * 4 + 3], 0xFF);
  const ScreenShot shot = Screen();
  EXPECT_EQ(shot.At(200, 100), Ref(kBackground));
  // The rectangle holds edges, not a size: 20 + 360 = 380 and 40 + 150 = 190.
  EXPECT_EQ(browser_.rect, (SkinRect{20, 40, 380, 190}));
}

TEST_F(LauncherWindowTest, ProgressBarFillAndStarFollowTheValue) {
  Load(TestSkin(), ConfigXml("", "<Update Enable='true'/>"));
  ASSERT_TRUE(Open());
  // In this state the scripted step changes nothing and does not finish, so the values set below
  // stay as the test put them.
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherSelfUpdate; }));
  const int row = kBarY + kBarH / 2;
  for (float value : {0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(value);
    updater_->SetMainProgress(value);
    const ScreenShot shot = Screen();
    const int filled = static_cast<int>(kBarW * value);
    // The star covers the fill's end: count red left of it, and check the rest is background.
    const int star_left = std::max(kBarX, kBarX + filled - kStar / 2);
    EXPECT_EQ(shot.CountInRow(kBarY, kBarX, star_left, Ref(kRed)), star_left - kBarX);
    EXPECT_EQ(shot.CountInRow(row, kBarX + filled + kStar / 2, kBarX + kBarW, Ref(kBackground)),
              kBarW - filled - kStar / 2 > 0 ? kBarW - filled - kStar / 2 : 0);
    // The star: centred on the end of the fill, vertically on the bar, cut at the bar's start.
    const int star_top = kBarY + (kBarH - kStar) / 2;
    EXPECT_EQ(shot.At(kBarX + filled, star_top + kStar / 2), Ref(kGreen));
    // The star is 10 wide and centred on the fill's end. At 0 it would cover 95 to 104 but is cut
    // at 100, leaving 5 pixels. At 1 it reaches from 295 to 304, past the bar's end, and is drawn
    // whole; the counted range is widened to include that.
    EXPECT_EQ(shot.CountInRow(star_top + 1, kBarX - kStar, kBarX + kBarW + kStar, Ref(kGreen)),
              filled == 0 ? kStar / 2 : kStar);
    EXPECT_NE(shot.At(kBarX - 1, star_top + kStar / 2), Ref(kGreen));
  }
  // In state 3 the normal skin shows no bar.
  updater_->SetState(kLauncherLogin);
  // The value is still 1, so a bar that was drawn would be red here, well away from the star.
  // Background colour proves that the bar itself is hidden.
  EXPECT_EQ(Screen().At(kBarX + 5, row), Ref(kBackground));
}

TEST_F(LauncherWindowTest, StatusLineColoursFollowHoverAndPress) {
  Load(TestSkin(), ConfigXml("", "<Update Enable='true'/>"));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherSelfUpdate; }));
  ASSERT_TRUE(updater_->ShowMessage("test_message"));
  MoveTo(kMessageX + kMessageW + 30, kMessageY + 30);  // away from everything
  // Takes a new picture on each call, so consecutive checks see the state after the latest input.
  auto shows = [&](COLORREF colour) {
    const ScreenShot shot = Screen();
    // The text may be smoothed: look for a pixel of the pure colour.
    return shot.AnyInRect(kMessageX, kMessageY, kMessageX + kMessageW, kMessageY + kMessageH,
                          [&](COLORREF c) { return c == colour; });
  };
  EXPECT_TRUE(shows(RGB(255, 0, 0)));  // Color 0x0000FF is red
  MoveTo(kMessageX + 5, kMessageY + 10);
  EXPECT_TRUE(updater_->controls().message_hover);
  EXPECT_TRUE(shows(RGB(0, 255, 0)));
  EXPECT_FALSE(shows(RGB(255, 0, 0)));
  Down(kMessageX + 5, kMessageY + 10);
  EXPECT_TRUE(updater_->controls().message_pressed);
  EXPECT_TRUE(shows(RGB(0, 0, 255)));
  // Released elsewhere: no action, the hover colour again once back over it.
  Up(kMessageX + kMessageW + 30, kMessageY + 30);
  EXPECT_TRUE(user_.opened_pages.empty());
  EXPECT_TRUE(shows(RGB(255, 0, 0)));
  // A click on a click-to-open-URL message opens its URL.
  Click(kMessageX + 5, kMessageY + 10);
  ASSERT_EQ(user_.opened_pages.size(), 1u);
  EXPECT_EQ(user_.opened_pages[0], L"http://127.0.0.1/help");
  // A click-to-reboot message restarts the loader instead.
  ASSERT_TRUE(updater_->ShowMessage("reboot_message"));
  Click(kMessageX + 5, kMessageY + 10);
  // RestartLoader in the scripted driver just records the call, so the test process is not
  // restarted.
  EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "restart"), 1);
  EXPECT_EQ(user_.opened_pages.size(), 1u);
}

TEST_F(LauncherWindowTest, ButtonsChangeTheirPictureAndActOnAClick) {
  Load(TestSkin(), ConfigXml());
  ASSERT_TRUE(Open());
  struct Case {
    int x, y;
    const wchar_t* url;
  } cases[] = {
      {10, 10, L"http://127.0.0.1/bbs"},
      {40, 10, L"http://127.0.0.1/government"},
      {70, 10, L"http://127.0.0.1/charge"},
      {100, 10, L"http://127.0.0.1/custom_service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x);
    // Clear of the buttons, which lie in the row at the top, so the first picture must be the
    // normal one.
    MoveTo(c.x + 30, 150);
    EXPECT_EQ(Screen().At(c.x + 10, c.y + 10), Ref(kBlue));
    MoveTo(c.x + 10, c.y + 10);
    EXPECT_EQ(Screen().At(c.x + 10, c.y + 10), Ref(kYellow));
    Down(c.x + 10, c.y + 10);
    EXPECT_EQ(Screen().At(c.x + 10, c.y + 10), Ref(kMagenta));
    Up(c.x + 10, c.y + 10);
    // The pointer is still on the button after the release, hence the hover picture and not the
    // normal one.
    EXPECT_EQ(Screen().At(c.x + 10, c.y + 10), Ref(kYellow));
    ASSERT_FALSE(user_.opened_pages.empty());
    EXPECT_EQ(user_.opened_pages.back(), c.url);
  }
  // Press, slide off, release: redrawn, nothing opened.
  const size_t opened = user_.opened_pages.size();
  MoveTo(20, 20);
  Down(20, 20);
  MoveTo(200, 150);
  Up(200, 150);
  EXPECT_EQ(user_.opened_pages.size(), opened);
  EXPECT_EQ(Screen().At(20, 20), Ref(kBlue));
  // The press began on a button, so the later move must not be taken for dragging the window by
  // its background.
  EXPECT_EQ(WindowRectOf(window_).left, (GetSystemMetrics(SM_CXSCREEN) - kBgW) / 2);  // no drag either
}

TEST_F(LauncherWindowTest, DraggingMovesTheWindow) {
  Load(TestSkin(), ConfigXml());
  ASSERT_TRUE(Open());
  const RECT before = WindowRectOf(window_);
  MoveTo(200, 150);
  Down(200, 150);
  EXPECT_TRUE(updater_->dragging());
  const POINT start = ToScreen(200, 150);
  // Sent straight in screen coordinates. MoveTo would convert through the window's position, which
  // changes during the drag.
  SendMouse(start.x + 37, start.y + 21, 0);
  ASSERT_TRUE(PumpUntil([&] { return WindowRectOf(window_).left == before.left + 37; }));
  EXPECT_EQ(WindowRectOf(window_).top, before.top + 21);
  // The window has followed the pointer, so this client point is again right under it. Releasing
  // there adds no movement, and the position checks below stay exact.
  const POINT now = ToScreen(200, 150);
  SendMouse(now.x, now.y, MOUSEEVENTF_LEFTUP);
  ASSERT_TRUE(PumpUntil([&] { return !updater_->dragging(); }));
  const RECT after = WindowRectOf(window_);
  EXPECT_EQ(after.left, before.left + 37);
  EXPECT_EQ(after.top, before.top + 21);
  EXPECT_EQ(after.right - after.left, kBgW);
}

TEST_F(LauncherWindowTest, CloseAsksFirstAndMinimiseMinimises) {
  Load(TestSkin(), ConfigXml());
  ASSERT_TRUE(Open());
  // The question depends on the state: during the update it is the loading text, on the login page
  // the plain one. Setting the state directly avoids running the stages.
  updater_->SetState(kLauncherUpdate);
  box_answer_ = IDCANCEL;
  Click(380, 20);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], L"Quit: Still loading. Quit?");
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_FALSE(quit_seen_);

  // The title bar's close (WM_CLOSE) asks too; on the login page the plain question.
  updater_->SetState(kLauncherLogin);
  PostMessageW(window_, WM_CLOSE, 0, 0);
  Pump(std::chrono::milliseconds(50));
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1], L"Quit: Quit now?");
  EXPECT_TRUE(IsWindow(window_));

  Click(350, 20);
  ASSERT_TRUE(PumpUntil([&] { return IsIconic(window_) != FALSE; }));
  EXPECT_TRUE(updater_->minimised());
  EXPECT_FALSE(browser_.visible);
  ShowWindow(window_, SW_RESTORE);
  ASSERT_TRUE(PumpUntil([&] { return !updater_->minimised(); }));

  box_answer_ = IDOK;
  Click(380, 20);
  ASSERT_TRUE(PumpUntil([&] { return quit_seen_; }));
  EXPECT_FALSE(IsWindow(window_));
  // No launcher thread runs in this fixture, so the test ends the launcher by hand. The game was
  // not loaded, and the main thread's side must read an exit.
  updater_->Finish(true);
  EXPECT_EQ(thread_.PollHandOver(), ThreadGameUpdater::HandOver::kExit);
}

TEST_F(LauncherWindowTest, WithoutTheExitTextsWmCloseClosesAndTheButtonDoesNot) {
  // This table has a window title but neither exit text, so there is no question to show. The two
  // ways of closing differ then: the button click leaves the window open, while WM_CLOSE ends the
  // launcher without a box.
  Load(TestSkin(), ConfigXml(), "<Strings><String Name='game_updater_title' Text='t'/></Strings>");
  ASSERT_TRUE(Open());
  Click(380, 20);
  EXPECT_TRUE(IsWindow(window_));
  PostMessageW(window_, WM_CLOSE, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return quit_seen_; }));
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(LauncherWindowTest, CleanCacheButtonOnlyOnTheLoginPage) {
  Load(TestSkin(), ConfigXml("", "<Update Enable='true'/>"));
  ASSERT_TRUE(Open());
  const int x = 20, y = 270;
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherSelfUpdate; }));
  EXPECT_EQ(Screen().At(x, y), Ref(kBackground));
  Click(x, y);
  EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "clean-caches"), 0);
  updater_->SetState(kLauncherLogin);
  // The click above left the pointer on the button's place. Without moving away the button would
  // appear in its hover colour, not in blue.
  MoveTo(200, 150);
  EXPECT_EQ(Screen().At(x, y), Ref(kBlue));
  Click(x, y);
  EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "clean-caches"), 1);
  updater_->SetState(kLauncherUpdate);
  MoveTo(200, 150);
  EXPECT_EQ(Screen().At(x, y), Ref(kBackground));
}

// The login page with the real stage driver: the platform is connected, the
// browser goes to the quick-login page once for the identity, then to the
// login page, and the status says what the user has to do.
TEST_F(LauncherWindowTest, LoginPageThroughTheStageDriver) {
  std::string strings = kStrings;
  // The real stage driver shows a text that the common table lacks, so it is put in before the
  // closing tag.
  strings.insert(strings.find("</Strings>"), "<String Name='please_login' Text='Please log in'/>");
  Load(TestSkin(),
       ConfigXml("",
                 "<Login Enable='true' Url='http://127.0.0.1/login'/>"
                 "<QuickLogin Enable='true' Url='http://127.0.0.1/quick'/>"),
       strings.c_str());
  int connects = 0;
  // Replaces the scripted driver. The factory captures connects and is called again by the second
  // Open, so neither launcher may outlive this test's body by being used after it.
  make_stages_ = [&](ILauncherView& view) {
    StageServices s;
    s.config = &config_;
    s.strings = &strings_;
    s.user = &user_;
    s.identity = L"ltest";
    s.connect_platform = [&] { ++connects; };
    return std::make_unique<StageDriver>(view, std::move(s));
  };
  ASSERT_TRUE(Open());
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherLogin; }));
  EXPECT_EQ(connects, 1);
  // The quick-login address carries the identity and the login page's address as parameters; the
  // latter is percent-encoded so that its own colon and slashes do not break the query.
  EXPECT_EQ(
      browser_.navigations,
      std::vector<std::wstring>{L"http://127.0.0.1/quick?IdentifyKey=ltest&LoginUrl=http%3A%2F%2F127.0.0.1%2Flogin"});
  EXPECT_EQ(updater_->MessageText(), L"Please log in");
  EXPECT_FLOAT_EQ(updater_->MainProgress(), 1.0f);

  // The next launcher for the same identity shows the login page itself.
  updater_.reset();
  DestroyWindow(window_);
  browser_.navigations.clear();
  ASSERT_TRUE(Open());
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherLogin; }));
  EXPECT_EQ(browser_.navigations, std::vector<std::wstring>{L"http://127.0.0.1/login"});
  Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(updater_->State(), kLauncherLogin);  // waits for a login that never comes
}

TEST_F(LauncherWindowTest, DisabledCloseButtonIsNeitherDrawnNorHit) {
  Load(TestSkin(), ConfigXml("", "<CloseButton Enable='false'/>"));
  ASSERT_TRUE(Open());
  EXPECT_EQ(Screen().At(380, 20), Ref(kBackground));
  EXPECT_EQ(Screen().At(350, 20), Ref(kBlue));  // minimise stays
  // The box would be recorded before any answer, so an empty list shows that the click did not
  // reach the button.
  Click(380, 20);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(LauncherWindowTest, LoadingSkinMaximisesWithAgeTipAndKeepsTheLinkButtons) {
  Load(TestSkin(), ConfigXml("MaxmizeWhenLoading='true'", "<Login Enable='true'/>"));
  // The page's login is skipped by the command line alone. The scripted driver then begins loading
  // and does not finish it, so the maximised look stays for the checks.
  ASSERT_TRUE(Open(L"x Login=success;"));
  // Login=success leaves the login page on the next tick: loading, maximised.
  ASSERT_TRUE(PumpUntil([&] { return updater_->IsMaximised(); }));
  EXPECT_EQ(updater_->State(), kLauncherLoading);
  EXPECT_EQ(script_.calls.front(), "report-login");
  EXPECT_FALSE(GetWindowLongPtrW(window_, GWL_EXSTYLE) & WS_EX_LAYERED);
  EXPECT_TRUE(IsZoomed(window_));
  RECT client{};
  GetClientRect(window_, &client);
  const PixelView back = updater_->skin().back_buffer();
  EXPECT_EQ(back.width, client.right);
  EXPECT_EQ(back.height, client.bottom);
  EXPECT_EQ(browser_.rect.bottom - browser_.rect.top, client.bottom - 100);

  updater_->SetMainProgress(0.5f);
  ASSERT_TRUE(updater_->ShowMessage("test_message"));
  RECT area = client;
  // Turns the client rectangle's two corners into screen coordinates. The picture is taken of that
  // area, so its points are the same as client coordinates.
  MapWindowPoints(window_, nullptr, reinterpret_cast<POINT*>(&area), 2);
  MoveTo(client.right / 2, client.bottom / 2);
  const ScreenShot shot(area);
  EXPECT_EQ(shot.At(client.right / 2, client.bottom / 2), Ref(kTeal));  // centred background
  const int bar_top = client.bottom - 62 - kBarH, bar_left = (client.right - kBarW) / 2;
  // Half of 200 is 100, and the star covers the last 5 pixels of it, leaving 95 red ones.
  EXPECT_EQ(shot.CountInRow(bar_top + 1, bar_left, bar_left + kBarW / 2 - kStar / 2, Ref(kRed)), kBarW / 2 - kStar / 2);
  EXPECT_EQ(shot.At(bar_left + kBarW / 2, bar_top + kBarH / 2), Ref(kGreen));
  EXPECT_EQ(shot.At(client.right - 10 - 15, client.bottom - 10 - 15), Ref(kOrange));
  // The status line is 20 high and ends 10 above the bottom, so it fills these rows. The red main
  // bar ends 62 above the bottom, outside them, so red found here comes from the text.
  EXPECT_TRUE(shot.AnyInRect(0, client.bottom - 30, client.right, client.bottom - 10,
                             [](COLORREF c) { return c == RGB(255, 0, 0); }));

  // The link buttons keep their normal places and still answer there.
  Click(20, 20);
  ASSERT_FALSE(user_.opened_pages.empty());
  EXPECT_EQ(user_.opened_pages.back(), L"http://127.0.0.1/bbs");

  // The age button opens the age tip; a helper answers it.
  std::atomic<bool> answered{false};
  std::wstring tip_title, tip_text;
  // The age tip is modal: the click below does not return until it is answered, so the answer has
  // to come from another thread. The time limit lets the helper end even if no dialog appears.
  std::thread helper([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answered && std::chrono::steady_clock::now() < end) {
      HWND dialog = FindWindowW(L"#32770", L"Age tip");
      if (dialog != nullptr) {
        wchar_t text[128] = {};
        GetWindowTextW(FindWindowExW(dialog, nullptr, L"Static", nullptr), text, 128);
        tip_text = text;
        // The dialog's own title was already matched by the search, so what is read here is the
        // caption of its OK button.
        GetDlgItemTextW(dialog, IDOK, text, 128);
        tip_title = text;
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        // Set after both texts have been stored. The test reads them after join, when the helper
        // can no longer write.
        answered = true;
      }
      Sleep(10);
    }
  });
  Click(client.right - 25, client.bottom - 25);
  helper.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(tip_text, L"Take a break.");
  EXPECT_EQ(tip_title, L"Understood");
}

TEST_F(LauncherWindowTest, EventsBetweenPageAndGameGoThroughTheQueues) {
  Load(TestSkin(), ConfigXml());
  ASSERT_TRUE(Open());
  thread_.PushPageEvent(L"first", L"1");
  thread_.PushPageEvent(L"second", L"");
  ASSERT_TRUE(browser_.owner.fire_game_event);
  // A null parameter must arrive in the queue as an empty string, which the first pair below
  // checks.
  browser_.owner.fire_game_event(L"fired", nullptr);
  browser_.owner.fire_game_event(L"again", L"x");
  Pump(std::chrono::milliseconds(20));
  EXPECT_EQ(browser_.page_calls, (std::vector<std::wstring>{L"OnGameEvent(first,1)", L"OnGameEvent(second,)"}));
  const std::deque<EventPair> to_game = thread_.TakeGameEvents();
  ASSERT_EQ(to_game.size(), 2u);
  EXPECT_EQ(to_game[0], (EventPair{L"fired", L""}));
  EXPECT_EQ(to_game[1], (EventPair{L"again", L"x"}));
}

// The default skin as shipped, in both looks; the screenshots are kept.
TEST_F(LauncherWindowTest, DefaultSkinScreenshots) {
  const std::string package = testutil::ReadFile(LOADER_CONFIG_PACKAGE);
  ASSERT_FALSE(package.empty());
  ASSERT_TRUE(resources_.OpenPackage(package.data(), package.size()));
  std::vector<char> data;
  ASSERT_TRUE(resources_.ReadWholeFile("config.xml", data));
  // The buffer's last byte is not part of the XML, so the length passed on is one less than its
  // size. The same goes for the texts below.
  ASSERT_TRUE(config_.LoadXml(data.data(), data.size() - 1));
  ASSERT_TRUE(resources_.ReadWholeFile("string.xml", data));
  ASSERT_TRUE(strings_.LoadXml(data.data(), data.size() - 1));
  // Called on each step, so the values are put back even if the launcher changes them on entering
  // a state. The picture then shows partly filled bars whenever it is taken.
  script_.on_step = [](ILauncherView& view) {
    if (view.State() == kLauncherLoading) {
      view.SetMainProgress(0.45f);
      view.SetSubProgress(0.7f);
    } else {
      view.SetMainProgress(0.62f);
      view.ShowMessageNumber("update_resource_progress", 62);
    }
  };
  ASSERT_TRUE(Open());
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherSelfUpdate; }));
  MoveTo(600, 300);
  const ScreenShot normal = Screen();
  normal.Save(ArtifactDir() / "launcher_normal.bmp");
  ScreenShot(RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)})
      .Save(ArtifactDir() / "launcher_normal_screen.bmp");
  const RECT r = WindowRectOf(window_);
  EXPECT_EQ(r.right - r.left, updater_->skin().background_width());

  // Hover and press on the forum button for the record.
  const SkinRect bbs = updater_->controls().button(LauncherControl::kBbs).rect;
  MoveTo(bbs.left + 10, bbs.top + 10);
  ScreenShot(r).Save(ArtifactDir() / "launcher_normal_hover.bmp");
  Down(bbs.left + 10, bbs.top + 10);
  ScreenShot(r).Save(ArtifactDir() / "launcher_normal_pressed.bmp");
  // The pointer leaves the button before the release, so the press does not count as a click and
  // no page is opened.
  MoveTo(600, 300);
  Up(600, 300);

  updater_->SetState(kLauncherLoading);
  ASSERT_TRUE(updater_->ShowMessage("loading_game"));
  ASSERT_TRUE(PumpUntil([&] { return updater_->IsMaximised(); }));
  Pump(std::chrono::milliseconds(100));
  ScreenShot(RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)})
      .Save(ArtifactDir() / "launcher_loading_screen.bmp");
}

// A skin made before the repair button has no pictures for it: switched on,
// the button is left out and the launcher starts; a damaged picture still
// ends it.
TEST_F(LauncherWindowTest, RepairButtonWithoutItsPicturesIsLeftOut) {
  Load(TestSkin(), ConfigXml("", "<RepairButton Enable='true' X='300' Y='250'/>"));
  ASSERT_TRUE(Open());
  // A missing set of repair pictures marks the button as not loaded instead of ending the
  // launcher, unlike the other buttons' pictures in the bad skin test.
  EXPECT_FALSE(updater_->controls().button(LauncherControl::kRepair).loaded);
  EXPECT_TRUE(updater_->controls().button(LauncherControl::kClose).loaded);
}

// The default skin's repair button: beside the update, the login page and
// the failure state, not during the self update; distinct from the
// clean-cache button, which shows on the login page only. Photographed with
// a repair under way and with the disk-full text.
TEST_F(LauncherWindowTest, DefaultSkinRepairButtonAndDiskFullScreenshots) {
  const std::string package = testutil::ReadFile(LOADER_CONFIG_PACKAGE);
  ASSERT_FALSE(package.empty());
  ASSERT_TRUE(resources_.OpenPackage(package.data(), package.size()));
  std::vector<char> data;
  ASSERT_TRUE(resources_.ReadWholeFile("config.xml", data));
  ASSERT_TRUE(config_.LoadXml(data.data(), data.size() - 1));
  ASSERT_TRUE(resources_.ReadWholeFile("string.xml", data));
  ASSERT_TRUE(strings_.LoadXml(data.data(), data.size() - 1));
  script_.on_step = [](ILauncherView& view) {
    if (view.State() != kLauncherUpdate) return;
    view.SetMainProgress(0.3f);
    view.SetSubProgress(0.6f);
    view.ShowMessageNumber("repair_checking", 60);
  };
  ASSERT_TRUE(Open());
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherSelfUpdate; }));
  // References, not copies: they follow each SetState below without being fetched again, and hold
  // as long as the updater lives.
  const ButtonState& repair = updater_->controls().button(LauncherControl::kRepair);
  const ButtonState& clean = updater_->controls().button(LauncherControl::kCleanCache);
  ASSERT_TRUE(repair.loaded);
  EXPECT_FALSE(repair.visible);
  EXPECT_FALSE(repair.rect.Contains(clean.rect.left + 1, clean.rect.top + 1));  // two places, two buttons

  updater_->SetState(kLauncherLogin);
  MoveTo(600, 300);
  EXPECT_TRUE(repair.visible && clean.visible);
  ScreenShot(WindowRectOf(window_)).Save(ArtifactDir() / "launcher_repair_and_clean.bmp");

  updater_->SetState(kLauncherUpdate);
  MoveTo(600, 300);
  EXPECT_TRUE(repair.visible);
  EXPECT_FALSE(clean.visible);
  MoveTo(repair.rect.left + 20, repair.rect.top + 10);
  ScreenShot(WindowRectOf(window_)).Save(ArtifactDir() / "launcher_repair_button.bmp");
  Click(repair.rect.left + 20, repair.rect.top + 10);
  EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "repair-files"), 1);

  updater_->SetState(kLauncherError);
  // The script's hook does nothing outside the update state, so this text stays until the picture
  // is taken. The first number is the space needed, the second the space free.
  ASSERT_TRUE(updater_->ShowMessageNumbers("disk_full", 151, 40));
  EXPECT_EQ(updater_->skin().message().text,
            L"Not enough disk space: the update needs 151 MiB, the disk has 40 MiB free.");
  MoveTo(600, 300);
  EXPECT_TRUE(repair.visible);
  ScreenShot(WindowRectOf(window_)).Save(ArtifactDir() / "launcher_disk_full.bmp");
}

// The launcher with the real browser host: the control sits in the skin's
// browser area, and both event queues run through it. Photographed.
TEST_F(LauncherWindowTest, EmbedsTheBrowserControlInItsBrowserArea) {
  const std::string package = testutil::ReadFile(LOADER_CONFIG_PACKAGE);
  ASSERT_FALSE(package.empty());
  ASSERT_TRUE(resources_.OpenPackage(package.data(), package.size()));
  std::vector<char> data;
  ASSERT_TRUE(resources_.ReadWholeFile("config.xml", data));
  // Shown without waiting for a complete document: Wine here has no HTML engine.
  std::string config_xml(data.data(), data.size() - 1);
  const size_t flag = config_xml.find("VisibleWhenLogin=\"true\"");
  // If the packaged configuration changes its wording, the test stops here instead of going on
  // with an unchanged setting.
  ASSERT_NE(flag, std::string::npos);
  config_xml.replace(flag, std::strlen("VisibleWhenLogin=\"true\""), "VisibleWhenLogin=\"false\"");
  ASSERT_TRUE(config_.LoadXml(config_xml.data(), config_xml.size()));
  ASSERT_TRUE(resources_.ReadWholeFile("string.xml", data));
  ASSERT_TRUE(strings_.LoadXml(data.data(), data.size() - 1));
  real_browser_ = true;
  ASSERT_TRUE(Open());
  ASSERT_NE(web_browser_, nullptr);
  WebBrowser& browser = web_browser_->browser();
  HWND browser_window = browser.window();
  ASSERT_NE(browser_window, nullptr);
  // The browser's window is owned by the launcher's, not a child of it. An owned window does not
  // move with its owner by itself, which is why the position is checked again after the launcher
  // moves.
  EXPECT_EQ(GetWindow(browser_window, GW_OWNER), window_);
  ASSERT_NE(browser.control(), nullptr);
  // Not in the self-update state. The launcher's first tick runs in the
  // started state, where the browser may show for one tick before the step
  // into self-update: wait for that state's tick, however slow the machine.
  ASSERT_TRUE(PumpUntil([&] { return updater_->State() == kLauncherSelfUpdate; }));
  Pump(std::chrono::milliseconds(10));
  EXPECT_FALSE(IsWindowVisible(browser_window));

  updater_->SetState(kLauncherLogin);
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(browser_window) != 0; }));
  EXPECT_TRUE(web_browser_->Navigate(L"about:blank"));
  MoveTo(600, 300);
  Pump(std::chrono::milliseconds(300));
  // The skin's area (X 32, Y 90, 836 by 380) relative to the launcher window.
  const RECT launcher = WindowRectOf(window_);
  const RECT area = WindowRectOf(browser_window);
  EXPECT_EQ(area.left - launcher.left, 32);
  EXPECT_EQ(area.top - launcher.top, 90);
  EXPECT_EQ(area.right - area.left, 836);
  EXPECT_EQ(area.bottom - area.top, 380);
  ScreenShot(RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)})
      .Save(ArtifactDir() / "launcher_browser_screen.bmp");

  // Dragging the launcher takes the browser along.
  SetWindowPos(window_, nullptr, launcher.left + 40, launcher.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(WindowRectOf(browser_window).left, area.left + 40);
  EXPECT_EQ(WindowRectOf(browser_window).top, area.top + 30);

  // A page's FireGameEvent reaches the to-game queue through window.external.
  IDispatch* external = nullptr;
  // GetExternal hands back a counted reference, which is released once both events have been sent.
  ASSERT_EQ(static_cast<IDocHostUIHandler&>(browser).GetExternal(&external), S_OK);
  LPOLESTR name[] = {const_cast<LPOLESTR>(L"FireGameEvent")};
  DISPID id = 0;
  ASSERT_EQ(external->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  for (const wchar_t* event : {L"Open", L"Close"}) {
    VARIANT argument;
    VariantInit(&argument);
    // The string is allocated as a BSTR and owned by the variant, so VariantClear frees it after
    // the call.
    V_VT(&argument) = VT_BSTR;
    V_BSTR(&argument) = SysAllocString(event);
    // One positional argument and no named ones. With no second argument given, the event's
    // parameter must reach the queue as an empty string.
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    EXPECT_EQ(external->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    VariantClear(&argument);
  }
  external->Release();
  thread_.PushPageEvent(L"GameEvent", L"event=Chat;param=;");  // no document to call: dropped quietly
  Pump(std::chrono::milliseconds(50));
  const std::deque<EventPair> to_game = thread_.TakeGameEvents();
  ASSERT_EQ(to_game.size(), 2u);
  EXPECT_EQ(to_game[0], (EventPair{L"Open", L""}));
  EXPECT_EQ(to_game[1], (EventPair{L"Close", L""}));
  // An empty queue shows that the launcher did take the page event, although there was no document
  // to pass it to.
  EXPECT_TRUE(thread_.TakePageEvents().empty());
}

// --- Bad skins -------------------------------------------------------------------------

TEST(LauncherBadSkin, EndsTheLauncherWithItsLoggedError) {
  // A row of 400 pixels at 3 bytes is 1200 bytes, already a multiple of 4, so the data needs no
  // row padding and the picture differs from a good one in its depth alone.
  const std::string bg24 = bmptest::BmpWith(kBgW, kBgH, 24, 0, 0, 0, "", std::string(kBgW * 3 * kBgH, '\x20'));
  std::string truncated = TestSkin()["progress.bmp"];
  truncated.resize(truncated.size() / 2);
  // One damaged skin: the change made to a fresh copy of the files, attributes for the
  // configuration's root, and a piece of the log line it must produce.
  struct Case {
    const char* name;
    std::function<void(Files&)> change;
    std::string root_attributes;
    const char* logged;
  } cases[] = {
      {"missing background", [](Files& f) { f.erase("bg.bmp"); }, "", "Load skin image bg.bmp failed"},
      {"background of 24 bits", [&](Files& f) { f["bg.bmp"] = bg24; }, "", "Load skin image bg.bmp failed"},
      {"background of zero size", [](Files& f) { f["bg.bmp"] = bmptest::BmpWith(0, 0, 32, 0, 0, 0, "", ""); }, "",
       "Load skin image bg.bmp failed"},
      {"truncated bar", [&](Files& f) { f["progress.bmp"] = truncated; }, "", "Load skin image progress.bmp failed"},
      {"missing button picture", [](Files& f) { f.erase("minimize_over.bmp"); }, "",
       "Load skin image minimize_over.bmp failed: not in the configuration package"},
      {"loading skin without its background", [](Files& f) { f.erase("loading_bg.bmp"); }, "AlwaysMaxmize='true'",
       "Load skin image loading_bg.bmp failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // The log file is created in the current directory, so each case gets its own. Declared after
    // the directory, this object is destroyed first and the process leaves the directory before it
    // goes away.
    testutil::ScopedCurrentDir in(dir.path());
    LogMgr& log = LogMgr::Instance();
    ASSERT_TRUE(log.Open());

    Files files = TestSkin();
    c.change(files);
    ConfigMgr config;
    const std::string xml = ConfigXml(c.root_attributes);
    ASSERT_TRUE(config.LoadXml(xml.data(), xml.size()));
    StringMgr strings(config);
    ASSERT_TRUE(strings.LoadXml(kStrings, std::strlen(kStrings)));
    ResourceMgr resources;
    const std::string package = PackageOf(files);
    ASSERT_TRUE(resources.OpenPackage(package.data(), package.size()));
    FakeUserEnvironment user;
    ThreadGameUpdater thread;
    LauncherServices services;
    services.config = &config;
    services.strings = &strings;
    services.resources = &resources;
    services.user = &user;
    services.thread = &thread;
    // Answers at once, so an error box cannot block the run.
    services.message_box = [](HWND, const std::wstring&, const std::wstring&, UINT) { return IDOK; };

    LauncherStart start;
    start.instance = GetModuleHandleW(nullptr);
    EXPECT_FALSE(RunLauncherPhase(start, services, GameHostHooks(), nullptr));
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(FindWindowW(kLauncherWindowClass, nullptr), nullptr);
    // Closed before the file is read, so that the log is complete; the next case opens it anew in
    // its own directory.
    log.Close();
    const std::string text = testutil::ReadFile(dir.path() / "gameupdater.log");
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

// --- The hand-over between the two threads ------------------------------------------

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With update and login switched off the launcher goes on to loading by itself, where the
    // script decides how it ends. In this fixture it runs on its own thread, and the test's thread
    // plays the main one.
    const std::string xml = ConfigXml("", "<Update Enable='false'/><Login Enable='false'/>");
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
    ASSERT_TRUE(strings_.LoadXml(kStrings, std::strlen(kStrings)));
    // The game host titles its window from the process-wide texts.
    ASSERT_TRUE(StringMgr::Instance().LoadXml(kStrings, std::strlen(kStrings)));
    const std::string package = PackageOf(TestSkin());
    ASSERT_TRUE(resources_.OpenPackage(package.data(), package.size()));
    start_.instance = GetModuleHandleW(nullptr);
  }
  LauncherServices Services() {
    LauncherServices s;
    s.config = &config_;
    s.strings = &strings_;
    s.resources = &resources_;
    s.user = &user_;
    s.thread = &thread_;
    s.make_stages = [this](ILauncherView& view) { return std::make_unique<ScriptedStages>(view, script_); };
    s.message_box = [](HWND, const std::wstring&, const std::wstring&, UINT) { return IDOK; };
    return s;
  }

  ConfigMgr config_;
  StringMgr strings_{config_};
  ResourceMgr resources_;
  FakeUserEnvironment user_;
  ThreadGameUpdater thread_;
  // Used by the launcher thread while the phase runs. The tests fill it in before the start and do
  // not touch it again until that thread has ended.
  ScriptedStages::Script script_;
  LauncherStart start_;
};

TEST_F(HandOverTest, ALoadedGameMakesTheMainThreadJoinAndStartIt) {
  script_.loading_steps_until_loaded = 3;
  int passes = 0, marks = 0;
  GameHostHooks hooks;
  hooks.pre_game_pass = [&] { ++passes; };
  // A true result means that the game is to be started. With 3 as the count, the fourth loading
  // step reports the game as loaded.
  EXPECT_TRUE(RunLauncherPhase(start_, Services(), hooks, [&] { ++marks; }));
  EXPECT_FALSE(thread_.running());  // joined before the game starts
  EXPECT_EQ(thread_.PollHandOver(), ThreadGameUpdater::HandOver::kStartGame);
  EXPECT_GT(passes, 0);
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(FindWindowW(kLauncherWindowClass, nullptr), nullptr);
}

TEST_F(HandOverTest, TheGamesQuitCodeIsTheExitCode) {
  script_.loading_steps_until_loaded = 1;
  GameHostHooks hooks;
  std::wstring game_window_title;
  // Replaces the game's message loop. The title is read in here because the game window must exist
  // while the loop runs, and the returned 7 has to come out as the exit code.
  hooks.run_game_loop = [&] {
    wchar_t title[64] = {};
    GetWindowTextW(FindWindowW(kGameWindowClass, nullptr), title, 64);
    game_window_title = title;
    return 7;
  };
  EXPECT_EQ(RunLauncherAndGame(start_, Services(), hooks, nullptr), 7);
  EXPECT_EQ(game_window_title, L"Launcher test");
  EXPECT_FALSE(IsWindowVisible(FindWindowW(kGameWindowClass, nullptr)));
  // The window and its class are removed by the test, so that the next one finds neither under the
  // same class name.
  DestroyWindow(FindWindowW(kGameWindowClass, nullptr));
  UnregisterGameWindowClass(start_.instance);
}

TEST_F(HandOverTest, ALauncherThatEndsWithoutTheGameEndsTheRunWithZero) {
  // The launcher closes itself from within a loading step that also reports not loaded, so it ends
  // without a game to start and the game loop must not be entered.
  script_.close_in_loading_step = true;
  bool game_ran = false;
  GameHostHooks hooks;
  hooks.run_game_loop = [&] {
    game_ran = true;
    return 7;
  };
  EXPECT_EQ(RunLauncherAndGame(start_, Services(), hooks, nullptr), 0);
  EXPECT_FALSE(game_ran);
  EXPECT_FALSE(thread_.running());
  EXPECT_EQ(thread_.PollHandOver(), ThreadGameUpdater::HandOver::kExit);
  DestroyWindow(FindWindowW(kGameWindowClass, nullptr));
  UnregisterGameWindowClass(start_.instance);
}

TEST_F(HandOverTest, WmQuitOnTheMainThreadEndsThePhaseAtOnce) {
  // A launcher that never ends by itself (loading never finishes).
  std::atomic<bool> stepping{false};
  script_.on_step = [&](ILauncherView&) { stepping = true; };
  GameHostHooks hooks;
  hooks.pre_game_pass = [&] {
    // PostQuitMessage works on the calling thread's queue, and this hook runs on the main thread.
    // Waiting for the first step makes sure that a working launcher is interrupted, not one still
    // starting.
    if (stepping) PostQuitMessage(3);
  };
  EXPECT_FALSE(RunLauncherPhase(start_, Services(), hooks, nullptr));
  EXPECT_FALSE(thread_.running());
  EXPECT_EQ(FindWindowW(kLauncherWindowClass, nullptr), nullptr);
}

TEST_F(HandOverTest, AFailedPluginHookEndsTheRunBeforeTheLauncher) {
  testutil::TempDir dir;
  testutil::ScopedCurrentDir in(dir.path());
  ASSERT_TRUE(LogMgr::Instance().Open());
  GameHostHooks hooks;
  hooks.install_plugin_hook = [] { return false; };
  bool marked = false;
  // The hook fails before the launcher is set up, so the callback that the successful run calls
  // once must not be called here.
  EXPECT_FALSE(RunLauncherPhase(start_, Services(), hooks, [&] { marked = true; }));
  LogMgr::Instance().Close();
  EXPECT_FALSE(marked);
  EXPECT_FALSE(thread_.running());
  EXPECT_NE(testutil::ReadFile(dir.path() / "gameupdater.log").find("<ERR>: Hook plugin failed."), std::string::npos);
}

}  // namespace
