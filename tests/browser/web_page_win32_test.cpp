// The page-facing half of the browser host against stand-in pages (see
// fake_page_win32.h): page functions searched through a document and its
// frames, the scripts put into every new page, the no-scroll settings, and
// the pop-up's close function. The host runs with the system's control in a
// real window; only the documents are the tests' own.
#include <exdispid.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "browser/fake_page_win32.h"
#include "browser/message_pump_win32.h"
#include "browser/script_bridge.h"
#include "browser/thread_web_browser_win32.h"
#include "browser/web_browser_win32.h"

namespace {

const wchar_t kOwnerClass[] = L"PageTestOwner";

// The page every browser of this process sees while a test runs.
std::atomic<FakePage*> g_page{nullptr};

HRESULT ShownPage(WebBrowser*, IDispatch** document) {
  FakePage* page = g_page;
  *document = page != nullptr ? page->NewReference() : nullptr;
  return S_OK;
}

using browsertest::Pump;
using browsertest::PumpUntil;

using Journal = std::vector<std::wstring>;

FakePage::Function Answer(std::wstring text) {
  return [text](const std::vector<std::wstring>&) { return ScriptText(text.c_str()); };
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kOwnerClass;
    RegisterClassW(&wc);
    owner_ = CreateWindowExW(0, kOwnerClass, L"owner", WS_POPUP | WS_VISIBLE, 100, 80, 1000, 700, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(owner_, nullptr);
    ASSERT_EQ(browser_.Create(GetModuleHandleW(nullptr), owner_, 10, 20, 300, 200, 1, WS_POPUP), 1);
    WebBrowser::SetDocumentSource(&ShownPage);
  }
  void TearDown() override {
    Pump(std::chrono::milliseconds(50));  // see BrowserTest: mapping events first
    browser_.Destroy();
    WebBrowser::SetDocumentSource(nullptr);
    g_page = nullptr;
    DestroyWindow(owner_);
    CoUninitialize();
  }

  HRESULT Fire(DISPID id) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    return static_cast<IDispatch&>(browser_).Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
  }

  HWND owner_ = nullptr;
  WebBrowser browser_;
  PageJournal journal_;
};

}  // namespace

// A page function is called in the top document when it is there, else in the
// frames' documents depth first (a frame's own frames before the next frame);
// the first call that succeeds gives the result. Embedded objects that are no
// frames, and frames without a document, are passed over.
TEST_F(PageTest, PageFunctionsAreFoundInTheDocumentOrItsFramesDepthFirst) {
  FakePage top(L"top", journal_), a(L"a", journal_), a1(L"a1", journal_), b(L"b", journal_);
  top.Define(L"here", [](const std::vector<std::wstring>& arguments) {
    std::wstring joined = L"top";
    for (const std::wstring& argument : arguments) joined += L"|" + argument;
    return ScriptText(joined.c_str());
  });
  top.Define(L"count", [](const std::vector<std::wstring>&) { return ScriptInt(7); });
  top.Define(L"flag", [](const std::vector<std::wstring>&) { return ScriptBool(true); });
  top.DefineThrowing(L"broken");
  a.Define(L"broken", Answer(L"from a"));
  a1.Define(L"shared", Answer(L"from a1"));
  b.Define(L"shared", Answer(L"from b"));
  b.Define(L"last", Answer(L"from b"));
  top.AddOtherObject();
  top.AddFrame(nullptr);
  top.AddFrame(&a);
  top.AddFrame(&b);
  a.AddFrame(&a1);
  g_page = &top;

  struct Case {
    const wchar_t* name;
    std::vector<std::wstring> arguments;
    std::wstring result;
    Journal journal;
  } cases[] = {
      {L"here", {}, L"top", {L"top calls here()"}},
      {L"here",
       {L"GameEvent", L"event=Chat;param=a,b;", L""},
       L"top|GameEvent|event=Chat;param=a,b;|",
       {L"top calls here(GameEvent,event=Chat;param=a,b;,)"}},
      {L"count", {}, L"7", {L"top calls count()"}},
      {L"flag", {}, L"true", {L"top calls flag()"}},
      // A script error in the top document: the frames are asked.
      {L"broken", {L"x"}, L"from a", {L"top calls broken(x)", L"top lists its frames", L"a calls broken(x)"}},
      // In a frame of the first frame and in the second frame: the deeper one first.
      {L"shared", {}, L"from a1", {L"top lists its frames", L"a lists its frames", L"a1 calls shared()"}},
      {L"last",
       {},
       L"from b",
       {L"top lists its frames", L"a lists its frames", L"a1 lists its frames", L"b calls last()"}},
      {L"nowhere",
       {L"x"},
       L"",
       {L"top lists its frames", L"a lists its frames", L"a1 lists its frames", L"b lists its frames"}},
      {L"Here",
       {},
       L"",
       {L"top lists its frames", L"a lists its frames", L"a1 lists its frames", L"b lists its frames"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " with " << c.arguments.size() << " arguments");
    EXPECT_EQ(browser_.CallPageFunction(c.name, c.arguments), c.result);
    EXPECT_EQ(journal_.Take(), c.journal);
    // Everything the search took from the pages is given back.
    for (const FakePage* page : {&top, &a, &a1, &b}) EXPECT_EQ(page->references(), 0);
  }

  // No document: nothing to call.
  g_page = nullptr;
  EXPECT_EQ(browser_.CallPageFunction(L"here", {}), L"");
  EXPECT_TRUE(journal_.Take().empty());
}

// Every page the control has navigated to gets the four scripts in its
// window, in order, as JScript; the last one carries the identity.
TEST_F(PageTest, EveryNewPageGetsTheScriptsInItsWindow) {
  FakePage page(L"page", journal_), frame(L"frame", journal_);
  page.set_title(L"Shop \u00e9");
  page.AddFrame(&frame);
  g_page = &page;
  const std::wstring identity = L"name=\"p\"\\x;\n";
  WebBrowser::SetQuickLoginIdentity(identity);
  std::wstring title_seen;
  browser_.OnTitleChange = [&](WebBrowser* b) { title_seen = b->GetTitle(); };

  EXPECT_EQ(Fire(DISPID_NAVIGATECOMPLETE2), S_OK);
  const Journal expected = {
      std::wstring(L"page runs JScript: ") + kSwallowScriptErrorsScript,
      std::wstring(L"page runs JScript: ") + kInBrowserGameLoaderScript,
      std::wstring(L"page runs JScript: ") + kInGameLoaderScript,
      L"page runs JScript: " + QuickLoginParamScript(identity),
  };
  EXPECT_EQ(journal_.Take(), expected);
  EXPECT_EQ(title_seen, L"Shop \u00e9");
  EXPECT_EQ(browser_.m_strTitle, L"Shop \u00e9");
  EXPECT_TRUE(browser_.m_bTitleChanged);
  EXPECT_EQ(page.references(), 0);
  EXPECT_EQ(frame.references(), 0);

  // A document without a window, and none at all: nothing is run, and the
  // event is left to the control.
  page.set_has_window(false);
  EXPECT_EQ(Fire(DISPID_NAVIGATECOMPLETE2), DISP_E_MEMBERNOTFOUND);
  g_page = nullptr;
  EXPECT_EQ(Fire(DISPID_NAVIGATECOMPLETE2), DISP_E_MEMBERNOTFOUND);
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_EQ(page.references(), 0);
  WebBrowser::SetQuickLoginIdentity(L"");
}

// Without scroll bars, a completed document's body gets scroll="no", hidden
// overflow and no border; with them, the page is left as it is.
TEST_F(PageTest, ACompletedPageLosesItsScrollBarsWhenTheBrowserHasNone) {
  FakePage page(L"page", journal_);
  g_page = &page;
  int completed = 0;
  browser_.OnDocumentComplete = [&](WebBrowser*) { ++completed; };
  const Journal no_scrolling = {L"page body scroll=no", L"page body style overflow=hidden",
                                L"page body style border=none"};
  browser_.m_bScrollBars = 0;
  for (DISPID id : {DISPID_DOCUMENTCOMPLETE, DISPID_DOWNLOADCOMPLETE}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Fire(id), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(journal_.Take(), no_scrolling);
    EXPECT_EQ(page.references(), 0);
  }
  browser_.m_bScrollBars = 1;
  Fire(DISPID_DOCUMENTCOMPLETE);
  EXPECT_TRUE(journal_.Take().empty());
  // A document without a body yet.
  browser_.m_bScrollBars = 0;
  page.set_has_body(false);
  Fire(DISPID_DOCUMENTCOMPLETE);
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_EQ(page.references(), 0);
  EXPECT_EQ(completed, 4);
}

// The pop-up asks its page's close function (here in a frame) about ten times
// a second and closes itself on "TRUE" in any letter case or a script true;
// any other answer keeps it open.
TEST_F(PageTest, ThePopupClosesWhenItsPagesCloseFunctionSaysTrue) {
  std::vector<std::function<VARIANT()>> keep_open = {
      [] { return ScriptText(L"FALSE"); }, [] { return ScriptText(L""); },      [] { return ScriptBool(false); },
      [] { return ScriptInt(1); },         [] { return ScriptText(L"TRUE "); }, [] { return ScriptText(L"yes"); },
  };
  std::vector<std::function<VARIANT()>> closing = {
      [] { return ScriptText(L"TRUE"); },
      [] { return ScriptText(L"tRuE"); },
      [] { return ScriptBool(true); },
  };
  for (size_t i = 0; i < closing.size(); ++i) {
    SCOPED_TRACE(i);
    FakePage page(L"shop", journal_), frame(L"frame", journal_);
    std::atomic<int> asked{0};
    frame.Define(L"canClose", [&](const std::vector<std::wstring>& arguments) {
      EXPECT_TRUE(arguments.empty());
      const size_t n = static_cast<size_t>(asked++);
      return n < keep_open.size() ? keep_open[n]() : closing[i]();
    });
    page.AddFrame(&frame);
    g_page = &page;
    ThreadWebBrowser popup;
    ASSERT_EQ(
        popup.OpenPopup(GetModuleHandleW(nullptr), owner_, L"about:blank", L"Shop", L"canClose", 50, 50, 300, 200), 1);
    HWND window = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (window = popup.popup_window()) != nullptr || popup.exited(); }));
    // Closed on its own, after every answer that keeps it open, on the first that closes it.
    ASSERT_TRUE(PumpUntil([&] { return popup.exited(); })) << asked.load() << " answers";
    EXPECT_EQ(asked.load(), static_cast<int>(keep_open.size()) + 1);
    EXPECT_TRUE(PumpUntil([&] { return window == nullptr || !IsWindow(window); }));
    popup.ClosePopup();
    g_page = nullptr;
    EXPECT_EQ(page.references(), 0);
    EXPECT_EQ(frame.references(), 0);
    journal_.Take();
  }
}
