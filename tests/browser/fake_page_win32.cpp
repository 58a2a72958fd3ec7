// The fakes are built on the C form of the COM interfaces: each vtable is a
// struct with a named slot per method, so a fake fills the few slots it
// implements by name and leaves a trap in every other one.
#define CINTERFACE
#include "browser/fake_page_win32.h"

#include <exdisp.h>
#include <mshtml.h>
#include <oleidl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// The lock lets pages used on different threads write to one journal.
void PageJournal::Add(std::wstring entry) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.push_back(std::move(entry));
}

// Swapping under the lock empties the journal in the same step, so each call returns only what was
// added since the previous one and no entry is lost in between.
std::vector<std::wstring> PageJournal::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::wstring> taken;
  taken.swap(entries_);
  return taken;
}

namespace fake_page {

// Decides which interface ids QueryInterface answers for an object, and whether its references are
// also counted on the object itself, as they are for an enumerator.
enum class Kind { kDocument, kContainer, kScript, kWindow, kBody, kStyle, kFrame, kOther, kEnumerator };

// Every fake object: the interface pointer points here, at the vtable pointer.
struct Object {
  // Must stay the first member, and Object must not gain virtual functions: a COM caller reads the
  // vtable pointer from the very start of the object.
  const void* vtable;
  const char* what;  // for the trap's message
  Kind kind;
  // The page whose journal and counters the object uses. For a frame this is the page that
  // contains it, not the one it shows.
  FakePage::Objects* page;
  FakePage* shown;  // a frame's page
};

// Ends the program on a call the fakes do not implement. `self` is the
// object either way: the first argument of every method.
template <size_t Slot>
void STDMETHODCALLTYPE Unexpected(Object* self) {
  // The number is the zero-based position in the vtable with inherited methods included, so 0 to 2
  // are the IUnknown methods and 3 is the first one after them.
  std::fprintf(stderr, "\nfake page: the host called method %u of the %s, which the fake does not implement\n",
               static_cast<unsigned>(Slot), self->what);
  std::fflush(stderr);
  std::abort();
}

using Trap = void(STDMETHODCALLTYPE*)(Object*);
// Expands the index sequence so that element n is the trap that reports slot n.
template <size_t... Slot>
constexpr std::array<Trap, sizeof...(Slot)> MakeTraps(std::index_sequence<Slot...>) {
  return {&Unexpected<Slot>...};
}
constexpr std::array<Trap, 200> kTraps = MakeTraps(std::make_index_sequence<200>());

// Builds the vtable of an interface with a trap in every slot by copying the front of kTraps over
// it. This works because the C form of a vtable is nothing but function pointers; the assertion
// catches a table of another size or one with more than 200 slots.
template <typename Table>
Table TrappingTable() {
  static_assert(sizeof(Table) % sizeof(Trap) == 0 && sizeof(Table) <= sizeof(kTraps), "more slots than traps");
  Table table;
  std::memcpy(&table, kTraps.data(), sizeof table);
  return table;
}

// Puts `function` into a slot whose declared type differs only in the type
// of the object pointer.
template <typename SlotType, typename Function>
void Fill(SlotType& slot, Function* function) {
  // The cast switches off the compiler's check of the signature, so `function` must match the slot
  // in calling convention and in every parameter but the object pointer.
  slot = reinterpret_cast<SlotType>(reinterpret_cast<void (*)()>(function));
}

// A null BSTR normally counts as an empty string; the journal keeps the two apart. Taking the
// length from SysStringLen also keeps embedded zero characters.
std::wstring Text(BSTR text) { return text != nullptr ? std::wstring(text, SysStringLen(text)) : L"<null>"; }

}  // namespace fake_page

// State shared by all COM objects of one page. The objects point back to it without owning it, so
// it must stay at one address and outlive every interface pointer handed out.
struct FakePage::Objects {
  std::wstring name;
  PageJournal* journal = nullptr;
  // Guards only the title; the counters are atomic, and the other members are read without a lock,
  // so set them up before another thread uses the page.
  mutable std::mutex lock;
  // Sum of the references held on all objects of this page, enumerators included. It frees nothing
  // at zero; it lets a test see whether the host released what it took.
  std::atomic<long> references{0};
  std::atomic<int> calls{0};
  std::wstring title;
  // When false, asking for the window fails with E_FAIL, whereas a missing body is reported as
  // success with a null pointer.
  bool has_window = true;
  bool has_body = true;
  struct Defined {
    std::wstring name;
    Function body;  // empty: throws
  };
  // The position plus one is the dispatch id of a function, so entries may only be appended once a
  // host has looked up ids.
  std::vector<Defined> functions;
  fake_page::Object document, container, script, window, body, style;
  // Held by pointer so that the objects keep their addresses when the vector grows; enumerators
  // store those addresses.
  std::vector<std::unique_ptr<fake_page::Object>> embedded;

  void Log(const std::wstring& what) { journal->Add(name + L" " + what); }
};

namespace fake_page {

using Objects = FakePage::Objects;

// The one kind of object made per request and deleted by its own last Release. `own` starts at one
// for the reference handed to the caller, and `items` is a snapshot, so frames added later do not
// appear in it.
struct Enumerator : Object {
  std::vector<Object*> items;
  size_t next = 0;
  std::atomic<long> own{1};
};

Object* Self(void* interface_pointer) { return static_cast<Object*>(interface_pointer); }

// Returns the total for the page, not the count of this object.
ULONG STDMETHODCALLTYPE AddRef(Object* self) {
  if (self->kind == Kind::kEnumerator) ++static_cast<Enumerator*>(self)->own;
  return static_cast<ULONG>(++self->page->references);
}

// The page is reached through `self`, so its total is lowered and kept in `left` before the
// enumerator may be deleted.
ULONG STDMETHODCALLTYPE Release(Object* self) {
  const long left = --self->page->references;
  if (self->kind == Kind::kEnumerator && --static_cast<Enumerator*>(self)->own == 0) {
    delete static_cast<Enumerator*>(self);
  }
  return static_cast<ULONG>(left);
}

bool IsAny(REFIID riid, std::initializer_list<const IID*> ids) {
  for (const IID* id : ids) {
    if (IsEqualIID(riid, *id)) return true;
  }
  return false;
}

// Answers by kind and adds the reference to the object found, which need not be `self`: asking the
// container for IUnknown yields the document, so both compare as the same COM object. Where base
// interfaces are listed beside a derived one, as for the window and the frame, one vtable serves
// them all because it begins with the slots of its bases.
HRESULT STDMETHODCALLTYPE QueryInterface(Object* self, REFIID riid, void** object) {
  *object = nullptr;
  Object* found = nullptr;
  Objects& page = *self->page;
  switch (self->kind) {
    case Kind::kDocument:
    case Kind::kContainer:  // one object with the document: the same identity
      if (IsAny(riid, {&IID_IUnknown, &IID_IDispatch, &IID_IHTMLDocument, &IID_IHTMLDocument2})) found = &page.document;
      if (IsAny(riid, {&IID_IOleContainer, &IID_IParseDisplayName})) found = &page.container;
      break;
    case Kind::kScript:
      if (IsAny(riid, {&IID_IUnknown, &IID_IDispatch})) found = self;
      break;
    case Kind::kWindow:
      if (IsAny(riid, {&IID_IUnknown, &IID_IDispatch, &IID_IHTMLFramesCollection2, &IID_IHTMLWindow2})) found = self;
      break;
    case Kind::kBody:
      if (IsAny(riid, {&IID_IUnknown, &IID_IDispatch, &IID_IHTMLElement})) found = self;
      break;
    case Kind::kStyle:
      if (IsAny(riid, {&IID_IUnknown, &IID_IDispatch, &IID_IHTMLStyle})) found = self;
      break;
    case Kind::kFrame:
      if (IsAny(riid, {&IID_IUnknown, &IID_IDispatch, &IID_IWebBrowser, &IID_IWebBrowserApp, &IID_IWebBrowser2})) {
        found = self;
      }
      break;
    case Kind::kOther:
      // Offers nothing but IUnknown, so a host looking for frames gets E_NOINTERFACE here and has
      // to pass over the object.
      if (IsAny(riid, {&IID_IUnknown})) found = self;
      break;
    case Kind::kEnumerator:
      if (IsAny(riid, {&IID_IUnknown, &IID_IEnumUnknown})) found = self;
      break;
  }
  if (found == nullptr) return E_NOINTERFACE;
  AddRef(found);
  *object = found;
  return S_OK;
}

template <typename Table>
void FillUnknown(Table& table) {
  Fill(table.QueryInterface, &QueryInterface);
  Fill(table.AddRef, &AddRef);
  Fill(table.Release, &Release);
}

// Hands out an object as a COM out parameter with one added reference, which the receiver must
// release. The cast is unchecked: `Out` must be the interface whose vtable the object carries.
template <typename Out>
HRESULT Hand(Object* object, Out** out) {
  AddRef(object);
  *out = reinterpret_cast<Out*>(object);
  return S_OK;
}

// --- the document

HRESULT STDMETHODCALLTYPE DocumentScript(IHTMLDocument2* self, IDispatch** script) {
  return Hand(&Self(self)->page->script, script);
}

HRESULT STDMETHODCALLTYPE DocumentBody(IHTMLDocument2* self, IHTMLElement** body) {
  Objects& page = *Self(self)->page;
  *body = nullptr;
  return page.has_body ? Hand(&page.body, body) : S_OK;
}

HRESULT STDMETHODCALLTYPE DocumentTitle(IHTMLDocument2* self, BSTR* title) {
  Objects& page = *Self(self)->page;
  // set_title may replace the text from another thread while it is copied here.
  std::lock_guard<std::mutex> hold(page.lock);
  *title = SysAllocStringLen(page.title.data(), static_cast<UINT>(page.title.size()));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE DocumentWindow(IHTMLDocument2* self, IHTMLWindow2** window) {
  Objects& page = *Self(self)->page;
  *window = nullptr;
  return page.has_window ? Hand(&page.window, window) : E_FAIL;
}

// Built once and shared by all pages, since everything that differs between them is reached
// through the object. The slots assigned directly keep their compiler-checked signatures; only the
// IUnknown ones go through Fill.
const IHTMLDocument2Vtbl* DocumentTable() {
  static const IHTMLDocument2Vtbl table = [] {
    IHTMLDocument2Vtbl t = TrappingTable<IHTMLDocument2Vtbl>();
    FillUnknown(t);
    t.get_Script = &DocumentScript;
    t.get_body = &DocumentBody;
    t.get_title = &DocumentTitle;
    t.get_parentWindow = &DocumentWindow;
    return t;
  }();
  return &table;
}

// --- its frames

const IEnumUnknownVtbl* EnumeratorTable();

// Lists the embedded objects only when the flags ask for embeddings; any other request gets an
// enumerator with no items. The journal names a request for exactly the embeddings differently
// from other flags.
HRESULT STDMETHODCALLTYPE EnumerateObjects(IOleContainer* self, DWORD flags, IEnumUnknown** objects) {
  Objects& page = *Self(self)->page;
  page.Log(flags == OLECONTF_EMBEDDINGS ? L"lists its frames" : L"lists objects " + std::to_wstring(flags));
  Enumerator* enumerator = new Enumerator();
  enumerator->vtable = EnumeratorTable();
  enumerator->what = "object enumerator";
  enumerator->kind = Kind::kEnumerator;
  enumerator->page = &page;
  enumerator->shown = nullptr;
  // Counts the caller's reference in the page total, to match the one `own` starts with; without
  // it the final Release would leave the total one too low.
  ++page.references;
  if (flags & OLECONTF_EMBEDDINGS) {
    for (const auto& object : page.embedded) enumerator->items.push_back(object.get());
  }
  *objects = reinterpret_cast<IEnumUnknown*>(static_cast<Object*>(enumerator));
  return S_OK;
}

const IOleContainerVtbl* ContainerTable() {
  static const IOleContainerVtbl table = [] {
    IOleContainerVtbl t = TrappingTable<IOleContainerVtbl>();
    FillUnknown(t);
    t.EnumObjects = &EnumerateObjects;
    return t;
  }();
  return &table;
}

// Hands out up to `count` items, each with its own reference, and reports S_FALSE when fewer were
// left. With two items remaining and a count of three, it stores two, sets `fetched` to 2 and
// returns S_FALSE.
HRESULT STDMETHODCALLTYPE EnumeratorNext(IEnumUnknown* self, ULONG count, IUnknown** items, ULONG* fetched) {
  Enumerator& e = *static_cast<Enumerator*>(Self(self));
  ULONG given = 0;
  while (given < count && e.next < e.items.size()) {
    Object* item = e.items[e.next++];
    AddRef(item);
    items[given++] = reinterpret_cast<IUnknown*>(item);
  }
  if (fetched != nullptr) *fetched = given;
  return given == count ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE EnumeratorSkip(IEnumUnknown* self, ULONG count) {
  Enumerator& e = *static_cast<Enumerator*>(Self(self));
  e.next = std::min<size_t>(e.items.size(), e.next + count);
  return e.next < e.items.size() ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE EnumeratorReset(IEnumUnknown* self) {
  static_cast<Enumerator*>(Self(self))->next = 0;
  return S_OK;
}

const IEnumUnknownVtbl* EnumeratorTable() {
  static const IEnumUnknownVtbl table = [] {
    IEnumUnknownVtbl t = TrappingTable<IEnumUnknownVtbl>();
    FillUnknown(t);
    t.Next = &EnumeratorNext;
    t.Skip = &EnumeratorSkip;
    t.Reset = &EnumeratorReset;
    return t;
  }();
  return &table;
}

// The reference is counted on the page shown, not on the page holding the frame. A frame without a
// page succeeds with a null document.
HRESULT STDMETHODCALLTYPE FrameDocument(IWebBrowser2* self, IDispatch** document) {
  FakePage* shown = Self(self)->shown;
  *document = shown != nullptr ? shown->NewReference() : nullptr;
  return S_OK;
}

const IWebBrowser2Vtbl* FrameTable() {
  static const IWebBrowser2Vtbl table = [] {
    IWebBrowser2Vtbl t = TrappingTable<IWebBrowser2Vtbl>();
    FillUnknown(t);
    t.get_Document = &FrameDocument;
    return t;
  }();
  return &table;
}

const IUnknownVtbl* OtherTable() {
  static const IUnknownVtbl table = [] {
    IUnknownVtbl t = TrappingTable<IUnknownVtbl>();
    FillUnknown(t);
    return t;
  }();
  return &table;
}

// --- its script

HRESULT STDMETHODCALLTYPE ScriptIds(IDispatch* self, REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  Objects& page = *Self(self)->page;
  // Every id gets a defined value first, so a caller that ignores the error does not read
  // leftovers.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  // Only a single name is looked up; a request that also passes parameter names fails as a whole.
  if (count != 1 || names[0] == nullptr) return DISP_E_UNKNOWNNAME;
  for (size_t i = 0; i < page.functions.size(); ++i) {
    // The comparison is case-sensitive, and of two functions with the same name the first defined
    // is found.
    if (page.functions[i].name == names[0]) {
      // Ids start at one because zero is DISPID_VALUE, the default member.
      ids[0] = static_cast<DISPID>(i + 1);
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

// Runs a defined function: checks the id, turns the arguments into text in call order, journals
// the call and passes on the result. Arguments that are not strings show up as their type number,
// such as "<type 3>" for a VT_I4.
HRESULT STDMETHODCALLTYPE ScriptInvoke(IDispatch* self, DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                       VARIANT* result, EXCEPINFO*, UINT*) {
  Objects& page = *Self(self)->page;
  if (id < 1 || static_cast<size_t>(id) > page.functions.size()) return DISP_E_MEMBERNOTFOUND;
  // Read as a property a function is an object, not a call.
  if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  const Objects::Defined& function = page.functions[static_cast<size_t>(id - 1)];
  std::vector<std::wstring> arguments;
  std::wstring shown;
  const UINT count = params != nullptr ? params->cArgs : 0;
  for (UINT i = 0; i < count; ++i) {
    const VARIANT& argument = params->rgvarg[count - 1 - i];  // the block holds the last one first
    arguments.push_back(V_VT(&argument) == VT_BSTR ? Text(V_BSTR(&argument))
                                                   : L"<type " + std::to_wstring(V_VT(&argument)) + L">");
    shown += (i ? L"," : L"") + arguments.back();
  }
  // Counted and journaled before the check for an empty body, so a call that throws is recorded
  // too.
  ++page.calls;
  page.Log(L"calls " + function.name + L"(" + shown + L")");
  if (!function.body) return DISP_E_EXCEPTION;
  VARIANT value = function.body(arguments);
  if (result != nullptr) {
    *result = value;
  } else {
    // The caller wants no result, so the value is released here; a string in it would leak
    // otherwise.
    VariantClear(&value);
  }
  return S_OK;
}

const IDispatchVtbl* ScriptTable() {
  static const IDispatchVtbl table = [] {
    IDispatchVtbl t = TrappingTable<IDispatchVtbl>();
    FillUnknown(t);
    t.GetIDsOfNames = &ScriptIds;
    t.Invoke = &ScriptInvoke;
    return t;
  }();
  return &table;
}

// --- its window, body and style

HRESULT STDMETHODCALLTYPE WindowExecScript(IHTMLWindow2* self, BSTR code, BSTR language, VARIANT* result) {
  // The script is only journaled, never run, and `result` is left untouched.
  Self(self)->page->Log(L"runs " + Text(language) + L": " + Text(code));
  return S_OK;
}

const IHTMLWindow2Vtbl* WindowTable() {
  static const IHTMLWindow2Vtbl table = [] {
    IHTMLWindow2Vtbl t = TrappingTable<IHTMLWindow2Vtbl>();
    FillUnknown(t);
    t.execScript = &WindowExecScript;
    return t;
  }();
  return &table;
}

// Journals the attribute as "body name=value" and adds the flags only when they are not zero.
HRESULT STDMETHODCALLTYPE BodySetAttribute(IHTMLElement* self, BSTR name, VARIANT value, LONG flags) {
  const std::wstring text =
      V_VT(&value) == VT_BSTR ? Text(V_BSTR(&value)) : L"<type " + std::to_wstring(V_VT(&value)) + L">";
  Self(self)->page->Log(L"body " + Text(name) + L"=" + text + (flags != 0 ? L" flags " + std::to_wstring(flags) : L""));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE BodyStyle(IHTMLElement* self, IHTMLStyle** style) {
  return Hand(&Self(self)->page->style, style);
}

const IHTMLElementVtbl* BodyTable() {
  static const IHTMLElementVtbl table = [] {
    IHTMLElementVtbl t = TrappingTable<IHTMLElementVtbl>();
    FillUnknown(t);
    t.setAttribute = &BodySetAttribute;
    t.get_style = &BodyStyle;
    return t;
  }();
  return &table;
}

HRESULT STDMETHODCALLTYPE StyleOverflow(IHTMLStyle* self, BSTR value) {
  Self(self)->page->Log(L"body style overflow=" + Text(value));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE StyleBorder(IHTMLStyle* self, BSTR value) {
  Self(self)->page->Log(L"body style border=" + Text(value));
  return S_OK;
}

const IHTMLStyleVtbl* StyleTable() {
  static const IHTMLStyleVtbl table = [] {
    IHTMLStyleVtbl t = TrappingTable<IHTMLStyleVtbl>();
    FillUnknown(t);
    t.put_overflow = &StyleOverflow;
    t.put_border = &StyleBorder;
    return t;
  }();
  return &table;
}

void Init(Object& object, const void* table, const char* what, Kind kind, Objects* page) {
  object.vtable = table;
  object.what = what;
  object.kind = kind;
  object.page = page;
  object.shown = nullptr;
}

}  // namespace fake_page

// Wires each fixed object to its vtable and to the shared state. The journal is kept by address
// and must outlive the page.
FakePage::FakePage(std::wstring name, PageJournal& journal) : objects_(new Objects()) {
  Objects* o = objects_.get();
  o->name = std::move(name);
  o->journal = &journal;
  fake_page::Init(o->document, fake_page::DocumentTable(), "document", fake_page::Kind::kDocument, o);
  fake_page::Init(o->container, fake_page::ContainerTable(), "document's container", fake_page::Kind::kContainer, o);
  fake_page::Init(o->script, fake_page::ScriptTable(), "page's script", fake_page::Kind::kScript, o);
  fake_page::Init(o->window, fake_page::WindowTable(), "window", fake_page::Kind::kWindow, o);
  fake_page::Init(o->body, fake_page::BodyTable(), "body", fake_page::Kind::kBody, o);
  fake_page::Init(o->style, fake_page::StyleTable(), "body's style", fake_page::Kind::kStyle, o);
}

FakePage::~FakePage() = default;

void FakePage::Define(const std::wstring& name, Function body) {
  objects_->functions.push_back({name, std::move(body)});
}

// The empty body makes ScriptInvoke return DISP_E_EXCEPTION.
void FakePage::DefineThrowing(const std::wstring& name) { objects_->functions.push_back({name, Function()}); }

// `shown` is not owned and must outlive its use through the frame; null makes a frame without a
// document. Frames and other objects are enumerated in the order they were added.
void FakePage::AddFrame(FakePage* shown) {
  auto frame = std::make_unique<fake_page::Object>();
  fake_page::Init(*frame, fake_page::FrameTable(), "frame", fake_page::Kind::kFrame, objects_.get());
  frame->shown = shown;
  objects_->embedded.push_back(std::move(frame));
}

void FakePage::AddOtherObject() {
  auto other = std::make_unique<fake_page::Object>();
  fake_page::Init(*other, fake_page::OtherTable(), "embedded object", fake_page::Kind::kOther, objects_.get());
  objects_->embedded.push_back(std::move(other));
}

void FakePage::set_title(const std::wstring& title) {
  std::lock_guard<std::mutex> hold(objects_->lock);
  objects_->title = title;
}

void FakePage::set_has_window(bool has) { objects_->has_window = has; }

void FakePage::set_has_body(bool has) { objects_->has_body = has; }

// The caller owns the returned reference and must release it, or references() stays raised.
IDispatch* FakePage::NewReference() {
  IDispatch* document = nullptr;
  fake_page::Hand(&objects_->document, &document);
  return document;
}

long FakePage::references() const { return objects_->references; }

int FakePage::calls() const { return objects_->calls; }

// The variant owns a newly allocated string, which whoever receives it frees with VariantClear.
VARIANT ScriptText(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(text);
  return v;
}

VARIANT ScriptBool(bool value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BOOL;
  // VARIANT_TRUE is -1, so a plain bool converted to 1 would not compare equal to it.
  V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

VARIANT ScriptInt(int value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = value;
  return v;
}
