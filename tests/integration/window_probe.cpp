// window_probe CLASS SECONDS [DONE_FILE]
//
// Waits up to SECONDS for a visible top-level window of class CLASS (of any
// process on this Wine server) and prints "found WIDTHxHEIGHT layered=0|1".
// With DONE_FILE it then waits for that file to appear and closes the window
// the way a user would: WM_CLOSE, then OK in the question box that follows;
// it prints "closed" once the window is gone. Exit code 0 when all of it
// happened in time, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

struct BoxSearch {
  DWORD process;
  HWND box;
};

BOOL CALLBACK FindBox(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<BoxSearch*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (process == search->process && std::wcscmp(name, L"#32770") == 0 && IsWindowVisible(window)) {
    search->box = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_probe CLASS SECONDS [DONE_FILE]\n");
    return 2;
  }
  const DWORD limit = static_cast<DWORD>(_wtoi(argv[2])) * 1000;
  const DWORD start = GetTickCount();
  auto in_time = [&] { return GetTickCount() - start < limit; };

  HWND window = nullptr;
  while (in_time()) {
    window = FindWindowW(argv[1], nullptr);
    if (window != nullptr && IsWindowVisible(window)) break;
    window = nullptr;
    Sleep(200);
  }
  if (window == nullptr) {
    std::printf("not found\n");
    return 1;
  }
  RECT r{};
  GetWindowRect(window, &r);
  const bool layered = (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_LAYERED) != 0;
  std::printf("found %ldx%ld layered=%d\n", r.right - r.left, r.bottom - r.top, layered ? 1 : 0);
  std::fflush(stdout);
  if (argc < 4) return 0;

  while (in_time() && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(200);
  BoxSearch search{0, nullptr};
  GetWindowThreadProcessId(window, &search.process);
  PostMessageW(window, WM_CLOSE, 0, 0);
  while (in_time() && IsWindow(window)) {
    search.box = nullptr;
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    if (search.box != nullptr) PostMessageW(search.box, WM_COMMAND, IDOK, 0);
    Sleep(200);
  }
  if (IsWindow(window)) {
    std::printf("still open\n");
    return 1;
  }
  std::printf("closed\n");
  return 0;
}
