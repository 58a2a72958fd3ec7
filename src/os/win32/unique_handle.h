// Owners of Win32 handles: each closes its handle exactly once, when it goes
// out of scope or is reset, so no failure path can leak one. Windows-only
// code includes this; the portable core never sees it.
#pragma once

#include <windows.h>

namespace os {

template <typename Handle, typename Closer>
class UniqueWin32 {
 public:
  UniqueWin32() = default;
  explicit UniqueWin32(Handle handle) : handle_(handle) {}
  ~UniqueWin32() { reset(); }
  UniqueWin32(const UniqueWin32&) = delete;
  UniqueWin32& operator=(const UniqueWin32&) = delete;
  UniqueWin32(UniqueWin32&& other) noexcept : handle_(other.release()) {}
  UniqueWin32& operator=(UniqueWin32&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  // For functions that hand a new handle out through a pointer.
  Handle* put() {
    reset();
    return &handle_;
  }
  Handle release() {
    Handle handle = handle_;
    handle_ = Closer::Invalid();
    return handle;
  }
  void reset(Handle handle = Closer::Invalid()) {
    if (handle_ != Closer::Invalid()) Closer::Close(handle_);
    handle_ = handle;
  }
  explicit operator bool() const { return handle_ != Closer::Invalid(); }

 private:
  Handle handle_ = Closer::Invalid();
};

struct KernelHandleCloser {
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};
// CreateFile and FindFirstFile report failure as INVALID_HANDLE_VALUE.
struct FileHandleCloser {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};
struct FindHandleCloser {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { FindClose(handle); }
};
struct RegKeyCloser {
  static HKEY Invalid() { return nullptr; }
  static void Close(HKEY key) { RegCloseKey(key); }
};

using UniqueHandle = UniqueWin32<HANDLE, KernelHandleCloser>;
using UniqueFileHandle = UniqueWin32<HANDLE, FileHandleCloser>;
using UniqueFindHandle = UniqueWin32<HANDLE, FindHandleCloser>;
using UniqueRegKey = UniqueWin32<HKEY, RegKeyCloser>;

}  // namespace os
