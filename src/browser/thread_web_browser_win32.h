// ThreadWebBrowser: the MiniWebBrowser pop-up the game asks for, a
// WebBrowser on a thread of its own (one at a time, process-wide). The main
// thread only records requests and flags under the lock; the pop-up's thread
// applies them between its messages.
#pragma once

#include <windows.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The pop-up's window style.
constexpr DWORD kMiniWebBrowserStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
// How often the page's close function is asked.
constexpr DWORD kCloseFunctionPollMs = 100;

class ThreadWebBrowser {
 public:
  ThreadWebBrowser() = default;
  ~ThreadWebBrowser();
  ThreadWebBrowser(const ThreadWebBrowser&) = delete;
  ThreadWebBrowser& operator=(const ThreadWebBrowser&) = delete;

  static ThreadWebBrowser& Instance();

  // Closes an open pop-up (joining its thread), then starts a thread with a
  // new one at (x, y) relative to `owner`. 1 when the thread started. A
  // request made while a pop-up is being closed (the closing thread answers
  // the messages sent to it, and one may carry a game event asking for a
  // pop-up) is kept and acted on once the old pop-up is gone: the wait never
  // turns into a wait for the new one.
  int OpenPopup(HINSTANCE instance, HWND owner, const wchar_t* url, const wchar_t* title, const wchar_t* close_function,
                int x, int y, int width, int height);
  // Records the flag and asks the pop-up's thread to show or hide it;
  // nothing when no pop-up was ever started.
  void SetVisible(int visible);
  // Stops the pop-up and waits until its thread has ended; then opens one
  // that was asked for meanwhile.
  void ClosePopup();

  // What the pop-up's thread reports (under the lock).
  bool exited();
  bool document_complete();
  bool TakeTitleChanged(std::wstring& title);
  HWND popup_window();

 private:
  struct PopupRequest {
    HINSTANCE instance = nullptr;
    HWND owner = nullptr;
    std::wstring url, title, close_function;
    int x = 0, y = 0, width = 0, height = 0;
  };
  int Start(const PopupRequest& request);
  void Run();
  void Stop();
  // The calling thread's own re-entry while Stop waits: no lock needed.
  bool stopping_ = false;
  std::optional<PopupRequest> pending_;

  std::mutex lock_;
  std::thread thread_;
  HINSTANCE instance_ = nullptr;
  HWND owner_ = nullptr;
  std::wstring url_, title_, close_function_;
  std::deque<int> show_requests_;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  DWORD style_ = kMiniWebBrowserStyle;
  int relative_ = 1, border_ = 0, scroll_bars_ = 1;
  bool stop_ = false;
  bool visible_ = false;
  bool document_complete_ = false;
  bool exited_ = true;
  bool title_changed_ = false;
  bool started_ = false;
  bool torn_down_ = true;  // the thread has released its browser
  HWND window_ = nullptr;
};
