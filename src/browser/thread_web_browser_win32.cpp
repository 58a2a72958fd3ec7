/*
 * Runs one pop-up browser on a thread of its own and lets another thread steer it. Start copies a
 * request into fields guarded by lock_ and launches Run, which works from its own copy, pumps the
 * window's messages and polls stop_ and show_requests_ on each pass. State comes back through the
 * same lock: title, window handle, page completion and the two end flags. The thread object and
 * pending_ are touched without the lock, so opening and closing belong on one thread, the one that
 * owns the owner window.
 */
#include "browser/thread_web_browser_win32.h"

#include <system_error>
#include <vector>

#include "browser/web_browser_win32.h"

ThreadWebBrowser& ThreadWebBrowser::Instance() {
  static ThreadWebBrowser instance;
  return instance;
}

ThreadWebBrowser::~ThreadWebBrowser() {
  // Stop itself does not start a parked request, so destruction ends without opening another
  // pop-up.
  pending_.reset();
  Stop();
}

int ThreadWebBrowser::OpenPopup(HINSTANCE instance, HWND owner, const wchar_t* url, const wchar_t* title,
                                const wchar_t* close_function, int x, int y, int width, int height) {
  PopupRequest request;
  request.instance = instance;
  request.owner = owner;
  request.url = url != nullptr ? url : L"";
  request.title = title != nullptr ? title : L"";
  request.close_function = close_function != nullptr ? close_function : L"";
  request.x = x;
  request.y = y;
  request.width = width;
  request.height = height;
  // While Stop waits it answers sent messages, and their handlers may call back into here. Parking
  // the request leaves the outer call to start it after the join, instead of nesting a second
  // Stop. The 1 then means accepted, not yet opened.
  if (stopping_) {
    pending_ = std::move(request);  // the latest request wins once the old pop-up is gone
    return 1;
  }
  Stop();
  if (pending_) {
    request = std::move(*pending_);  // asked for after this one, while waiting
    pending_.reset();
  }
  return Start(request);
}

int ThreadWebBrowser::Start(const PopupRequest& request) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    show_requests_.clear();
    instance_ = request.instance;
    owner_ = request.owner;
    url_ = request.url;
    title_ = request.title;
    close_function_ = request.close_function;
    x_ = request.x;
    y_ = request.y;
    width_ = request.width;
    height_ = request.height;
    style_ = kMiniWebBrowserStyle;
    relative_ = 1;
    border_ = 0;
    scroll_bars_ = 1;
    visible_ = true;
    exited_ = false;
    stop_ = false;
    document_complete_ = false;
    title_changed_ = false;
    window_ = nullptr;
    // Must be false again before the new thread starts; a leftover true would make the next Stop
    // skip its message-answering wait and block in join while the pop-up is still being torn down.
    torn_down_ = false;
    started_ = true;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> hold(lock_);
    // No Run will set these flags when the thread could not be created, so they are set here for
    // callers that poll exited().
    exited_ = true;
    torn_down_ = true;
    return 0;
  }
  return 1;
}

void ThreadWebBrowser::SetVisible(int visible) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!started_) return;
  visible_ = visible != 0;
  // The window belongs to the other thread, so the change is queued and Run applies the calls in
  // their order.
  show_requests_.push_back(visible);
}

void ThreadWebBrowser::Stop() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  if (thread_.joinable()) {
    // The pop-up is owned by a window of the calling thread, and tearing it
    // down may send messages to that window: answer them while waiting.
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Waits for torn_down_ rather than exited_, because exited_ is set before the browser is
        // destroyed, and that step may still need answers from this thread.
        if (torn_down_) break;
      }
      // With no handles to wait on, this returns when a sent message arrives or after 10 ms, so
      // the flag is looked at again even when nothing comes in.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE);
      MSG message;
      // Peeking is what delivers the sent messages; the flags leave posted messages in the queue
      // for the caller's normal loop.
      PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    thread_.join();
  }
  stopping_ = false;
  std::lock_guard<std::mutex> hold(lock_);
  show_requests_.clear();
}

void ThreadWebBrowser::ClosePopup() {
  if (stopping_) {
    pending_.reset();  // closing is what the running wait already does
    return;
  }
  Stop();
  // A request parked during the wait was made after this close, so it still gets its pop-up.
  if (!pending_) return;
  const PopupRequest request = std::move(*pending_);
  pending_.reset();
  Start(request);
}

bool ThreadWebBrowser::exited() {
  std::lock_guard<std::mutex> hold(lock_);
  return exited_;
}

bool ThreadWebBrowser::document_complete() {
  std::lock_guard<std::mutex> hold(lock_);
  return document_complete_;
}

bool ThreadWebBrowser::TakeTitleChanged(std::wstring& title) {
  std::lock_guard<std::mutex> hold(lock_);
  // Clearing the flag reports a change once; several changes between two calls come out as one,
  // with the latest title.
  if (!title_changed_) return false;
  title_changed_ = false;
  title = title_;
  return true;
}

HWND ThreadWebBrowser::popup_window() {
  std::lock_guard<std::mutex> hold(lock_);
  return window_;
}

void ThreadWebBrowser::Run() {
  // The browser lives on this thread's stack and its window is created here, so this thread must
  // also pump its messages and destroy it.
  WebBrowser browser;
  HINSTANCE instance;
  HWND owner;
  std::wstring url, title, close_function;
  int x, y, width, height, relative;
  DWORD style;
  bool visible;
  {
    std::lock_guard<std::mutex> hold(lock_);
    instance = instance_;
    owner = owner_;
    url = url_;
    title = title_;
    close_function = close_function_;
    x = x_, y = y_, width = width_, height = height_, relative = relative_;
    style = style_;
    browser.m_bBorder = border_;
    browser.m_bScrollBars = scroll_bars_;
    visible = visible_;
  }
  browser.m_pUserData = this;
  // Closing only hides the window and raises stop_. The loop ends on a later pass, so the browser
  // is not destroyed while its own callback is still running.
  browser.OnClose = [this](WebBrowser* closed) {
    closed->Show(0);
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  };
  browser.OnTitleChange = [this](WebBrowser* changed) {
    // The title is fetched before the lock is taken, so no browser call runs while other threads
    // wait for lock_.
    const std::wstring current = changed->GetTitle();
    std::lock_guard<std::mutex> hold(lock_);
    title_ = current;
    title_changed_ = true;
  };

  if (browser.Create(instance, owner, x, y, width, height, relative, style)) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      window_ = browser.window();
    }
    SetWindowTextW(browser.window(), title.c_str());
    browser.Navigate(url.c_str());
    browser.Show(visible ? 1 : 0);

    DWORD last_check = GetTickCount();
    bool running = true;
    while (running) {
      MSG message;
      while (running && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          running = false;
          break;
        }
        // The browser sees each message first; one that it handles is neither translated nor
        // dispatched again.
        if (!browser.PreTranslateMessage(&message)) {
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
      }
      if (!running) break;
      std::deque<int> requests;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_) break;
        // Swapping empties the shared queue in one step and lets Show run without the lock.
        // Showing may send messages to the owner's thread, which could itself be waiting for
        // lock_.
        requests.swap(show_requests_);
      }
      for (const int show : requests) browser.Show(show);
      const bool complete = browser.IsDocumentComplete() != 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        document_complete_ = complete;
      }
      // The unsigned difference survives a wrap of the tick counter. As last_check starts when the
      // window is shown, the page function is first called a full interval later.
      if (!close_function.empty() && GetTickCount() - last_check >= kCloseFunctionPollMs) {
        last_check = GetTickCount();
        if (CloseFunctionSaysClose(browser.CallPageFunction(close_function.c_str(), {}))) break;
      }
      Sleep(1);
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Reached after a failed Create as well, so a waiting Stop is released in that case too. The
    // handle is cleared before the window is destroyed, so popup_window() does not hand out a dead
    // one.
    show_requests_.clear();
    exited_ = true;
    window_ = nullptr;
  }
  // Runs without the lock because teardown may send messages to the owner window; torn_down_
  // follows only afterwards, as it is what lets Stop go on to join.
  browser.Destroy();
  std::lock_guard<std::mutex> hold(lock_);
  torn_down_ = true;
}
