// Answers a dialog of another process the way a user would: waits for the
// top-level dialog with the given title, prints its controls (id, visible,
// checked, text; UTF-8), optionally ticks a check box, and clicks a button.
//   dialog_clicker TITLE BUTTON_ID [TICK_ID]
// With DIALOG_CLICKER_HOLD set, the click waits for that file to appear.
// Exit code 0 once the button was clicked, 1 when no such dialog appeared
// within a minute.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void PrintUtf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return;
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
  std::fputs(bytes.c_str(), stdout);
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
  wchar_t text[1024] = {};
  GetWindowTextW(control, text, 1024);
  std::printf("control %d visible=%d checked=%d text=", GetDlgCtrlID(control), IsWindowVisible(control) ? 1 : 0,
              SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0);
  PrintUtf8(text);
  std::printf("\n");
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dialog_clicker TITLE BUTTON_ID [TICK_ID]\n");
    return 2;
  }
  HWND dialog = nullptr;
  for (int i = 0; i < 1200 && dialog == nullptr; ++i) {
    dialog = FindWindowW(L"#32770", argv[1]);
    if (dialog != nullptr && !IsWindowVisible(dialog)) dialog = nullptr;
    if (dialog == nullptr) Sleep(50);
  }
  if (dialog == nullptr) return 1;
  Sleep(300);  // let it finish painting for a screenshot
  EnumChildWindows(dialog, PrintControl, 0);
  std::fflush(stdout);
  // A test that takes a screenshot of the dialog holds the click until the
  // file named by DIALOG_CLICKER_HOLD exists.
  if (const wchar_t* hold = _wgetenv(L"DIALOG_CLICKER_HOLD"); hold != nullptr && *hold != L'\0') {
    for (int i = 0; i < 1200 && GetFileAttributesW(hold) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  }
  if (argc > 3) SendMessageW(GetDlgItem(dialog, _wtoi(argv[3])), BM_CLICK, 0, 0);
  // Posted: the click may open another modal box that this process must not wait for.
  HWND button = GetDlgItem(dialog, _wtoi(argv[2]));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(_wtoi(argv[2]), BN_CLICKED), reinterpret_cast<LPARAM>(button));
  return 0;
}
