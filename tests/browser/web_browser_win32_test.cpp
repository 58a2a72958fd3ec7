// The browser host with the system's browser control in real windows: the
// control made and activated in place, the feature values, the host
// interfaces, window.external called by name, the control's events, child
// pop-ups and the MiniWebBrowser pop-up thread.
//
// Wine's control runs here without an HTML engine (no Gecko: pages neither
// render nor run script), so page scripts are not part of these tests.
#include "browser/web_browser_win32.h"

#include <exdispid.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "browser/feature_control.h"
#include "browser/message_pump_win32.h"
#include "browser/player_activation.h"
#include "browser/thread_web_browser_win32.h"

namespace {

// Each SetUp registers this class again. From the second test on, RegisterClassW fails because the
// class exists. Its result is ignored and the first registration serves the whole process.
const wchar_t kOwnerClass[] = L"BrowserTestOwner";

using browsertest::Pump;
using browsertest::PumpUntil;

// Screen coordinates, so expected positions in the tests are the owner's origin plus the offset
// passed to the browser.
RECT WindowRect(HWND window) {
  RECT r = {};
  GetWindowRect(window, &r);
  return r;
}

// A plain top-level window that owns the browsers under test.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The browser control needs a single-threaded apartment with a message loop on this thread.
    // Each call, even a repeated one, is balanced by the CoUninitialize in TearDown.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kOwnerClass;
    RegisterClassW(&wc);
    // The origin 100,80 and the size 1000 by 700 are the base of the numbers expected below.
    // WS_POPUP gives the window no frame, so its window and client origins coincide.
    owner_ = CreateWindowExW(0, kOwnerClass, L"owner", WS_POPUP | WS_VISIBLE, 100, 80, 1000, 700, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(owner_, nullptr);
  }
  void TearDown() override {
    // Wine with unmanaged windows (the virtual display has no window manager)
    // dies on an X error when a window is destroyed before the events of its
    // mapping are handled; so they are handled first.
    Pump(std::chrono::milliseconds(50));
    // The order matters: the control is a COM object in a window owned by owner_, so it goes
    // before both the owner and the apartment. browser_ itself is destructed only after TearDown,
    // which is too late for this. Some tests have already called Destroy, so a second call has to
    // be harmless.
    browser_.Destroy();
    DestroyWindow(owner_);
    CoUninitialize();
  }

  // The position is relative to the owner: the defaults put the window at 110,100 on the screen,
  // 300 by 200. Only a result of exactly 1 counts as success.
  bool Create(int x = 10, int y = 20, int w = 300, int h = 200, DWORD style = WS_POPUP) {
    return browser_.Create(GetModuleHandleW(nullptr), owner_, x, y, w, h, 1, style) == 1;
  }

  // window.external as the page sees it: the host's GetExternal.
  IDispatch* External() {
    // The caller owns the returned reference and must release it. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    IDispatch* external = nullptr;
    EXPECT_EQ(static_cast<IDocHostUIHandler&>(browser_).GetExternal(&external), S_OK);
    return external;
  }

  // Drops the HRESULT and returns just the id. For a name the host does not know that is
  // DISPID_UNKNOWN, which the host writes itself, as ExternalMethodsByName checks.
  DISPID IdOf(const wchar_t* name) {
    IDispatch* external = External();
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    external->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    external->Release();
    return id;
  }

  HWND owner_ = nullptr;
  WebBrowser browser_;
};

// The BSTR belongs to whoever holds the VARIANT, and VariantClear frees it. SysAllocString returns
// null for null text, so Str(nullptr) makes a VT_BSTR holding a null pointer.
VARIANT Str(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(text);
  return v;
}

VARIANT Int(int value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = value;
  return v;
}

}  // namespace

// ---- creation and placement

TEST_F(BrowserTest, CreatesTheControlInPlaceInItsOwnWindow) {
  ASSERT_TRUE(Create());
  // The handle is kept in a local because the checks after Destroy still need it, when window() no
  // longer gives it.
  HWND own = browser_.window();
  ASSERT_NE(own, nullptr);
  wchar_t class_name[64] = {};
  GetClassNameW(own, class_name, 64);
  EXPECT_STREQ(class_name, L"Iron_Mere_Web_Browser");
  EXPECT_EQ(GetWindow(own, GW_OWNER), owner_);
  EXPECT_FALSE(IsWindowVisible(own));  // created hidden, shown by its owner
  ASSERT_NE(browser_.control(), nullptr);

  // Relative to the owner's screen position, and the control fills the window.
  const RECT r = WindowRect(own);
  EXPECT_EQ(r.left, 110);
  EXPECT_EQ(r.top, 100);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 200);
  // GetRect answers in the owner's coordinates, with right and bottom as edges and not sizes: 10 +
  // 300 = 310 and 20 + 200 = 220.
  const RECT relative = browser_.GetRect();
  EXPECT_EQ(relative.left, 10);
  EXPECT_EQ(relative.top, 20);
  EXPECT_EQ(relative.right, 310);
  EXPECT_EQ(relative.bottom, 220);
  // The control's window is the first child of the host window. It exists only once the control
  // has been activated in place.
  HWND control_window = FindWindowExW(own, nullptr, nullptr, nullptr);
  ASSERT_NE(control_window, nullptr) << "the control is not active in place";
  EXPECT_EQ(WindowRect(control_window).right - WindowRect(control_window).left, 300);
  EXPECT_EQ(WindowRect(control_window).bottom - WindowRect(control_window).top, 200);

  // SetRect takes edges, also relative to the owner: the width is 405 - 5 = 400 and the screen
  // position is 100 + 5, 80 + 6. The control's window has to follow the host's.
  browser_.SetRect(5, 6, 405, 306);
  EXPECT_EQ(WindowRect(own).left, 105);
  EXPECT_EQ(WindowRect(own).top, 86);
  EXPECT_EQ(browser_.GetWindowSize().cx, 400);
  EXPECT_EQ(WindowRect(control_window).right - WindowRect(control_window).left, 400);
  // 40 - 50 gives -10, which is held at 0 and not passed on as a negative width.
  browser_.SetRect(50, 50, 40, 40);  // a reversed rectangle gives no size
  EXPECT_EQ(browser_.GetWindowSize().cx, 0);
  // Restores the 400 width that the MoveTo check below expects to find unchanged.
  browser_.SetRect(5, 6, 405, 306);

  // The owner moves: MoveTo keeps the size and follows it.
  SetWindowPos(owner_, nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  // Positions are worked out from where the owner is now: 200 + 7 = 207 and 150 + 8 = 158.
  browser_.MoveTo(7, 8);
  EXPECT_EQ(WindowRect(own).left, 207);
  EXPECT_EQ(WindowRect(own).top, 158);
  EXPECT_EQ(browser_.GetWindowSize().cx, 400);

  // The result tells whether the call worked, not the earlier state: hiding also returns 1, and 0
  // comes back only when there is no window, as after Destroy below.
  EXPECT_EQ(browser_.Show(1), 1);
  EXPECT_EQ(browser_.IsVisible(), 1);
  EXPECT_EQ(browser_.Show(0), 1);
  EXPECT_EQ(browser_.IsVisible(), 0);

  // Torn down, and made again.
  browser_.Destroy();
  EXPECT_FALSE(IsWindow(own));
  // With no control left, each call has to fail quietly: 0 from those that return a flag, empty
  // text from the page call, and no access to the released control.
  EXPECT_EQ(browser_.control(), nullptr);
  EXPECT_EQ(browser_.Show(1), 0);
  EXPECT_EQ(browser_.Navigate(L"about:blank"), 0);
  EXPECT_EQ(browser_.CallPageFunction(L"f", {}), L"");
  EXPECT_EQ(browser_.IsDocumentComplete(), 0);
  ASSERT_TRUE(Create(0, 0, -5, -5));  // negative sizes become 0
  EXPECT_EQ(browser_.GetWindowSize().cx, 0);
  EXPECT_EQ(browser_.GetWindowSize().cy, 0);
}

TEST_F(BrowserTest, WritesTheFeatureValuesForItsExecutable) {
  wchar_t path[2048];
  GetModuleFileNameW(nullptr, path, 2048);
  // The values are stored per program, under a name derived from the path of the running
  // executable, here the test binary.
  const std::wstring name = FeatureControlValueName(path);
  for (const FeatureControlValue& f : kFeatureControlValues) {
    // Removes what an earlier run left, so the values read below must come from this Create. The
    // whole feature key goes, not just this program's value. A key that does not exist makes the
    // call fail, which is fine here.
    RegDeleteKeyW(HKEY_CURRENT_USER, (std::wstring(kFeatureControlKey) + f.feature).c_str());
  }
  ASSERT_TRUE(Create());
  for (const FeatureControlValue& f : kFeatureControlValues) {
    // 0xDEAD marks a value that was never written. size is both input and output, so it has to be
    // set again for each read.
    DWORD value = 0xDEAD, size = sizeof value, type = 0;
    // RRF_RT_ANY accepts any registry type, so a value of the wrong type shows up in the type
    // check below and not as a failed read.
    const LONG read = RegGetValueW(HKEY_CURRENT_USER, (std::wstring(kFeatureControlKey) + f.feature).c_str(),
                                   name.c_str(), RRF_RT_ANY, &type, &value, &size);
    ASSERT_EQ(read, ERROR_SUCCESS) << f.feature;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << f.feature;
    EXPECT_EQ(value, f.value) << f.feature;
  }
}

// ---- window.external by name

TEST_F(BrowserTest, ExternalMethodsByName) {
  ASSERT_TRUE(Create());
  struct Name {
    const wchar_t* name;
    DISPID id;
  } names[] = {
      {L"FireGameEvent", 1000},           {L"isGameInGameLoader", 1001}, {L"isGameInBrowserGameLoader", 1002},
      {L"firegameevent", DISPID_UNKNOWN},  // names are exact
      {L"Navigate", DISPID_UNKNOWN},      {L"", DISPID_UNKNOWN},
  };
  IDispatch* external = External();
  for (const Name& n : names) {
    LPOLESTR list[] = {const_cast<LPOLESTR>(n.name)};
    // Preset to a value no entry expects, which proves that the host writes DISPID_UNKNOWN itself
    // when it refuses a name.
    DISPID id = 12345;
    const HRESULT hr = external->GetIDsOfNames(IID_NULL, list, 1, LOCALE_USER_DEFAULT, &id);
    EXPECT_EQ(hr, n.id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK) << n.name;
    EXPECT_EQ(id, n.id) << n.name;
  }
  // Two names at once are not served.
  LPOLESTR two[] = {const_cast<LPOLESTR>(L"FireGameEvent"), const_cast<LPOLESTR>(L"isGameInGameLoader")};
  // The whole request is refused even though both names are known one by one. The preset 1 shows
  // that the first id is overwritten.
  DISPID ids[2] = {1, 2};
  EXPECT_EQ(external->GetIDsOfNames(IID_NULL, two, 2, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);

  // The two flags: false is 0, the browser loader's true is stored as 1.
  struct Flag {
    const wchar_t* name;
    // Compared as the raw number, because 1 is not VARIANT_TRUE, which is -1. Code that tests for
    // VARIANT_TRUE would read this flag as false.
    VARIANT_BOOL value;
  } flags[] = {{L"isGameInGameLoader", 0}, {L"isGameInBrowserGameLoader", 1}};
  for (const Flag& f : flags) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(external->Invoke(IdOf(f.name), IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(V_VT(&result), VT_BOOL) << f.name;
    EXPECT_EQ(V_BOOL(&result), f.value) << f.name;
    // Also as a property read, and without a result location.
    EXPECT_EQ(external->Invoke(IdOf(f.name), IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
              S_OK);
  }
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  // The three built-in methods take 1000 to 1002, so 1003 is free until RegisterExternal hands it
  // out.
  EXPECT_EQ(external->Invoke(1003, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(external->Invoke(5000, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  external->Release();
}

TEST_F(BrowserTest, FireGameEventArgumentsThroughInvoke) {
  ASSERT_TRUE(Create());
  std::vector<std::wstring> fired;
  // The receiver gets this pointer back as its first argument. The lambda captures nothing, so the
  // vector can reach it only this way.
  browser_.m_pUserData = &fired;
  browser_.OnFireGameEvent = [](void* user, const wchar_t* name, const wchar_t* parameter) {
    static_cast<std::vector<std::wstring>*>(user)->push_back(std::wstring(name) + L"|" +
                                                             (parameter ? parameter : L"<null>"));
  };
  struct Case {
    // IDispatch passes arguments in reverse, so block[0] is the last one the script wrote.
    std::vector<VARIANT> block;  // last script argument first
    const wchar_t* delivered;    // null: nothing
  };
  std::vector<Case> cases;
  cases.push_back({{}, nullptr});
  cases.push_back({{Str(L"Open")}, L"Open|<null>"});
  // Stands for the script call FireGameEvent("a", "b", "c"). The last two arguments count:
  // block[1] is the name "b", block[0] the parameter "c", and "a" is dropped. With a single
  // argument, block[0] is the name and the parameter is null.
  cases.push_back({{Str(L"c"), Str(L"b"), Str(L"a")}, L"b|c"});
  // Both used arguments must be strings. Here the name is the number 1, in the next case the
  // parameter is the number 2, and neither call is delivered.
  cases.push_back({{Str(L"x"), Int(1)}, nullptr});  // a number and a string
  cases.push_back({{Int(2), Str(L"x")}, nullptr});
  cases.push_back({{Int(3)}, nullptr});
  // An empty parameter and a missing one stay distinct: a null BSTR arrives as empty text, while a
  // call with one argument delivers a null pointer.
  cases.push_back({{Str(nullptr), Str(L"name")}, L"name|"});  // a null BSTR is an empty text
  IDispatch* external = External();
  for (size_t i = 0; i < cases.size(); ++i) {
    fired.clear();
    Case& c = cases[i];
    DISPPARAMS params = {c.block.empty() ? nullptr : c.block.data(), nullptr, static_cast<UINT>(c.block.size()), 0};
    VARIANT result;
    VariantInit(&result);
    // Bad arguments are not an error to the script: the call succeeds and returns false in every
    // case, whether or not the event was delivered.
    EXPECT_EQ(external->Invoke(1000, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK) << i;
    EXPECT_EQ(V_VT(&result), VT_BOOL) << i;
    EXPECT_EQ(V_BOOL(&result), VARIANT_FALSE) << i;
    if (c.delivered == nullptr) {
      EXPECT_TRUE(fired.empty()) << i;
    } else {
      EXPECT_EQ(fired, std::vector<std::wstring>{c.delivered}) << i;
    }
    // Invoke does not take over its arguments, so the strings are freed here, after the
    // comparison. For the numbers this only resets the type.
    for (VARIANT& v : c.block) VariantClear(&v);
  }
  // No receiver (as in a pop-up): still false, nothing called.
  browser_.OnFireGameEvent = nullptr;
  VARIANT open = Str(L"Open");
  DISPPARAMS params = {&open, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(external->Invoke(1000, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(V_BOOL(&result), VARIANT_FALSE);
  // Even a null parameter block is accepted, along with a null result location.
  EXPECT_EQ(external->Invoke(1000, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&open);
  external->Release();
}

TEST_F(BrowserTest, RegisterExternalRefusesBadNamesAndDuplicates) {
  ASSERT_TRUE(Create());
  // The answer 7 proves that the object handed to a handler is the WebBrowser itself: the handler
  // casts it back and finds its window.
  auto handler = [](void* object, DISPPARAMS*, VARIANT* result) -> HRESULT {
    if (result != nullptr) {
      V_VT(result) = VT_I4;
      V_I4(result) = static_cast<WebBrowser*>(object)->window() != nullptr ? 7 : 0;
    }
    return S_OK;
  };
  EXPECT_EQ(browser_.RegisterExternal(L"extra", nullptr), 0);
  EXPECT_EQ(browser_.RegisterExternal(nullptr, handler), 0);
  EXPECT_EQ(browser_.RegisterExternal(L"", handler), 0);
  // Built-in names count as taken, just like names registered earlier.
  EXPECT_EQ(browser_.RegisterExternal(L"FireGameEvent", handler), 0);
  EXPECT_EQ(browser_.RegisterExternal(L"extra", handler), 1);
  EXPECT_EQ(browser_.RegisterExternal(L"extra", handler), 0);
  // Refused registrations use up no id: after five refusals the one accepted name has the first id
  // after the built-ins.
  EXPECT_EQ(IdOf(L"extra"), 1003);
  IDispatch* external = External();
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(external->Invoke(1003, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(V_I4(&result), 7);
  external->Release();
}

// ---- host interfaces

TEST_F(BrowserTest, HostInterfaces) {
  ASSERT_TRUE(Create());
  // WebBrowser implements several COM interfaces, each with its own IUnknown base, so the cast has
  // to name one of them to be unambiguous.
  IUnknown* unknown = static_cast<IDispatch*>(&browser_);
  struct Query {
    const IID* iid;
    bool served;
  } queries[] = {
      {&IID_IUnknown, true},         {&IID_IDispatch, true},        {&IID_IOleClientSite, true},
      {&IID_IOleInPlaceSite, true},  {&IID_IOleInPlaceFrame, true}, {&IID_IDocHostUIHandler, true},
      {&IID_IServiceProvider, true}, {&IID_IStorage, false},        {&IID_IInternetSecurityManager, false},
      {&IID_IOleObject, false},      {&IID_IWebBrowser2, false},
  };
  for (const Query& q : queries) {
    // Starts as a non-null dummy, so the check below fails if a refused query leaves the pointer
    // untouched instead of setting it to null.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(unknown->QueryInterface(*q.iid, &object), q.served ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(object != nullptr, q.served);
  }

  // Border and scroll bars reach the document's host flags.
  struct Flags {
    int border, scroll_bars;
    DWORD flags;
  } host_flags[] = {{1, 1, 0},
                    {0, 1, DOCHOSTUIFLAG_NO3DBORDER},
                    {1, 0, DOCHOSTUIFLAG_SCROLL_NO},
                    {0, 0, DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO}};
  for (const Flags& f : host_flags) {
    // The host reads both members on each GetHostInfo call, so changing them after Create still
    // takes effect the next time the control asks.
    browser_.m_bBorder = f.border;
    browser_.m_bScrollBars = f.scroll_bars;
    DOCHOSTUIINFO info = {};
    info.cbSize = sizeof info;
    EXPECT_EQ(browser_.GetHostInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, f.flags);
  }
  EXPECT_EQ(browser_.GetHostInfo(nullptr), E_NOTIMPL);

  // The security manager: only through QueryService with its own id on both sides.
  void* service = nullptr;
  EXPECT_EQ(browser_.QueryService(IID_IInternetSecurityManager, IID_IInternetSecurityManager, &service), S_OK);
  ASSERT_NE(service, nullptr);
  // service still holds the manager from the call above, so the null check also proves that a
  // refusal clears the output.
  EXPECT_EQ(browser_.QueryService(IID_IInternetSecurityManager, IID_IUnknown, &service), E_NOINTERFACE);
  EXPECT_EQ(service, nullptr);
  EXPECT_EQ(browser_.QueryService(IID_IWebBrowserApp, IID_IInternetSecurityManager, &service), E_NOINTERFACE);
  DWORD policy = 0xFFFF;
  // For this action the host decides itself: S_OK, with all four bytes of the policy set to zero.
  EXPECT_EQ(browser_.ProcessUrlAction(L"http://127.0.0.1/", 0x140C, reinterpret_cast<BYTE*>(&policy), sizeof policy,
                                      nullptr, 0, 0, 0),
            S_OK);
  EXPECT_EQ(policy, 0u);
  policy = 0xFFFF;
  // For other actions, such as this one, the host leaves the decision to the system's defaults and
  // must not touch the buffer. The preset 0xFFFF shows that.
  EXPECT_EQ(browser_.ProcessUrlAction(L"http://127.0.0.1/", 0x1400, reinterpret_cast<BYTE*>(&policy), sizeof policy,
                                      nullptr, 0, 0, 0),
            INET_E_DEFAULT_ACTION);
  EXPECT_EQ(policy, 0xFFFFu);
  DWORD zone = 0;
  EXPECT_EQ(browser_.MapUrlToZone(L"http://127.0.0.1/", &zone, 0), INET_E_DEFAULT_ACTION);

  // In-place site: the own window and its client rectangle.
  HWND window = nullptr;
  EXPECT_EQ(static_cast<IOleInPlaceSite&>(browser_).GetWindow(&window), S_OK);
  EXPECT_EQ(window, browser_.window());
  IOleInPlaceFrame* frame = nullptr;
  // A non-null dummy again: the host has to write null here, which tells the control that there is
  // no separate document window.
  IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(1);
  RECT position = {}, clip = {};
  OLEINPLACEFRAMEINFO info = {};
  info.cb = sizeof info;
  EXPECT_EQ(browser_.GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
  EXPECT_NE(frame, nullptr);
  EXPECT_EQ(document, nullptr);
  // Both rectangles are in client coordinates and start at 0,0, so right and bottom equal the 300
  // by 200 given to Create.
  EXPECT_EQ(position.right, 300);
  EXPECT_EQ(clip.bottom, 200);
  EXPECT_EQ(info.hwndFrame, browser_.window());
  EXPECT_FALSE(info.fMDIApp);
  IOleContainer* container = reinterpret_cast<IOleContainer*>(1);
  EXPECT_EQ(browser_.GetContainer(&container), E_NOINTERFACE);
  EXPECT_EQ(container, nullptr);
}

// ---- events of the control

TEST_F(BrowserTest, ControlEventsReachTheOwner) {
  ASSERT_TRUE(Create());
  std::vector<std::wstring> seen;
  browser_.OnForwardEnabled = [&](WebBrowser*, VARIANT_BOOL on) {
    seen.push_back(on ? L"forward on" : L"forward off");
  };
  browser_.OnBackEnabled = [&](WebBrowser*, VARIANT_BOOL on) { seen.push_back(on ? L"back on" : L"back off"); };
  browser_.OnTitleChange = [&](WebBrowser*) { seen.push_back(L"title"); };
  browser_.OnDocumentComplete = [&](WebBrowser*) { seen.push_back(L"complete"); };
  // Captured by reference, so the loop further down can change the answer between two events
  // without installing a new callback.
  int cancel_navigation = 0;
  browser_.OnBeforeNavigate = [&](WebBrowser*) {
    seen.push_back(L"before");
    return cancel_navigation;
  };
  // Plays the part of the control by calling the browser's own Invoke directly. As in a real call,
  // the block holds the last parameter first.
  auto fire = [&](DISPID id, std::vector<VARIANT> block) {
    DISPPARAMS params = {block.empty() ? nullptr : block.data(), nullptr, static_cast<UINT>(block.size()), 0};
    return static_cast<IDispatch&>(browser_).Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                                    nullptr);
  };
  auto boolean = [](VARIANT_BOOL b) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = b;
    return v;
  };
  // The event's parameters are the command and then its state, so the state comes first in the
  // block. A mere notification returns DISP_E_MEMBERNOTFOUND even when it was handled. S_OK is
  // kept for events that hand something back.
  EXPECT_EQ(fire(DISPID_COMMANDSTATECHANGE, {boolean(VARIANT_TRUE), Int(CSC_NAVIGATEFORWARD)}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(browser_.m_bForwardEnabled, VARIANT_TRUE);
  fire(DISPID_COMMANDSTATECHANGE, {boolean(VARIANT_TRUE), Int(CSC_NAVIGATEBACK)});
  fire(DISPID_COMMANDSTATECHANGE, {boolean(VARIANT_FALSE), Int(CSC_NAVIGATEFORWARD)});
  fire(DISPID_COMMANDSTATECHANGE, {boolean(VARIANT_TRUE), Int(-1)});  // other commands ignored
  EXPECT_EQ(browser_.m_bBackEnabled, VARIANT_TRUE);
  EXPECT_EQ(browser_.m_bForwardEnabled, VARIANT_FALSE);
  // Cleared first, so that the check below can only be met by this event.
  browser_.m_bTitleChanged = false;
  fire(DISPID_TITLECHANGE, {Str(L"t")});
  EXPECT_TRUE(browser_.m_bTitleChanged);
  // Document complete and download complete both end in OnDocumentComplete, which is why the list
  // at the end holds "complete" twice.
  fire(DISPID_DOCUMENTCOMPLETE, {});
  fire(DISPID_DOWNLOADCOMPLETE, {});

  // BeforeNavigate2: a non-zero answer sets Cancel.
  for (int cancel : {0, 1}) {
    cancel_navigation = cancel;
    VARIANT_BOOL cancel_out = VARIANT_FALSE;
    // Cancel is passed by reference: the host writes its answer through the pointer into
    // cancel_out.
    VARIANT cancel_ref;
    VariantInit(&cancel_ref);
    V_VT(&cancel_ref) = VT_BYREF | VT_BOOL;
    V_BOOLREF(&cancel_ref) = &cancel_out;
    // BeforeNavigate2 has seven parameters with Cancel last, so it sits at index 0. The zeros only
    // fill the other six places.
    const HRESULT hr = fire(DISPID_BEFORENAVIGATE2, {cancel_ref, Int(0), Int(0), Int(0), Int(0), Int(0), Int(0)});
    EXPECT_EQ(hr, cancel ? S_OK : DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(cancel_out, cancel ? VARIANT_TRUE : VARIANT_FALSE);
  }
  // Events without handling.
  EXPECT_EQ(fire(DISPID_NEWWINDOW3, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(fire(-5513, {}), DISP_E_MEMBERNOTFOUND);
  // Checks the order and also that nothing extra was reported: the unknown command -1 leaves no
  // entry, and both BeforeNavigate2 rounds leave one each.
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"forward on", L"back on", L"forward off", L"title", L"complete",
                                             L"complete", L"before", L"before"}));
}

TEST_F(BrowserTest, NavigationRequestsReachTheControl) {
  ASSERT_TRUE(Create());
  int before = 0;
  browser_.OnBeforeNavigate = [&](WebBrowser*) {
    ++before;
    return 0;
  };
  EXPECT_EQ(browser_.Navigate(nullptr), 0);
  // 1 only means that the request was handed to the control. The event follows while messages are
  // pumped.
  EXPECT_EQ(browser_.Navigate(L"about:blank"), 1);
  // The control asks its host before it navigates (the one event Wine fires
  // here: without an HTML engine the navigation ends without a document).
  EXPECT_TRUE(PumpUntil([&] { return before >= 1; }));
  EXPECT_EQ(browser_.GetTitle(), L"");
  // Without an HTML engine there is no document to search: empty results.
  EXPECT_EQ(browser_.CallPageFunction(L"OnGameEvent", {L"GameEvent", L"event=Chat;param=;"}), L"");
  EXPECT_EQ(browser_.CallPageFunction(nullptr, {}), L"");
}

TEST_F(BrowserTest, NewWindowOpensACentredChildPopup) {
  ASSERT_TRUE(Create());
  struct Owner {
    // x and y are the child's expected offset from the owner. A child is 800 by 600, so a 1000 by
    // 700 owner gives (1000 - 800) / 2 = 100 and (700 - 600) / 2 = 50. For 655 by 424 both
    // differences are negative, and the offset is held at 0.
    int width, height, x, y;
  } owners[] = {{1000, 700, 100, 50}, {655, 424, 0, 0}};
  for (const Owner& o : owners) {
    SetWindowPos(owner_, nullptr, 100, 80, o.width, o.height, SWP_NOZORDER);
    IDispatch* new_window = nullptr;
    VARIANT_BOOL cancel = VARIANT_FALSE;
    // NewWindow2 passes the place for the new browser object first and Cancel second, so in the
    // reversed block Cancel is entry 0.
    VARIANT block[2];
    VariantInit(&block[0]);
    V_VT(&block[0]) = VT_BYREF | VT_BOOL;
    V_BOOLREF(&block[0]) = &cancel;
    VariantInit(&block[1]);
    V_VT(&block[1]) = VT_BYREF | VT_DISPATCH;
    V_DISPATCHREF(&block[1]) = &new_window;
    DISPPARAMS params = {block, nullptr, 2, 0};
    const size_t before = browser_.children().size();
    EXPECT_EQ(static_cast<IDispatch&>(browser_).Invoke(DISPID_NEWWINDOW2, IID_NULL, 0, DISPATCH_METHOD, &params,
                                                       nullptr, nullptr, nullptr),
              S_OK);
    // New children are added at the end of the list, which is why back() is the one just opened.
    ASSERT_EQ(browser_.children().size(), before + 1);
    WebBrowser* child = browser_.children().back();
    EXPECT_EQ(child->parent_browser(), &browser_);
    ASSERT_NE(new_window, nullptr);
    // The host returns the child's object with a reference for the caller, who has to release it.
    new_window->Release();
    const RECT r = WindowRect(child->window());
    EXPECT_EQ(r.left, 100 + o.x);
    EXPECT_EQ(r.top, 80 + o.y);
    EXPECT_EQ(r.right - r.left, 800);
    EXPECT_EQ(r.bottom - r.top, 600);
    EXPECT_TRUE(IsWindowVisible(child->window()));
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(child->window(), GWL_STYLE)) & kChildPopupStyle, kChildPopupStyle);
    // The opening is not cancelled: the control is to load the new page into the object it was
    // given.
    EXPECT_EQ(cancel, VARIANT_FALSE);
  }

  // A child's page closes it: hidden at once, deleted when the parent handles the message.
  WebBrowser* child = browser_.children().front();
  // Read now, because the child object is gone by the time the handle is checked for the last
  // time.
  HWND child_window = child->window();
  VARIANT_BOOL cancel = VARIANT_FALSE;
  VARIANT block[2];
  VariantInit(&block[0]);
  V_VT(&block[0]) = VT_BYREF | VT_BOOL;
  V_BOOLREF(&block[0]) = &cancel;
  block[1] = Int(0);
  DISPPARAMS params = {block, nullptr, 2, 0};
  static_cast<IDispatch&>(*child).Invoke(DISPID_WINDOWCLOSING, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                         nullptr);
  // Cancel keeps the control from closing the window by itself, since the host does the closing.
  EXPECT_EQ(cancel, VARIANT_TRUE);
  EXPECT_FALSE(IsWindowVisible(child_window));
  // Still two children: the child was asked from within its own Invoke, and deleting it there
  // would destroy the object whose method is running. The deletion waits for a message that the
  // pump below delivers.
  EXPECT_EQ(browser_.children().size(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return browser_.children().size() == 1; }));
  EXPECT_FALSE(IsWindow(child_window));

  // The top browser's own close is not a child's: nothing changes.
  cancel = VARIANT_FALSE;
  // params still refers to block and so to cancel, which was reset just above. It staying false
  // shows that the event was left alone.
  static_cast<IDispatch&>(browser_).Invoke(DISPID_WINDOWCLOSING, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                                           nullptr, nullptr);
  EXPECT_EQ(cancel, VARIANT_FALSE);

  // Destroy takes the remaining child with it.
  HWND last = browser_.children().front()->window();
  browser_.Destroy();
  EXPECT_FALSE(IsWindow(last));
}

TEST_F(BrowserTest, CloseAndMessages) {
  ASSERT_TRUE(Create());
  int closes = 0;
  browser_.OnClose = [&](WebBrowser*) { ++closes; };
  // While OnClose is set, WM_CLOSE only calls it, and the window stays until the owner destroys
  // it.
  SendMessageW(browser_.window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(IsWindow(browser_.window()));  // the owner decides
  EXPECT_EQ(SendMessageW(browser_.window(), WM_ERASEBKGND, 0, 0), 0);

  // Arrow keys, Enter and backspace are never taken by accelerator handling.
  for (WPARAM key : {VK_BACK, VK_RETURN, VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN}) {
    for (UINT message : {WM_KEYDOWN, WM_KEYUP}) {
      MSG msg = {browser_.window(), message, key, 0, 0, {0, 0}};
      EXPECT_EQ(browser_.PreTranslateMessage(&msg), 0) << key;
    }
  }
  // A message for another window is not the browser's.
  MSG other = {owner_, WM_KEYDOWN, 'A', 0, 0, {0, 0}};
  EXPECT_EQ(browser_.PreTranslateMessage(&other), 0);

  browser_.OnClose = nullptr;
  // Without a receiver the next WM_CLOSE destroys the window itself, and window() becomes null.
  // The old handle is kept to check that.
  HWND window = browser_.window();
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(browser_.window(), nullptr);
}

// Once the player control is active, the control is made one pixel shorter
// a second later (the countdown's odd step) so that it lays the page out again.
// The flag stays set for the rest of this process.
TEST_F(BrowserTest, LayoutNudgeAfterThePlayerControlAppears) {
  ASSERT_TRUE(Create());
  HWND control_window = FindWindowExW(browser_.window(), nullptr, nullptr, nullptr);
  ASSERT_NE(control_window, nullptr);
  auto control_height = [&] { return WindowRect(control_window).bottom - WindowRect(control_window).top; };
  browser_.NudgeLayout();
  // A little over the one-second step, so that the next call is certainly due.
  Sleep(1100);
  browser_.NudgeLayout();
  EXPECT_EQ(control_height(), 200);  // nothing before the player control
  // The mark applies to the whole process, so the check above holds only if nothing earlier in the
  // same run has set it.
  MarkPlayerControlActivated();
  browser_.NudgeLayout();  // schedules the first tick a second ahead
  EXPECT_EQ(control_height(), 200);
  Sleep(1100);
  browser_.NudgeLayout();
  // The first step is odd: 200 - 1 = 199.
  EXPECT_EQ(control_height(), 199);
  browser_.NudgeLayout();  // not again before the next second
  EXPECT_EQ(control_height(), 199);
  Sleep(1100);
  browser_.NudgeLayout();
  // The next step is even and gives the full height back, so the control alternates between 199
  // and 200 rather than shrinking further.
  EXPECT_EQ(control_height(), 200);
}

// ---- page function results

TEST(PageValueFromVariant, ResultTexts) {
  struct Case {
    VARIANT value;
    std::wstring text;
  };
  // Builds a VARIANT of any type: the tag is set first, then the setter fills the matching union
  // member.
  auto of = [](VARTYPE type, auto setter) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = type;
    setter(v);
    return v;
  };
  // The cases hold only pointers to these two arrays, so the arrays have to outlive the loop. The
  // single byte 0xE9 has to come out as the wide character U+00E9.
  char ansi[] = "caf\xe9";
  wchar_t wide[] = L"wide";
  // Less obvious rules: only VARIANT_TRUE (-1) reads as "true", so a VT_BOOL of 1 gives "false".
  // VT_R8 prints 3.5 as it is, while VT_R4 prints six decimals. Empty, null pointer, object and
  // date values give empty text, but VT_NULL gives "null".
  std::vector<Case> cases = {
      {of(VT_EMPTY, [](VARIANT&) {}), L""},
      {of(VT_NULL, [](VARIANT&) {}), L"null"},
      {of(VT_R8, [](VARIANT& v) { V_R8(&v) = 3.5; }), L"3.5"},
      {of(VT_R4, [](VARIANT& v) { V_R4(&v) = 3.5f; }), L"3.500000"},
      {of(VT_BOOL, [](VARIANT& v) { V_BOOL(&v) = VARIANT_TRUE; }), L"true"},
      {of(VT_BOOL, [](VARIANT& v) { V_BOOL(&v) = 1; }), L"false"},
      {of(VT_I1, [](VARIANT& v) { V_I1(&v) = -5; }), L"-5"},
      {of(VT_I2, [](VARIANT& v) { V_I2(&v) = -300; }), L"-300"},
      {of(VT_I4, [](VARIANT& v) { V_I4(&v) = 1; }), L"1"},
      {of(VT_INT, [](VARIANT& v) { V_INT(&v) = -7; }), L"-7"},
      {of(VT_UI1, [](VARIANT& v) { V_UI1(&v) = 200; }), L"200"},
      {of(VT_UI2, [](VARIANT& v) { V_UI2(&v) = 60000; }), L"60000"},
      {of(VT_UI4, [](VARIANT& v) { V_UI4(&v) = 4000000000u; }), L"4000000000"},
      {of(VT_UINT, [](VARIANT& v) { V_UINT(&v) = 9; }), L"9"},
      {of(VT_I8, [](VARIANT& v) { V_I8(&v) = -123456789012LL; }), L"-123456789012"},
      {of(VT_UI8, [](VARIANT& v) { V_UI8(&v) = 123456789012ULL; }), L"123456789012"},
      {of(VT_LPSTR, [&](VARIANT& v) { V_BYREF(&v) = ansi; }), L"caf\u00e9"},
      {of(VT_LPWSTR, [&](VARIANT& v) { V_BYREF(&v) = wide; }), L"wide"},
      {of(VT_LPSTR, [](VARIANT& v) { V_BYREF(&v) = nullptr; }), L""},
      {of(VT_DISPATCH, [](VARIANT& v) { V_DISPATCH(&v) = nullptr; }), L""},  // an object
      {of(VT_DATE, [](VARIANT& v) { V_DATE(&v) = 1.0; }), L""},
  };
  cases.push_back({Str(L"text"), L"text"});
  cases.push_back({of(VT_BSTR, [](VARIANT& v) { V_BSTR(&v) = nullptr; }), L""});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(PageValueText(PageValueFromVariant(cases[i].value)), cases[i].text) << i;
  }
  // Only the Str(L"text") entry owns memory, and it is found by its place, second from the end. A
  // case added after it would shift that index.
  VariantClear(&cases[cases.size() - 2].value);
}

// ---- the MiniWebBrowser pop-up

class PopupTest : public BrowserTest {
 protected:
  void TearDown() override {
    // The pop-up runs on its own thread over owner_, so it has to be finished before the base
    // class destroys the owner window.
    popup_.ClosePopup();
    BrowserTest::TearDown();
  }
  int Open(const wchar_t* close_function = L"") {
    return popup_.OpenPopup(GetModuleHandleW(nullptr), owner_, L"about:blank", L"Shop", close_function, 350, 150, 300,
                            400);
  }
  HWND WaitForWindow() {
    HWND window = nullptr;
    // The window is made on the pop-up's thread, some time after OpenPopup returns. Pumping
    // meanwhile lets this thread answer messages that thread sends to the owner. If the wait runs
    // out, the result is null, which the callers check.
    PumpUntil([&] { return (window = popup_.popup_window()) != nullptr; });
    return window;
  }
  ThreadWebBrowser popup_;
};

TEST_F(PopupTest, OpensOverItsOwnerAndFollowsMinimiseAndRestore) {
  popup_.SetVisible(0);  // never opened: nothing happens
  // A pop-up that was never opened counts as exited, the same state as after it has closed.
  EXPECT_TRUE(popup_.exited());
  ASSERT_EQ(Open(), 1);
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(popup_.exited());
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != 0; }));
  const RECT r = WindowRect(window);
  // The position is relative to the owner's screen origin of 100,80, like that of the browser
  // window.
  EXPECT_EQ(r.left, 100 + 350);
  EXPECT_EQ(r.top, 80 + 150);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 400);
  wchar_t title[32] = {};
  GetWindowTextW(window, title, 32);
  EXPECT_STREQ(title, L"Shop");
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & kMiniWebBrowserStyle, kMiniWebBrowserStyle);
  EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME, 0);

  popup_.SetVisible(0);
  // SetVisible only passes a request to the pop-up's thread, so the effect has to be waited for.
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) == 0; }));
  popup_.SetVisible(1);
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != 0; }));
  popup_.SetVisible(0);
  popup_.SetVisible(1);
  popup_.SetVisible(0);  // applied in order: ends hidden
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) == 0; }));

  popup_.ClosePopup();
  // Checked without pumping: ClosePopup returns only after the pop-up's thread has ended, and its
  // window is gone with it.
  EXPECT_TRUE(popup_.exited());
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(PopupTest, SecondRequestClosesTheFirst) {
  ASSERT_EQ(Open(), 1);
  HWND first = WaitForWindow();
  ASSERT_NE(first, nullptr);
  // Null is accepted for both the title and the close function, and a null title gives an empty
  // one.
  ASSERT_EQ(popup_.OpenPopup(GetModuleHandleW(nullptr), owner_, L"about:blank", nullptr, nullptr, 0, 0, 500, 400), 1);
  EXPECT_FALSE(IsWindow(first));  // joined before the second started
  HWND second = WaitForWindow();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // Starts with a letter, so the empty text below must really have been read from the window.
  wchar_t title[32] = {L'x'};
  GetWindowTextW(second, title, 32);
  EXPECT_STREQ(title, L"");
}

// A game event that arrives while a pop-up is being closed may ask for a new
// one: here the first message that the closing pop-up's thread sends to the
// owner (its window going) asks for it, while the owner's thread waits in
// ClosePopup and answers the message.
ThreadWebBrowser* g_nested_popup = nullptr;
// True only around the ClosePopup call under test, so messages sent to the owner at other times
// start nothing.
bool g_closing = false;
bool g_nested_sent = false;
std::vector<UINT> g_sent_while_closing;

LRESULT CALLBACK AskingOwnerProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // InSendMessage is true only while a message sent from another thread is being handled. That
  // leaves out whatever the owner's own thread sends to its window.
  if (g_closing && InSendMessage()) {
    g_sent_while_closing.push_back(message);
    if (!g_nested_sent) {
      // Set before the call, because OpenPopup may let further sent messages in. They would enter
      // this procedure again and ask for another pop-up.
      g_nested_sent = true;
      // Runs on the owner's thread, nested inside the outer ClosePopup that is still waiting for
      // the old pop-up.
      g_nested_popup->OpenPopup(GetModuleHandleW(nullptr), window, L"about:blank", L"Second", L"", 10, 10, 200, 150);
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(PopupTest, APopupAskedForWhileClosingOpensOnceTheOldOneIsGone) {
  // Replaces the window procedure of this one window only. The end of the test puts DefWindowProcW
  // back.
  SetWindowLongPtrW(owner_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AskingOwnerProc));
  ASSERT_EQ(Open(), 1);
  HWND first = WaitForWindow();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(first) != 0; }));
  // Gives the pop-up time to settle, so that messages from its opening are not taken for messages
  // from its closing.
  Pump(std::chrono::milliseconds(200));
  g_nested_popup = &popup_;
  g_nested_sent = false;
  g_sent_while_closing.clear();
  // Were the wait to last until the new pop-up closes, this would close it.
  std::atomic<bool> returned{false};
  // Waits up to 200 times 100 ms, about 20 seconds. If ClosePopup has not returned by then, it
  // closes whichever pop-up is open, so the test fails instead of hanging.
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !returned; ++i) Sleep(100);
    if (HWND open = returned ? nullptr : popup_.popup_window()) PostMessageW(open, WM_CLOSE, 0, 0);
  });
  g_closing = true;
  popup_.ClosePopup();
  g_closing = false;
  // Has to come before the join: otherwise the watchdog would run its full time and close the
  // second pop-up, which the checks below need open.
  returned = true;
  watchdog.join();

  ASSERT_TRUE(g_nested_sent) << "no message reached the owner while the pop-up closed";
  EXPECT_FALSE(IsWindow(first));
  HWND second = WaitForWindow();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(popup_.exited());  // the new pop-up is open, not waited for
  wchar_t title[32] = {};
  GetWindowTextW(second, title, 32);
  EXPECT_STREQ(title, L"Second");
  SetWindowLongPtrW(owner_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
}

TEST_F(PopupTest, ClosingTheWindowEndsThePopup) {
  ASSERT_EQ(Open(L"canClose"), 1);  // a close function without a page to answer it
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  // Time for the pop-up to ask its close function. No page answers, so the result is empty text.
  Pump(std::chrono::milliseconds(300));
  EXPECT_FALSE(popup_.exited());  // an empty result does not close it
  // Posted, not sent, because the window belongs to the pop-up's thread. Here the pop-up ends by
  // itself, without a ClosePopup call, so the test waits for both the exit and the window's end.
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return popup_.exited() && !IsWindow(window); }));
}
