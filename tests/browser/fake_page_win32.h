// Stand-in pages for the browser host's page-facing calls. Wine's browser
// control has no HTML engine, so its documents are always empty; the tests
// hand the host these instead (WebBrowser::SetDocumentSource).
//
// A FakePage is one document: the functions its script defines, its window
// (execScript), its body (attributes and style) and the objects embedded in
// it, frames among them, each frame showing a page of its own. Everything the
// host does to a page and to its frames' pages goes into one journal, in
// order, so a test sees which page was asked what.
//
// The fakes implement only the methods the host is meant to call. A call to
// any other method ends the test program at once, naming the method's slot
// and the object: a host that starts using more of a page shows up here
// instead of passing against a stand-in that quietly does nothing.
#pragma once

#include <windows.h>

#include <oaidl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the host did to a set of pages, in order; shared by the pages of one
// site and written from any thread.
class PageJournal {
 public:
  void Add(std::wstring entry);
  std::vector<std::wstring> Take();  // the entries so far; the journal is empty afterwards

 private:
  std::mutex lock_;
  std::vector<std::wstring> entries_;
};

class FakePage {
 public:
  // A page function: the arguments in script order; the result as the
  // script engine hands it back (the caller owns it).
  using Function = std::function<VARIANT(const std::vector<std::wstring>& arguments)>;

  FakePage(std::wstring name, PageJournal& journal);
  ~FakePage();
  FakePage(const FakePage&) = delete;
  FakePage& operator=(const FakePage&) = delete;

  // The page's make-up; set before the host sees the page.
  void Define(const std::wstring& name, Function body);
  void DefineThrowing(const std::wstring& name);  // called, it ends in a script error
  void AddFrame(FakePage* shown);                 // a frame showing `shown` (null: no document yet)
  void AddOtherObject();                          // an embedded object that is no frame
  void set_title(const std::wstring& title);
  void set_has_window(bool has);
  void set_has_body(bool has);

  // A new reference to the document.
  IDispatch* NewReference();
  // References the host holds on this page's objects (its frames' pages
  // count for themselves); 0 once the host has released everything.
  long references() const;
  // How often the page's script functions were called.
  int calls() const;

  struct Objects;

 private:
  std::unique_ptr<Objects> objects_;
};

// Results as a script engine gives them.
VARIANT ScriptText(const wchar_t* text);
VARIANT ScriptBool(bool value);
VARIANT ScriptInt(int value);
