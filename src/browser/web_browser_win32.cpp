/*
 * Embeds the WebBrowser OLE control in a window of its own, with one object serving as the
 * control's site, frame, storage, UI host, service provider and event sink. Create builds window,
 * control and event connection in that order, and Destroy takes them down in reverse, on the same
 * thread because COM is initialised per thread. Control events and window.external calls both
 * arrive through Invoke, which tells them apart by DISPID. Pages that open windows get child
 * browsers owned by their opener. The window class count, the identity and the document source are
 * shared by all browsers of the process.
 */
#include "browser/web_browser_win32.h"

#include <exdispid.h>
#include <mshtml.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "browser/feature_control.h"
#include "browser/player_activation.h"

const wchar_t kWebBrowserWindowClass[] = L"Iron_Mere_Web_Browser";

namespace {

constexpr wchar_t kHostName[] = L"Ember_Vale_Game_Loader";
// The URL action whose policy the host always allows.
constexpr DWORD kAllowedUrlAction = 0x140C;

// Window classes belong to the whole process while browsers may live on different threads, so the
// count and the register or unregister call it leads to must happen under one lock.
std::mutex g_class_lock;
// Browsers that currently hold the class: going from 0 to 1 registers it, going from 1 to 0
// unregisters it.
int g_class_users = 0;

// The identity may be set on one thread while a browser on another copies it in InjectScripts.
std::mutex g_identity_lock;
std::wstring g_identity;

// Accepts null and leaves null behind, so teardown can run over a half-built browser and a second
// run releases nothing twice.
template <typename T>
void ReleaseAndClear(T*& pointer) {
  if (pointer != nullptr) pointer->Release();
  pointer = nullptr;
}

// Holds one COM reference and releases it.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { ReleaseAndClear(pointer_); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // Drops the reference held so far before handing out the address, because a COM out parameter is
  // overwritten without being released.
  T** out() {
    ReleaseAndClear(pointer_);
    return &pointer_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  // The pointer is borrowed: a caller that keeps it beyond the ComRef's life needs its own AddRef.
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

// A BSTR released on every way out; null when `text` could not be allocated.
class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : value_(SysAllocString(text)) {}
  // Takes the length from the string, so embedded null characters survive; the constructor above
  // stops at the first one.
  explicit Bstr(const std::wstring& text) : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// Adds one user of the class and registers it for the first. A false return leaves the count as it
// was, so the caller must not unregister. A class that already exists counts as success.
bool RegisterWindowClassOnce(HINSTANCE instance, WNDPROC procedure) {
  std::lock_guard<std::mutex> hold(g_class_lock);
  if (g_class_users == 0) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kWebBrowserIconId));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // Windows expects a system colour used as a class brush to be its index plus one, so that
    // index 0 differs from a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kWebBrowserWindowClass;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  }
  ++g_class_users;
  return true;
}

// Gives back one successful RegisterWindowClassOnce. The caller's window has to be destroyed
// first, since Windows refuses to unregister a class that still has windows.
void UnregisterWindowClassOnce(HINSTANCE instance) {
  std::lock_guard<std::mutex> hold(g_class_lock);
  if (g_class_users > 0 && --g_class_users == 0) UnregisterClassW(kWebBrowserWindowClass, instance);
}

// The Cancel output of an event: a VT_BOOL by reference at `index`.
void SetCancel(DISPPARAMS* params, UINT index) {
  // Automation passes arguments last first, so index 0 is the final parameter of the event. An
  // index beyond the block is ignored.
  if (params == nullptr || index >= params->cArgs) return;
  VARIANT& cancel = params->rgvarg[index];
  if (V_VT(&cancel) == (VT_BYREF | VT_BOOL) && V_BOOLREF(&cancel) != nullptr) *V_BOOLREF(&cancel) = VARIANT_TRUE;
}

// The integer of an event argument, also when it comes by reference.
LONG ArgumentInt(DISPPARAMS* params, UINT index) {
  // A missing argument, like one that cannot be converted, reads as 0.
  if (params == nullptr || index >= params->cArgs) return 0;
  VARIANT value;
  VariantInit(&value);
  LONG result = 0;
  // Converting into a separate variant follows references and leaves the event's own argument
  // unchanged.
  if (SUCCEEDED(VariantChangeType(&value, &params->rgvarg[index], 0, VT_I4))) result = V_I4(&value);
  VariantClear(&value);
  return result;
}

// Works as ArgumentInt does, with VARIANT_FALSE for a missing or unconvertible argument.
VARIANT_BOOL ArgumentBool(DISPPARAMS* params, UINT index) {
  if (params == nullptr || index >= params->cArgs) return VARIANT_FALSE;
  VARIANT value;
  VariantInit(&value);
  VARIANT_BOOL result = VARIANT_FALSE;
  if (SUCCEEDED(VariantChangeType(&value, &params->rgvarg[index], 0, VT_BOOL))) result = V_BOOL(&value);
  VariantClear(&value);
  return result;
}

void WriteBool(VARIANT* result, VARIANT_BOOL value) {
  // A caller that wants no return value passes null. Otherwise the variant is treated as pure
  // output: it is initialised, not cleared, so an old content would not be freed.
  if (result == nullptr) return;
  VariantInit(result);
  V_VT(result) = VT_BOOL;
  V_BOOL(result) = value;
}

// Atomic because it is shared by browsers on different threads. While it is null, CurrentDocument
// asks the control itself.
std::atomic<WebBrowser::DocumentSource> g_document_source{nullptr};

}  // namespace

// Writes the per-executable settings under the current user's key, one value named after the
// module for every feature in the table. It runs before the control is created, so that the
// settings are in place when the control reads them. A key that cannot be opened is skipped and
// the others are still written.
void WriteFeatureControlValues(HINSTANCE instance) {
  wchar_t path[2048];
  const DWORD length = GetModuleFileNameW(instance, path, 2048);
  // A path that does not fit is cut and reported with the full buffer size, so 2048 means
  // truncated and a cut name is never used.
  if (length == 0 || length >= 2048) return;
  const std::wstring name = FeatureControlValueName(std::wstring(path, length));
  if (name.empty()) return;
  for (const FeatureControlValue& feature : kFeatureControlValues) {
    const std::wstring key_path = std::wstring(kFeatureControlKey) + feature.feature;
    HKEY key = nullptr;
    // A volatile key is not written to disk and disappears when the user's hive is unloaded. The
    // option matters only when the key is created here; an existing key keeps its kind.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      continue;
    }
    const DWORD value = feature.value;
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
}

// Copies a script result into a plain value that owns its strings, so the variant can be cleared
// right afterwards. The integer kinds keep signedness and the 64-bit types apart, for the later
// conversion to text.
PageValue PageValueFromVariant(const VARIANT& value) {
  using Kind = PageValue::Kind;
  PageValue page;
  switch (V_VT(&value)) {
    case VT_EMPTY: page.kind = Kind::kEmpty; break;
    case VT_NULL: page.kind = Kind::kNull; break;
    case VT_I1: page.kind = Kind::kSigned, page.integer = V_I1(&value); break;
    case VT_I2: page.kind = Kind::kSigned, page.integer = V_I2(&value); break;
    case VT_I4: page.kind = Kind::kSigned, page.integer = V_I4(&value); break;
    case VT_INT: page.kind = Kind::kSigned, page.integer = V_INT(&value); break;
    case VT_UI1: page.kind = Kind::kUnsigned, page.unsigned_integer = V_UI1(&value); break;
    case VT_UI2: page.kind = Kind::kUnsigned, page.unsigned_integer = V_UI2(&value); break;
    case VT_UI4: page.kind = Kind::kUnsigned, page.unsigned_integer = V_UI4(&value); break;
    case VT_UINT: page.kind = Kind::kUnsigned, page.unsigned_integer = V_UINT(&value); break;
    case VT_I8: page.kind = Kind::kSigned64, page.integer = V_I8(&value); break;
    case VT_UI8: page.kind = Kind::kUnsigned64, page.unsigned_integer = V_UI8(&value); break;
    case VT_R4: page.kind = Kind::kFloat, page.real = V_R4(&value); break;
    case VT_R8: page.kind = Kind::kDouble, page.real = V_R8(&value); break;
    case VT_BOOL: page.kind = Kind::kBool, page.boolean = V_BOOL(&value); break;
    case VT_BSTR:
      page.kind = Kind::kWide;
      // A null BSTR is a valid empty string. The stored length is used so that embedded nulls are
      // kept.
      if (V_BSTR(&value) != nullptr) page.wide.assign(V_BSTR(&value), SysStringLen(V_BSTR(&value)));
      break;
    case VT_LPWSTR: {
      page.kind = Kind::kWide;
      const wchar_t* text = static_cast<const wchar_t*>(V_BYREF(&value));
      if (text != nullptr) page.wide = text;
      break;
    }
    case VT_LPSTR: {
      page.kind = Kind::kAnsi;
      const char* text = static_cast<const char*>(V_BYREF(&value));
      if (text != nullptr) page.ansi = text;
      break;
    }
    // Objects, dates, arrays and by-reference variants end here, with the type noted as other and
    // no value taken.
    default: page.kind = Kind::kOther; break;
  }
  return page;
}

WebBrowser::WebBrowser() = default;

WebBrowser::~WebBrowser() { Destroy(); }

// Affects navigations that complete after the call: InjectScripts copies the identity each time it
// runs, and pages already loaded keep what they were given.
void WebBrowser::SetQuickLoginIdentity(const std::wstring& identity) {
  std::lock_guard<std::mutex> hold(g_identity_lock);
  g_identity = identity;
}

// Builds everything from scratch and returns 1, or undoes all of it and returns 0. It destroys an
// earlier window and control first, so the same object can be created again. If COM is already
// initialised in another mode on this thread, the flag stays false and Destroy will not
// uninitialise what it did not initialise.
int WebBrowser::Create(HINSTANCE instance, HWND parent, int x, int y, int width, int height, int relative,
                       DWORD style) {
  Destroy();
  if (!m_bComInitialized) {
    // S_FALSE (already initialised on this thread) also needs its uninitialise.
    m_bComInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  }
  // Script engines and the PNG filter stay loaded for the process's pages.
  LoadLibraryW(L"jscript9.dll");
  LoadLibraryW(L"jscript.dll");
  LoadLibraryW(L"pngfilt.dll");

  instance_ = instance;
  m_hParent = parent;
  m_bRelative = relative;
  WriteFeatureControlValues(instance);

  // Starting from empty tables gives the three built-in names the first three DISPIDs. Names a
  // caller registered earlier are lost here, so further registrations belong after Create. The
  // table is filled before the control exists, so no page can look up a name too early.
  external_ids_.clear();
  external_entries_.clear();
  RegisterExternal(L"FireGameEvent", &WebBrowser::FireGameEventMethod);
  RegisterExternal(L"isGameInGameLoader", &WebBrowser::IsGameInGameLoaderMethod);
  RegisterExternal(L"isGameInBrowserGameLoader", &WebBrowser::IsGameInBrowserGameLoaderMethod);

  // The control needs the window as its parent, so it is not attempted when the window fails.
  // Destroy copes with whichever stage was reached.
  if (!CreateOwnWindow(x, y, width, height, style) || !CreateControl()) {
    Destroy();
    return 0;
  }
  return 1;
}

// Takes one share of the window class and creates the window. Relative coordinates are offsets
// from the owner's outer corner: with the owner at (100, 50), a request for (20, 30) lands at
// (120, 80) on the screen. Negative sizes become 0.
bool WebBrowser::CreateOwnWindow(int x, int y, int width, int height, DWORD style) {
  if (!m_bClassRegistered) {
    if (!RegisterWindowClassOnce(instance_, &WebBrowser::WindowProc)) return false;
    m_bClassRegistered = true;
  }
  if (m_bRelative) {
    const POINT origin = OwnerOrigin();
    x += origin.x;
    y += origin.y;
  }
  // The last argument reaches WindowProc in WM_NCCREATE, which stores it and sets m_hWnd, so
  // messages sent before this call returns already find their browser.
  m_hWnd = CreateWindowExW(0, kWebBrowserWindowClass, nullptr, style, x, y, std::max(width, 0), std::max(height, 0),
                           m_hParent, nullptr, instance_, this);
  return m_hWnd != nullptr;
}

// Embeds the control, shows it in the window, fetches its interfaces and connects the event sink.
// A failing step returns false and leaves the pointers either valid or null, which is what
// TearDownControl relies on when Create calls Destroy.
bool WebBrowser::CreateControl() {
  // This object is handed over directly as site and storage. Nothing is ever saved, so the storage
  // accepts the class and refuses the rest.
  if (FAILED(OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr, static_cast<IOleClientSite*>(this),
                       static_cast<IStorage*>(this), reinterpret_cast<void**>(&m_pOleObject))) ||
      m_pOleObject == nullptr) {
    m_pOleObject = nullptr;
    return false;
  }
  OleSetContainedObject(m_pOleObject, TRUE);
  m_pOleObject->SetHostNames(kHostName, nullptr);
  m_pOleObject->SetClientSite(static_cast<IOleClientSite*>(this));
  // Activation calls back into this object for the parent window and the client area, through
  // GetWindow and GetWindowContext, so m_hWnd must be valid by now.
  if (FAILED(m_pOleObject->DoVerb(OLEIVERB_SHOW, nullptr, static_cast<IOleClientSite*>(this), 0, m_hWnd, nullptr))) {
    return false;
  }
  if (FAILED(m_pOleObject->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&m_pWebBrowser))) ||
      m_pWebBrowser == nullptr) {
    m_pWebBrowser = nullptr;
    return false;
  }
  if (FAILED(m_pWebBrowser->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&m_pContainer))) ||
      m_pContainer == nullptr) {
    m_pContainer = nullptr;
    return false;
  }
  if (FAILED(m_pContainer->FindConnectionPoint(DIID_DWebBrowserEvents2, &m_pConnectionPoint)) ||
      m_pConnectionPoint == nullptr) {
    m_pConnectionPoint = nullptr;
    return false;
  }
  // From here on events can arrive in Invoke. The cookie is what Unadvise needs later, and
  // m_bAdvised records that it is valid.
  if (FAILED(m_pConnectionPoint->Advise(static_cast<IDispatch*>(this), &m_dwCookie))) return false;
  m_bAdvised = true;
  if (FAILED(m_pWebBrowser->put_Resizable(VARIANT_TRUE))) return false;
  // Silent mode keeps the control from showing its own dialogs, such as script error boxes.
  m_pWebBrowser->put_Silent(VARIANT_TRUE);
  const RECT rect = GetRect();
  // The WM_SIZE sent while the window was created came before the control existed, so its first
  // size has to be set here; SetRect ends by fitting the control to the client area.
  SetRect(rect.left, rect.top, rect.right, rect.bottom);
  return true;
}

// Disconnects the events before anything else, so that closing the control raises none in a
// browser that is half gone. Works from any stage CreateControl reached, and repeated calls find
// nothing left.
void WebBrowser::TearDownControl() {
  if (m_bAdvised && m_pConnectionPoint != nullptr) m_pConnectionPoint->Unadvise(m_dwCookie);
  m_bAdvised = false;
  m_dwCookie = 0;
  ReleaseAndClear(m_pConnectionPoint);
  ReleaseAndClear(m_pContainer);
  ReleaseAndClear(m_pWebBrowser);
  if (m_pOleObject != nullptr) {
    // Close makes the control leave its running state and let go of its site, which releasing our
    // reference alone would not guarantee. The window still exists at this point, as the control
    // may call back into the site.
    m_pOleObject->Close(OLECLOSE_NOSAVE);
    ReleaseAndClear(m_pOleObject);
  }
  m_bForwardEnabled = VARIANT_FALSE;
  m_bBackEnabled = VARIANT_FALSE;
}

// Empties the list before deleting, because destroying a child can deliver messages that look into
// children_. Clearing the parent link first keeps a closing child from posting to this browser.
void WebBrowser::DeleteChildren() {
  std::vector<WebBrowser*> children;
  children.swap(children_);
  for (WebBrowser* child : children) {
    child->m_pParentBrowser = nullptr;
    delete child;
  }
}

// The order matters: children and control go while the window is alive, the window before its
// class, and COM last, after the interface pointers are released. Every step checks and resets its
// own state, so a second call does nothing.
void WebBrowser::Destroy() {
  DeleteChildren();
  TearDownControl();
  if (m_hWnd != nullptr) {
    // With the link cut, the messages DestroyWindow sends go to the default procedure and no
    // longer reach this object, which may be in its destructor.
    SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
    DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
  }
  if (m_bClassRegistered) {
    UnregisterWindowClassOnce(instance_);
    m_bClassRegistered = false;
  }
  if (m_bComInitialized) {
    CoUninitialize();
    m_bComInitialized = false;
  }
}

// A result of 1 means the control accepted the request, not that the page has loaded;
// IsDocumentComplete or the completion event tells that. The empty variants stand for the optional
// flags, target frame, post data and headers.
int WebBrowser::Navigate(const wchar_t* url) {
  if (m_pWebBrowser == nullptr || url == nullptr) return 0;
  Bstr address(url);
  if (address.get() == nullptr) return 0;
  VARIANT empty;
  VariantInit(&empty);
  return SUCCEEDED(m_pWebBrowser->Navigate(address.get(), &empty, &empty, &empty, &empty)) ? 1 : 0;
}

int WebBrowser::Show(int show) {
  if (m_hWnd == nullptr) return 0;
  // ShowWindow returns the previous visibility, not success, so its result is not passed on.
  ShowWindow(m_hWnd, show ? SW_SHOW : SW_HIDE);
  return 1;
}

int WebBrowser::IsVisible() { return m_hWnd != nullptr && IsWindowVisible(m_hWnd) ? 1 : 0; }

// Screen position of the owner's outer rectangle, title bar and frame included. Without an owner,
// or when the query fails, it is (0, 0) and relative coordinates become screen coordinates.
POINT WebBrowser::OwnerOrigin() const {
  POINT origin = {0, 0};
  RECT owner;
  if (m_hParent != nullptr && GetWindowRect(m_hParent, &owner)) {
    origin.x = owner.left;
    origin.y = owner.top;
  }
  return origin;
}

// Moves the window and keeps its outer size, which is why the current rectangle is read first.
void WebBrowser::MoveTo(int x, int y) {
  if (m_hWnd == nullptr) return;
  RECT own;
  GetWindowRect(m_hWnd, &own);
  if (m_bRelative) {
    const POINT origin = OwnerOrigin();
    x += origin.x;
    y += origin.y;
  }
  MoveWindow(m_hWnd, x, y, own.right - own.left, own.bottom - own.top, TRUE);
}

// Right and bottom serve only to work out the size. In relative mode with the owner at (100, 50),
// (10, 20, 810, 620) gives an 800 by 600 window at (110, 70). An inverted rectangle gives size 0,
// not a negative one.
void WebBrowser::SetRect(int left, int top, int right, int bottom) {
  if (m_hWnd == nullptr) return;
  const int width = std::max(right - left, 0), height = std::max(bottom - top, 0);
  if (m_bRelative) {
    const POINT origin = OwnerOrigin();
    left += origin.x;
    top += origin.y;
  }
  MoveWindow(m_hWnd, left, top, width, height, TRUE);
  RECT client;
  // MoveWindow sends WM_SIZE only when the size changes, so the control is fitted explicitly as
  // well. The client area is measured because the outer size includes caption and borders.
  GetClientRect(m_hWnd, &client);
  ResizeControl(client.right, client.bottom);
}

// Gives the outer rectangle measured from the owner's corner: a window at (120, 80) with its owner
// at (100, 50) yields left 20 and top 30. A client rectangle starts at (0, 0), so the owner's
// client area adds nothing to the shift.
RECT WebBrowser::GetRect() {
  RECT rect = {0, 0, 0, 0};
  if (m_hWnd == nullptr) return rect;
  GetWindowRect(m_hWnd, &rect);
  const POINT origin = OwnerOrigin();
  RECT client = {0, 0, 0, 0};
  if (m_hParent != nullptr) GetClientRect(m_hParent, &client);
  OffsetRect(&rect, client.left - origin.x, client.top - origin.y);
  return rect;
}

SIZE WebBrowser::GetWindowSize() {
  SIZE size = {0, 0};
  RECT rect;
  if (m_hWnd != nullptr && GetWindowRect(m_hWnd, &rect)) {
    size.cx = rect.right - rect.left;
    size.cy = rect.bottom - rect.top;
  }
  return size;
}

// Sizes the control's own window and then tells the control its new width and height. It does
// nothing until both interfaces exist, so WM_SIZE may arrive during creation or after teardown.
void WebBrowser::ResizeControl(int width, int height) {
  if (m_pOleObject == nullptr || m_pWebBrowser == nullptr) return;
  ComRef<IOleInPlaceObject> in_place;
  if (SUCCEEDED(m_pOleObject->QueryInterface(IID_IOleInPlaceObject, in_place.out_void())) && in_place) {
    HWND control_window = nullptr;
    if (SUCCEEDED(in_place->GetWindow(&control_window)) && control_window != nullptr) {
      MoveWindow(control_window, 0, 0, width, height, FALSE);
    }
  }
  m_pWebBrowser->put_Width(width);
  m_pWebBrowser->put_Height(height);
}

// Returns 1 when the message was used up here and 0 when it should be dispatched normally. The
// listed editing and arrow keys return before children or dialog handling see them, since
// IsDialogMessageW would take them for moving the focus.
int WebBrowser::PreTranslateMessage(MSG* message) {
  if (message == nullptr) return 0;
  if (message->message == WM_KEYDOWN || message->message == WM_KEYUP) {
    switch (message->wParam) {
      case VK_BACK:
      case VK_RETURN:
      case VK_LEFT:
      case VK_UP:
      case VK_RIGHT:
      case VK_DOWN: return 0;  // the page gets them through normal dispatch
      default: break;
    }
  }
  // Child pop-ups are asked before this browser, and the first one that takes the message ends the
  // search.
  for (WebBrowser* child : children_) {
    if (child->PreTranslateMessage(message)) return 1;
  }
  if (m_pWebBrowser == nullptr || m_hWnd == nullptr) return 0;
  if (!IsDialogMessageW(m_hWnd, message)) return 0;
  ComRef<IOleInPlaceActiveObject> active;
  if (FAILED(m_pWebBrowser->QueryInterface(IID_IOleInPlaceActiveObject, active.out_void())) || !active) return 0;
  const HRESULT translated = active->TranslateAccelerator(message);
  // IsDialogMessageW has already processed the message by now, so S_FALSE, meaning no accelerator
  // matched, also counts as handled.
  return translated == S_OK || translated == S_FALSE ? 1 : 0;
}

// Reads the title from the document afresh each time. The reference points at a member that the
// next call or title event overwrites, so copy it to keep it. It is empty when there is no HTML
// document.
const std::wstring& WebBrowser::GetTitle() {
  m_strTitle.clear();
  ComRef<IHTMLDocument2> document;
  if (!TopDocument(document.out())) return m_strTitle;
  BSTR title = nullptr;
  if (SUCCEEDED(document->get_title(&title)) && title != nullptr) m_strTitle.assign(title, SysStringLen(title));
  SysFreeString(title);
  return m_strTitle;
}

int WebBrowser::IsDocumentComplete() {
  if (m_pWebBrowser == nullptr) return 0;
  READYSTATE state = READYSTATE_UNINITIALIZED;
  if (FAILED(m_pWebBrowser->get_ReadyState(&state))) return 0;
  return state == READYSTATE_COMPLETE ? 1 : 0;
}

// Feeds the player state and the clock to nudge_, and resizes the control when it asks for that.
// With a client height of 600 and a reduction of 1 the control becomes 599 high; a reduction of 0
// restores the full height.
void WebBrowser::NudgeLayout() {
  const LayoutNudge::Step step = nudge_.Tick(PlayerControlActivated(), GetTickCount());
  if (!step.resize || m_hWnd == nullptr) return;
  RECT client;
  GetClientRect(m_hWnd, &client);
  ResizeControl(client.right, client.bottom - step.height_reduction);
}

// Makes a native handler callable from page script. The DISPID is the first external one plus the
// entry's index, so after the three built-in names the next gets the first plus 3, and Invoke
// subtracts to get index 3 back. Entries must therefore not be removed or reordered while a page
// may hold ids. An empty or already used name returns 0 and changes nothing.
int WebBrowser::RegisterExternal(const wchar_t* name, ExternalHandler handler, ptrdiff_t object_offset) {
  if (handler == nullptr || name == nullptr || *name == 0) return 0;
  if (external_ids_.count(name) != 0) return 0;
  const DISPID id = kFirstExternalDispid + static_cast<DISPID>(external_entries_.size());
  external_ids_.emplace(name, id);
  external_entries_.push_back({handler, object_offset});
  return 1;
}

// ---- page functions and script injection

void WebBrowser::SetDocumentSource(DocumentSource source) { g_document_source = source; }

// Hands the caller a reference to release, or null with false. An installed document source
// replaces the control's own document.
bool WebBrowser::CurrentDocument(IDispatch** document) {
  *document = nullptr;
  if (m_pWebBrowser == nullptr) return false;
  // One read into a local, so the null test and the call use the same pointer even if another
  // thread changes the source in between.
  const DocumentSource source = g_document_source;
  const HRESULT got = source != nullptr ? source(this, document) : m_pWebBrowser->get_Document(document);
  return SUCCEEDED(got) && *document != nullptr;
}

// The top-level document as HTML document.
bool WebBrowser::TopDocument(IHTMLDocument2** document) {
  *document = nullptr;
  ComRef<IDispatch> dispatch;
  if (!CurrentDocument(dispatch.out())) return false;
  // The dispatch reference ends with this function, while the one returned belongs to the caller.
  return SUCCEEDED(dispatch->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(document))) &&
         *document != nullptr;
}

// Runs a script function in the page or, failing that, in one of its frames, and returns the
// result as text. The result is cleared first, so it is empty when nothing could be called. The
// reference is good until the next call.
const std::wstring& WebBrowser::CallPageFunction(const wchar_t* name, const std::vector<std::wstring>& arguments) {
  page_function_result_.clear();
  if (name == nullptr) return page_function_result_;
  ComRef<IDispatch> document;
  if (CurrentDocument(document.out())) SearchDocument(document.get(), name, arguments);
  return page_function_result_;
}

// Tries this document's script and then recurses into its frames, stopping at the first call that
// succeeds. A function that is found but fails when invoked does not end the search: the frames
// are still tried.
bool WebBrowser::SearchDocument(IDispatch* document_dispatch, const wchar_t* name,
                                const std::vector<std::wstring>& arguments) {
  ComRef<IHTMLDocument> document;
  if (FAILED(document_dispatch->QueryInterface(IID_IHTMLDocument, document.out_void())) || !document) return false;
  ComRef<IDispatch> script;
  if (SUCCEEDED(document->get_Script(script.out())) && script) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    if (SUCCEEDED(script->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
      // The argument block holds the last argument first.
      std::vector<VARIANT> block(arguments.size());
      for (size_t i = 0; i < arguments.size(); ++i) {
        // With arguments a, b, c the block has three slots: a goes to slot 2, b to slot 1 and c to
        // slot 0.
        VARIANT& slot = block[arguments.size() - 1 - i];
        VariantInit(&slot);
        V_VT(&slot) = VT_BSTR;
        V_BSTR(&slot) = SysAllocStringLen(arguments[i].data(), static_cast<UINT>(arguments[i].size()));
      }
      DISPPARAMS params = {block.empty() ? nullptr : block.data(), nullptr, static_cast<UINT>(block.size()), 0};
      VARIANT result;
      VariantInit(&result);
      const HRESULT invoked =
          script->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
      // The block owns the strings allocated above and frees them whether or not the call
      // succeeded.
      for (VARIANT& slot : block) VariantClear(&slot);
      if (SUCCEEDED(invoked)) {
        // The text is built before the variant is cleared, because clearing frees the string or
        // object it holds.
        page_function_result_ = PageValueText(PageValueFromVariant(result));
        VariantClear(&result);
        return true;
      }
      VariantClear(&result);
    }
  }
  // Not in this document: its frames, depth first.
  ComRef<IOleContainer> container;
  if (FAILED(document_dispatch->QueryInterface(IID_IOleContainer, container.out_void())) || !container) return false;
  ComRef<IEnumUnknown> embedded;
  if (FAILED(container->EnumObjects(OLECONTF_EMBEDDINGS, embedded.out())) || !embedded) return false;
  IUnknown* object = nullptr;
  ULONG fetched = 0;
  while (embedded->Next(1, &object, &fetched) == S_OK && object != nullptr) {
    ComRef<IWebBrowser2> frame;
    const bool is_frame = SUCCEEDED(object->QueryInterface(IID_IWebBrowser2, frame.out_void())) && frame;
    // Next returned a reference of its own; the frame pointer holds a separate one, so this can go
    // at once, for frames and other objects alike.
    object->Release();
    object = nullptr;
    // Embedded objects that are not browsers, such as plug-in controls, have no document to
    // search.
    if (!is_frame) continue;
    ComRef<IDispatch> frame_document;
    if (SUCCEEDED(frame->get_Document(frame_document.out())) && frame_document &&
        SearchDocument(frame_document.get(), name, arguments)) {
      return true;
    }
  }
  return false;
}

// Runs the four host scripts in the top window of the current document. True means the window was
// reached; the outcome of the single scripts is not checked, so one failing does not hold back the
// next.
bool WebBrowser::InjectScripts() {
  ComRef<IHTMLDocument2> document;
  if (!TopDocument(document.out())) return false;
  ComRef<IHTMLWindow2> window;
  if (FAILED(document->get_parentWindow(window.out())) || !window) return false;
  std::wstring identity;
  {
    // The lock covers only the copy. Script execution can call back into the host, and holding the
    // lock there could block a thread that sets the identity.
    std::lock_guard<std::mutex> hold(g_identity_lock);
    identity = g_identity;
  }
  const std::wstring scripts[] = {kSwallowScriptErrorsScript, kInBrowserGameLoaderScript, kInGameLoaderScript,
                                  QuickLoginParamScript(identity)};
  Bstr language(L"JScript");
  for (const std::wstring& script : scripts) {
    Bstr code(script);
    VARIANT result;
    VariantInit(&result);
    window->execScript(code.get(), language.get(), &result);
    VariantClear(&result);
  }
  return true;
}

// Turns scrolling and the border off in the page itself, by attribute and by style. It works on
// the loaded body, so HandleEvent repeats it after every completed download or document.
void WebBrowser::ApplyNoScrollSettings() {
  ComRef<IHTMLDocument2> document;
  if (!TopDocument(document.out())) return;
  ComRef<IHTMLElement> body;
  if (FAILED(document->get_body(body.out())) || !body) return;
  Bstr scroll(L"scroll"), no(L"no");
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_BSTR;
  // The variant only borrows the string owned by `no`. It must not be cleared here, or the string
  // would be freed twice.
  V_BSTR(&value) = no.get();
  body->setAttribute(scroll.get(), value, 0);
  ComRef<IHTMLStyle> style;
  if (FAILED(body->get_style(style.out())) || !style) return;
  Bstr hidden(L"hidden"), none(L"none");
  style->put_overflow(hidden.get());
  style->put_border(none.get());
}

// ---- events of the control

void WebBrowser::ReadTitleAfterEvent() {
  // The callback runs before the stored title is refreshed; if it wants the new title it has to
  // call GetTitle, which reads the document.
  if (OnTitleChange) OnTitleChange(this);
  GetTitle();
  m_bTitleChanged = true;
}

// Creates a browser for a page that opens a window. The child hangs on the same owner window as
// this browser, but this browser owns the object and deletes it in DeleteChildren or on
// kDeleteChildBrowserMessage. Returns null when creation fails.
WebBrowser* WebBrowser::OpenChildPopup() {
  RECT client = {0, 0, 0, 0};
  if (m_hParent != nullptr) GetClientRect(m_hParent, &client);
  const PopupOrigin origin = CentredOrigin(client.right - client.left, client.bottom - client.top, 800, 600);
  WebBrowser* child = new WebBrowser();
  // Set before Create, because the control can ask GetHostInfo for the scroll bar flags while it
  // is being created.
  child->m_bScrollBars = 1;
  if (!child->Create(instance_, m_hParent, origin.x, origin.y, 800, 600, 1, kChildPopupStyle)) {
    delete child;
    return nullptr;
  }
  child->m_pParentBrowser = this;
  children_.push_back(child);
  child->Show(1);
  return child;
}

// Updates state and calls the host's callbacks for events of the control. Callbacks are optional
// and run inside the event. Events with nothing more to report fall through to
// DISP_E_MEMBERNOTFOUND, even when they were acted on.
HRESULT WebBrowser::HandleEvent(DISPID id, DISPPARAMS* params) {
  switch (id) {
    case DISPID_NAVIGATECOMPLETE:
    case DISPID_STATUSTEXTCHANGE:
    case DISPID_TITLECHANGE: ReadTitleAfterEvent(); break;
    case DISPID_DOWNLOADCOMPLETE:
    case DISPID_DOCUMENTCOMPLETE:
      if (!m_bScrollBars) ApplyNoScrollSettings();
      if (OnDocumentComplete) OnDocumentComplete(this);
      break;
    case DISPID_COMMANDSTATECHANGE: {
      // The event is declared as command, then enabled; in the reversed block the command is at
      // index 1 and the flag at index 0.
      const LONG command = ArgumentInt(params, 1);
      const VARIANT_BOOL enabled = ArgumentBool(params, 0);
      if (command == CSC_NAVIGATEFORWARD) {
        m_bForwardEnabled = enabled;
        if (OnForwardEnabled) OnForwardEnabled(this, enabled);
      } else if (command == CSC_NAVIGATEBACK) {
        m_bBackEnabled = enabled;
        if (OnBackEnabled) OnBackEnabled(this, enabled);
      }
      break;
    }
    case DISPID_BEFORENAVIGATE2:
      if (OnBeforeNavigate && OnBeforeNavigate(this) != 0) {
        // Cancel is the last parameter of this event and so sits at index 0.
        SetCancel(params, 0);
        return S_OK;
      }
      break;
    case DISPID_NEWWINDOW2: {
      // The host may name the browser that takes the new page; otherwise a child pop-up is made.
      // The control loads the page into whatever dispatch is stored in the event's first
      // parameter, index 1 of the two.
      WebBrowser* target = OnNewWindow ? OnNewWindow(this) : nullptr;
      if (target == nullptr) target = OpenChildPopup();
      if (target != nullptr && target->m_pWebBrowser != nullptr && params != nullptr && params->cArgs >= 2 &&
          V_VT(&params->rgvarg[1]) == (VT_BYREF | VT_DISPATCH) && V_DISPATCHREF(&params->rgvarg[1]) != nullptr) {
        IDispatch* dispatch = nullptr;
        // The reference obtained here passes to the control through the out parameter, so it is
        // not released on this side.
        if (SUCCEEDED(target->m_pWebBrowser->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
          *V_DISPATCHREF(&params->rgvarg[1]) = dispatch;
        }
      }
      return S_OK;
    }
    case DISPID_NAVIGATECOMPLETE2:
      ReadTitleAfterEvent();
      // The new document exists at this point, though it may still be loading, so the scripts are
      // run again for each navigation.
      if (InjectScripts()) return S_OK;
      break;
    case DISPID_ONQUIT:
      if (m_bAdvised && m_pConnectionPoint != nullptr) m_pConnectionPoint->Unadvise(m_dwCookie);
      // Keeps TearDownControl from disconnecting a second time with a cookie that is no longer
      // valid.
      m_bAdvised = false;
      break;
    case DISPID_WINDOWCLOSING:
      if (m_pParentBrowser != nullptr) {
        Show(0);
        // This runs inside a call from the control that is to be deleted, so the child is only
        // hidden now and the parent deletes it from its message queue later. The window handle
        // identifies it, so a child that is gone by then is simply not found.
        PostMessageW(m_pParentBrowser->m_hWnd, kDeleteChildBrowserMessage, reinterpret_cast<WPARAM>(m_hWnd), 0);
        SetCancel(params, 0);
      }
      break;
    default: break;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---- window.external

HRESULT WebBrowser::FireGameEventMethod(void* object, DISPPARAMS* arguments, VARIANT* result) {
  // Invoke passes the object with the registered offset added; the built-in names are registered
  // without one, so it is the browser itself.
  WebBrowser* browser = static_cast<WebBrowser*>(object);
  std::vector<ScriptArgument> block;
  if (arguments != nullptr) {
    // Arguments keep Automation's order, last first. Those that are not strings still take a place
    // in the block, so positions stay right for FireGameEventArguments.
    for (UINT i = 0; i < arguments->cArgs; ++i) {
      ScriptArgument argument;
      const VARIANT& value = arguments->rgvarg[i];
      argument.is_string = V_VT(&value) == VT_BSTR;
      if (argument.is_string && V_BSTR(&value) != nullptr) {
        argument.text.assign(V_BSTR(&value), SysStringLen(V_BSTR(&value)));
      }
      block.push_back(std::move(argument));
    }
  }
  const std::optional<FiredEvent> fired = FireGameEventArguments(block);
  if (fired && browser->OnFireGameEvent) {
    // The callback gets pointers into `fired`, valid only until it returns, and null when the
    // event has no parameter.
    browser->OnFireGameEvent(browser->m_pUserData, fired->name.c_str(),
                             fired->parameter ? fired->parameter->c_str() : nullptr);
  }
  WriteBool(result, VARIANT_FALSE);
  return S_OK;
}

HRESULT WebBrowser::IsGameInGameLoaderMethod(void*, DISPPARAMS*, VARIANT* result) {
  WriteBool(result, VARIANT_FALSE);
  return S_OK;
}

HRESULT WebBrowser::IsGameInBrowserGameLoaderMethod(void*, DISPPARAMS*, VARIANT* result) {
  WriteBool(result, 1);  // 1 rather than VARIANT_TRUE, as pages have always seen it
  return S_OK;
}

// ---- the own window

LRESULT CALLBACK WebBrowser::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The link between window and object is made here, as the creation parameter is not available in
  // later messages. Any message that comes before it finds no browser and gets default handling.
  if (message == WM_NCCREATE) {
    const CREATESTRUCTW* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    WebBrowser* browser = static_cast<WebBrowser*>(create->lpCreateParams);
    if (browser != nullptr) browser->m_hWnd = window;
  }
  WebBrowser* browser = reinterpret_cast<WebBrowser*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (browser == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_SIZE: browser->ResizeControl(LOWORD(lparam), HIWORD(lparam)); break;
    case WM_PAINT:
      // Once the player control is active, the browser does not draw over it; the default
      // procedure below then validates the window.
      if (!(PlayerControlActivated() && window == browser->m_hWnd)) browser->Paint();
      break;
    case WM_CLOSE:
      // With a callback the host decides what closing means and the window stays open. Without one
      // the default procedure destroys it.
      if (browser->OnClose) {
        browser->OnClose(browser);
        return 0;
      }
      break;
    // Leaves the old pixels in place until the content is drawn, which avoids flicker.
    case WM_ERASEBKGND: return 0;
    case kDeleteChildBrowserMessage: {
      WebBrowser* child = nullptr;
      auto found = std::find_if(browser->children_.begin(), browser->children_.end(),
                                [wparam](WebBrowser* c) { return reinterpret_cast<WPARAM>(c->m_hWnd) == wparam; });
      if (found != browser->children_.end()) {
        child = *found;
        // Taken off the list before deletion, because destroying the child can deliver further
        // messages that search the list.
        browser->children_.erase(found);
        child->m_pParentBrowser = nullptr;
        delete child;
      }
      break;
    }
    case WM_NCDESTROY: {
      // The window is gone (destroyed with its owner, for example).
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      // The methods test m_hWnd before using it, so they now do nothing, and Destroy will not try
      // to destroy the window again.
      if (browser->m_hWnd == window) browser->m_hWnd = nullptr;
      break;
    }
    default: break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Draws the control's content into the client area through its view interface. BeginPaint and
// EndPaint run even without a control, since otherwise the region stays invalid and WM_PAINT keeps
// coming.
void WebBrowser::Paint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(m_hWnd, &paint);
  if (dc != nullptr && m_pOleObject != nullptr) {
    ComRef<IViewObject> view;
    if (SUCCEEDED(m_pOleObject->QueryInterface(IID_IViewObject, view.out_void())) && view) {
      RECT client;
      GetClientRect(m_hWnd, &client);
      RECTL bounds = {client.left, client.top, client.right, client.bottom};
      view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
    }
  }
  EndPaint(m_hWnd, &paint);
}

// ---- IUnknown

STDMETHODIMP WebBrowser::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The event interface of the control is served by the primary dispatch too.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2) {
    *object = static_cast<IDispatch*>(this);
  } else if (riid == IID_IOleClientSite) {
    *object = static_cast<IOleClientSite*>(this);
  } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
    *object = static_cast<IOleInPlaceSite*>(this);
  } else if (riid == IID_IOleInPlaceFrame) {
    *object = static_cast<IOleInPlaceFrame*>(this);
  } else if (riid == IID_IDocHostUIHandler) {
    *object = static_cast<IDocHostUIHandler*>(this);
  } else if (riid == IID_IServiceProvider) {
    *object = static_cast<IServiceProvider*>(this);
  } else {
    // IStorage and the security manager are not offered here: the first is passed directly to
    // OleCreate, the second is given out by QueryService.
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) WebBrowser::AddRef() { return ++references_; }

// The count does not govern lifetime: reaching zero deletes nothing. The object lives until its
// owner deletes it, so Destroy has to make the control let go first.
STDMETHODIMP_(ULONG) WebBrowser::Release() {
  if (references_ > 0) --references_;
  return references_;
}

// ---- IDispatch

STDMETHODIMP WebBrowser::GetTypeInfoCount(UINT* count) {
  if (count != nullptr) *count = 0;
  return S_OK;
}

STDMETHODIMP WebBrowser::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}

// Resolves one name per call, which is how script looks up a member of window.external. Lookups
// with argument names fail, with every id set to unknown.
STDMETHODIMP WebBrowser::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (ids == nullptr) return E_POINTER;
  if (count == 1 && names != nullptr && names[0] != nullptr) {
    const auto found = external_ids_.find(names[0]);
    if (found != external_ids_.end()) {
      ids[0] = found->second;
      return S_OK;
    }
  }
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// Serves two callers through one dispatch. Ids from kFirstExternalDispid upward are
// window.external calls and index the handler table; lower ones, negative ones included, are
// control events.
STDMETHODIMP WebBrowser::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) {
  if (id >= kFirstExternalDispid) {
    const size_t index = static_cast<size_t>(id - kFirstExternalDispid);
    if (index >= external_entries_.size()) return DISP_E_MEMBERNOTFOUND;
    const ExternalEntry& entry = external_entries_[index];
    // The offset is in bytes, hence the char pointer. It lets a handler receive a part of this
    // object instead of its start.
    return entry.handler(reinterpret_cast<char*>(this) + entry.offset, params, result);
  }
  return HandleEvent(id, params);
}

// ---- IStorage: only the class is taken

STDMETHODIMP WebBrowser::CreateStream(const OLECHAR*, DWORD, DWORD, DWORD, IStream**) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::OpenStream(const OLECHAR*, void*, DWORD, DWORD, IStream**) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD, IStorage**) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::OpenStorage(const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage**) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::CopyTo(DWORD, const IID*, SNB, IStorage*) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::Commit(DWORD) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::Revert() { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::EnumElements(DWORD, void*, DWORD, IEnumSTATSTG**) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::DestroyElement(const OLECHAR*) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::RenameElement(const OLECHAR*, const OLECHAR*) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) {
  return E_NOTIMPL;
}
// OleCreate records the control's class in the storage; accepting it without keeping it is enough
// for creation to go on.
STDMETHODIMP WebBrowser::SetClass(REFCLSID) { return S_OK; }
STDMETHODIMP WebBrowser::SetStateBits(DWORD, DWORD) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::Stat(STATSTG*, DWORD) { return E_NOTIMPL; }

// ---- IOleClientSite

STDMETHODIMP WebBrowser::SaveObject() { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::GetMoniker(DWORD, DWORD, IMoniker**) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::GetContainer(IOleContainer** container) {
  if (container != nullptr) *container = nullptr;
  return E_NOINTERFACE;
}
STDMETHODIMP WebBrowser::ShowObject() { return S_OK; }
STDMETHODIMP WebBrowser::OnShowWindow(BOOL) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::RequestNewObjectLayout() { return E_NOTIMPL; }

// ---- IOleWindow, IOleInPlaceSite

STDMETHODIMP WebBrowser::GetWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = m_hWnd;
  return S_OK;
}
STDMETHODIMP WebBrowser::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }
// Anything but S_OK here would refuse in-place activation, and the control would not appear in the
// window.
STDMETHODIMP WebBrowser::CanInPlaceActivate() { return S_OK; }
STDMETHODIMP WebBrowser::OnInPlaceActivate() { return S_OK; }
STDMETHODIMP WebBrowser::OnUIActivate() { return S_OK; }

// Describes the surroundings for in-place activation: this object is the frame, there is no
// separate document window, and the control may use and draw in the whole client area. Each output
// is optional.
STDMETHODIMP WebBrowser::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                          LPRECT clip, LPOLEINPLACEFRAMEINFO info) {
  if (frame != nullptr) {
    *frame = static_cast<IOleInPlaceFrame*>(this);
    // The caller releases the frame it receives, so the reference is counted here.
    AddRef();
  }
  if (document != nullptr) *document = nullptr;
  RECT client = {0, 0, 0, 0};
  if (m_hWnd != nullptr) GetClientRect(m_hWnd, &client);
  if (position != nullptr) *position = client;
  if (clip != nullptr) *clip = client;
  if (info != nullptr) {
    info->fMDIApp = FALSE;
    info->hwndFrame = m_hWnd;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
  }
  return S_OK;
}

STDMETHODIMP WebBrowser::Scroll(SIZE) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::OnUIDeactivate(BOOL) { return S_OK; }
STDMETHODIMP WebBrowser::OnInPlaceDeactivate() { return S_OK; }
STDMETHODIMP WebBrowser::DiscardUndoState() { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::DeactivateAndUndo() { return E_NOTIMPL; }
// A size change wished by the control is acknowledged but not carried out; its size follows the
// window through ResizeControl.
STDMETHODIMP WebBrowser::OnPosRectChange(LPCRECT) { return S_OK; }

// ---- IOleInPlaceFrame

STDMETHODIMP WebBrowser::GetBorder(LPRECT) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::RequestBorderSpace(LPCBORDERWIDTHS) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::SetBorderSpace(LPCBORDERWIDTHS) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) { return S_OK; }
STDMETHODIMP WebBrowser::InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::SetMenu(HMENU, HOLEMENU, HWND) { return S_OK; }
STDMETHODIMP WebBrowser::RemoveMenus(HMENU) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::SetStatusText(LPCOLESTR) { return S_OK; }
STDMETHODIMP WebBrowser::EnableModeless(BOOL) { return S_OK; }
STDMETHODIMP WebBrowser::TranslateAccelerator(LPMSG, WORD) { return E_NOTIMPL; }

// ---- IDocHostUIHandler

STDMETHODIMP WebBrowser::ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) { return E_NOTIMPL; }

// Adds flags to those already in the structure. The control asks when it sets up a document, so
// the border and scroll bar members must be set before Create to count from the start.
STDMETHODIMP WebBrowser::GetHostInfo(DOCHOSTUIINFO* info) {
  if (info == nullptr) return E_NOTIMPL;
  if (!m_bBorder) info->dwFlags |= DOCHOSTUIFLAG_NO3DBORDER;
  if (!m_bScrollBars) info->dwFlags |= DOCHOSTUIFLAG_SCROLL_NO;
  return S_OK;
}

STDMETHODIMP WebBrowser::ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                IOleInPlaceUIWindow*) {
  return E_NOTIMPL;
}
STDMETHODIMP WebBrowser::HideUI() { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::UpdateUI() { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::OnDocWindowActivate(BOOL) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::OnFrameWindowActivate(BOOL) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::TranslateAccelerator(LPMSG, const GUID*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::GetOptionKeyPath(LPOLESTR*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::GetDropTarget(IDropTarget*, IDropTarget**) { return E_NOTIMPL; }

// What pages see as window.external is this object: a call there goes through GetIDsOfNames and
// then Invoke. The added reference belongs to the caller.
STDMETHODIMP WebBrowser::GetExternal(IDispatch** external) {
  if (external == nullptr) return E_POINTER;
  *external = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP WebBrowser::TranslateUrl(DWORD, LPWSTR, LPWSTR*) { return E_NOTIMPL; }
STDMETHODIMP WebBrowser::FilterDataObject(IDataObject*, IDataObject**) { return E_NOTIMPL; }

// ---- IServiceProvider

STDMETHODIMP WebBrowser::QueryService(REFGUID service, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The control asks its host for a security manager by this pair of ids; requests for other
  // services are declined, which leaves the control to its defaults.
  if (service == IID_IInternetSecurityManager && riid == IID_IInternetSecurityManager) {
    *object = static_cast<IInternetSecurityManager*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// ---- IInternetSecurityManager: one URL action allowed, the rest left to the default

STDMETHODIMP WebBrowser::SetSecuritySite(IInternetSecurityMgrSite*) { return INET_E_DEFAULT_ACTION; }
STDMETHODIMP WebBrowser::GetSecuritySite(IInternetSecurityMgrSite**) { return INET_E_DEFAULT_ACTION; }
STDMETHODIMP WebBrowser::MapUrlToZone(LPCWSTR, DWORD*, DWORD) { return INET_E_DEFAULT_ACTION; }
STDMETHODIMP WebBrowser::GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) { return INET_E_DEFAULT_ACTION; }

STDMETHODIMP WebBrowser::ProcessUrlAction(LPCWSTR, DWORD action, BYTE* policy, DWORD policy_size, BYTE*, DWORD, DWORD,
                                          DWORD) {
  // This return code hands the decision to the system's own security manager, as the other methods
  // of this interface do.
  if (action != kAllowedUrlAction) return INET_E_DEFAULT_ACTION;
  if (policy != nullptr && policy_size >= sizeof(DWORD)) {
    const DWORD allow = URLPOLICY_ALLOW;
    // Copied bytewise because the buffer is a plain byte pointer with no promise of DWORD
    // alignment.
    memcpy(policy, &allow, sizeof allow);
  }
  return S_OK;
}

STDMETHODIMP WebBrowser::QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) {
  return INET_E_DEFAULT_ACTION;
}
STDMETHODIMP WebBrowser::SetZoneMapping(DWORD, LPCWSTR, DWORD) { return INET_E_DEFAULT_ACTION; }
STDMETHODIMP WebBrowser::GetZoneMappings(DWORD, IEnumString**, DWORD) { return INET_E_DEFAULT_ACTION; }
