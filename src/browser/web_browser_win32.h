// WebBrowser: the in-place host of the system's browser control. One object
// per browser window: it owns a window of its own (class
// "Iron_Mere_Web_Browser"), the control inside it, the control's event
// connection, the host-side OLE interfaces, the methods pages call through
// window.external, and the callbacks through which its owner learns what the
// page does. Child pop-ups for pages that open new windows are its own.
//
// Its reference count is a plain counter: the owner's lifetime governs the
// object. Everything runs on the thread that created it; that thread pumps
// messages through PreTranslateMessage.
#pragma once

#include <windows.h>

#include <exdisp.h>
#include <mshtmhst.h>
#include <servprov.h>
#include <urlmon.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "browser/script_bridge.h"

struct IHTMLDocument2;

extern const wchar_t kWebBrowserWindowClass[];  // "Iron_Mere_Web_Browser"
constexpr int kWebBrowserIconId = 107;
// Posted to a parent browser's window by a child pop-up whose page closed it
// (WPARAM: the child's window).
constexpr UINT kDeleteChildBrowserMessage = WM_USER + 1;
// External methods get DISPIDs from here on, in registration order.
constexpr DISPID kFirstExternalDispid = 1000;
// Style of the child pop-ups that pages open.
constexpr DWORD kChildPopupStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX;

// Writes the feature-control values for the executable of `instance` under
// HKEY_CURRENT_USER (volatile keys); failures are skipped.
void WriteFeatureControlValues(HINSTANCE instance);

// The text of a page function's result.
PageValue PageValueFromVariant(const VARIANT& value);

class WebBrowser : public IDispatch,
                   public IStorage,
                   public IOleClientSite,
                   public IOleInPlaceSite,
                   public IOleInPlaceFrame,
                   public IDocHostUIHandler,
                   public IServiceProvider,
                   public IInternetSecurityManager {
 public:
  // An external method: the object (the browser adjusted by the entry's
  // offset), the call's argument block and the result location (may be null).
  using ExternalHandler = HRESULT (*)(void* object, DISPPARAMS* arguments, VARIANT* result);

  WebBrowser();
  virtual ~WebBrowser();
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  // The identity every page gets back from getQuickLoginGameParam.
  static void SetQuickLoginIdentity(const std::wstring& identity);

  // Where the page-facing calls (page functions, injected scripts, the
  // no-scroll settings, the title) read a browser's current document: the
  // control's, unless a source is set. Process-wide, for every thread; the
  // tests give pages of their own this way, since Wine's control has none.
  // The source hands out a new reference (or null); null restores the control.
  using DocumentSource = HRESULT (*)(WebBrowser* browser, IDispatch** document);
  static void SetDocumentSource(DocumentSource source);

  // 1 when the window and the control exist; else 0 with everything torn down.
  int Create(HINSTANCE instance, HWND parent, int x, int y, int width, int height, int relative, DWORD style);
  void Destroy();
  int Navigate(const wchar_t* url);
  int Show(int show);
  int IsVisible();
  void MoveTo(int x, int y);
  void SetRect(int left, int top, int right, int bottom);
  RECT GetRect();
  SIZE GetWindowSize();
  int PreTranslateMessage(MSG* message);
  const std::wstring& GetTitle();
  int IsDocumentComplete();
  void NudgeLayout();
  // The result text of a page function (empty when none ran); valid until the
  // next call.
  const std::wstring& CallPageFunction(const wchar_t* name, const std::vector<std::wstring>& arguments);
  int RegisterExternal(const wchar_t* name, ExternalHandler handler, ptrdiff_t object_offset = 0);

  HWND window() const { return m_hWnd; }
  IWebBrowser2* control() const { return m_pWebBrowser; }
  const std::vector<WebBrowser*>& children() const { return children_; }
  WebBrowser* parent_browser() const { return m_pParentBrowser; }

  // Owner's state and callbacks (each may be empty).
  void* m_pUserData = nullptr;
  std::function<void(WebBrowser*, VARIANT_BOOL)> OnForwardEnabled;
  std::function<void(WebBrowser*, VARIANT_BOOL)> OnBackEnabled;
  std::function<void(WebBrowser*)> OnTitleChange;
  std::function<int(WebBrowser*)> OnBeforeNavigate;
  std::function<WebBrowser*(WebBrowser*)> OnNewWindow;
  std::function<void(WebBrowser*)> OnDocumentComplete;
  std::function<void(WebBrowser*)> OnClose;
  std::function<void(void* user_data, const wchar_t* name, const wchar_t* parameter)> OnFireGameEvent;

  int m_bBorder = 1;
  int m_bScrollBars = 1;
  std::wstring m_strTitle;
  bool m_bTitleChanged = false;
  VARIANT_BOOL m_bForwardEnabled = VARIANT_FALSE;
  VARIANT_BOOL m_bBackEnabled = VARIANT_FALSE;

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IDispatch: events of the control and window.external
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                      UINT*) override;

  // IStorage
  STDMETHODIMP CreateStream(const OLECHAR*, DWORD, DWORD, DWORD, IStream**) override;
  STDMETHODIMP OpenStream(const OLECHAR*, void*, DWORD, DWORD, IStream**) override;
  STDMETHODIMP CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD, IStorage**) override;
  STDMETHODIMP OpenStorage(const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage**) override;
  STDMETHODIMP CopyTo(DWORD, const IID*, SNB, IStorage*) override;
  STDMETHODIMP MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override;
  STDMETHODIMP Commit(DWORD) override;
  STDMETHODIMP Revert() override;
  STDMETHODIMP EnumElements(DWORD, void*, DWORD, IEnumSTATSTG**) override;
  STDMETHODIMP DestroyElement(const OLECHAR*) override;
  STDMETHODIMP RenameElement(const OLECHAR*, const OLECHAR*) override;
  STDMETHODIMP SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) override;
  STDMETHODIMP SetClass(REFCLSID) override;
  STDMETHODIMP SetStateBits(DWORD, DWORD) override;
  STDMETHODIMP Stat(STATSTG*, DWORD) override;

  // IOleClientSite
  STDMETHODIMP SaveObject() override;
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override;
  STDMETHODIMP GetContainer(IOleContainer** container) override;
  STDMETHODIMP ShowObject() override;
  STDMETHODIMP OnShowWindow(BOOL) override;
  STDMETHODIMP RequestNewObjectLayout() override;

  // IOleWindow (through IOleInPlaceSite and IOleInPlaceFrame)
  STDMETHODIMP GetWindow(HWND* window) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL) override;

  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override;
  STDMETHODIMP OnInPlaceActivate() override;
  STDMETHODIMP OnUIActivate() override;
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position, LPRECT clip,
                                LPOLEINPLACEFRAMEINFO info) override;
  STDMETHODIMP Scroll(SIZE) override;
  STDMETHODIMP OnUIDeactivate(BOOL) override;
  STDMETHODIMP OnInPlaceDeactivate() override;
  STDMETHODIMP DiscardUndoState() override;
  STDMETHODIMP DeactivateAndUndo() override;
  STDMETHODIMP OnPosRectChange(LPCRECT) override;

  // IOleInPlaceUIWindow / IOleInPlaceFrame
  STDMETHODIMP GetBorder(LPRECT) override;
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override;
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override;
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override;
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override;
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override;
  STDMETHODIMP RemoveMenus(HMENU) override;
  STDMETHODIMP SetStatusText(LPCOLESTR) override;
  STDMETHODIMP EnableModeless(BOOL) override;  // also IDocHostUIHandler's
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override;

  // IDocHostUIHandler
  STDMETHODIMP ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override;
  STDMETHODIMP GetHostInfo(DOCHOSTUIINFO* info) override;
  STDMETHODIMP ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                      IOleInPlaceUIWindow*) override;
  STDMETHODIMP HideUI() override;
  STDMETHODIMP UpdateUI() override;
  STDMETHODIMP OnDocWindowActivate(BOOL) override;
  STDMETHODIMP OnFrameWindowActivate(BOOL) override;
  STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override;
  STDMETHODIMP TranslateAccelerator(LPMSG, const GUID*, DWORD) override;
  STDMETHODIMP GetOptionKeyPath(LPOLESTR*, DWORD) override;
  STDMETHODIMP GetDropTarget(IDropTarget*, IDropTarget**) override;
  STDMETHODIMP GetExternal(IDispatch** external) override;
  STDMETHODIMP TranslateUrl(DWORD, LPWSTR, LPWSTR*) override;
  STDMETHODIMP FilterDataObject(IDataObject*, IDataObject**) override;

  // IServiceProvider
  STDMETHODIMP QueryService(REFGUID service, REFIID riid, void** object) override;

  // IInternetSecurityManager
  STDMETHODIMP SetSecuritySite(IInternetSecurityMgrSite*) override;
  STDMETHODIMP GetSecuritySite(IInternetSecurityMgrSite**) override;
  STDMETHODIMP MapUrlToZone(LPCWSTR, DWORD*, DWORD) override;
  STDMETHODIMP GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) override;
  STDMETHODIMP ProcessUrlAction(LPCWSTR, DWORD action, BYTE* policy, DWORD policy_size, BYTE*, DWORD, DWORD,
                                DWORD) override;
  STDMETHODIMP QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) override;
  STDMETHODIMP SetZoneMapping(DWORD, LPCWSTR, DWORD) override;
  STDMETHODIMP GetZoneMappings(DWORD, IEnumString**, DWORD) override;

 private:
  struct ExternalEntry {
    ExternalHandler handler;
    ptrdiff_t offset;
  };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  bool CreateOwnWindow(int x, int y, int width, int height, DWORD style);
  bool CreateControl();
  void TearDownControl();
  void DeleteChildren();
  void ResizeControl(int width, int height);
  void Paint();
  POINT OwnerOrigin() const;
  HRESULT HandleEvent(DISPID id, DISPPARAMS* params);
  void ReadTitleAfterEvent();
  // The current document (a new reference), or null.
  bool CurrentDocument(IDispatch** document);
  bool TopDocument(IHTMLDocument2** document);
  void ApplyNoScrollSettings();
  bool InjectScripts();
  WebBrowser* OpenChildPopup();
  bool SearchDocument(IDispatch* document, const wchar_t* name, const std::vector<std::wstring>& arguments);

  static HRESULT FireGameEventMethod(void* object, DISPPARAMS* arguments, VARIANT* result);
  static HRESULT IsGameInGameLoaderMethod(void* object, DISPPARAMS* arguments, VARIANT* result);
  static HRESULT IsGameInBrowserGameLoaderMethod(void* object, DISPPARAMS* arguments, VARIANT* result);

  ULONG references_ = 0;
  HINSTANCE instance_ = nullptr;
  HWND m_hParent = nullptr;
  HWND m_hWnd = nullptr;
  int m_bRelative = 0;
  bool m_bComInitialized = false;
  bool m_bClassRegistered = false;

  IOleObject* m_pOleObject = nullptr;
  IWebBrowser2* m_pWebBrowser = nullptr;
  IConnectionPointContainer* m_pContainer = nullptr;
  IConnectionPoint* m_pConnectionPoint = nullptr;
  DWORD m_dwCookie = 0;
  bool m_bAdvised = false;

  std::map<std::wstring, DISPID> external_ids_;
  std::vector<ExternalEntry> external_entries_;

  std::wstring page_function_result_;
  WebBrowser* m_pParentBrowser = nullptr;
  std::vector<WebBrowser*> children_;
  LayoutNudge nudge_;
};
