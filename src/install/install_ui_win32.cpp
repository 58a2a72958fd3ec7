/*
 * Shows the message boxes and runs the modal uninstall dialog. AskUninstall passes the question's
 * address to the dialog, QuestionProc keeps it in the window's DWLP_USER slot and reads it back
 * for each later message. On OK the question itself decides what the tick means, and the dialog
 * ends with a code that AskUninstall turns into an answer. The question must outlive the dialog,
 * which holds because DialogBoxParamW returns only once the dialog has ended.
 */
#include <windows.h>

#include "install/install_ui_win32.h"
#include "resource_ids.h"

namespace {

// How the dialog ends: Cancel with 0; OK with IDOK to keep the plug-in or
// with IDCANCEL to remove it.
constexpr INT_PTR kEndCancel = 0;
constexpr INT_PTR kEndKeepPlugin = IDOK;
constexpr INT_PTR kEndRemovePlugin = IDCANCEL;

void CentreOnScreen(HWND dialog) {
  RECT box;
  if (!GetWindowRect(dialog, &box)) return;
  // Half of the space left over: a box 400 wide on a screen 1920 wide starts at 760.
  int x = (GetSystemMetrics(SM_CXSCREEN) - (box.right - box.left)) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - (box.bottom - box.top)) / 2;
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK QuestionProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until WM_INITDIALOG has stored the pointer. Windows sends some messages before that one,
  // so other cases must test it before use.
  const auto* question = reinterpret_cast<const UninstallQuestion*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      question = reinterpret_cast<const UninstallQuestion*>(lparam);
      SetWindowTextW(dialog, question->title.c_str());
      SetDlgItemTextW(dialog, IDC_UNINSTALL_TEXT, question->text.c_str());
      SetDlgItemTextW(dialog, IDC_UNINSTALL_PLUGIN, question->plugin_text.c_str());
      SetDlgItemTextW(dialog, IDOK, question->ok_text.c_str());
      SetDlgItemTextW(dialog, IDCANCEL, question->cancel_text.c_str());
      CheckDlgButton(dialog, IDC_UNINSTALL_PLUGIN,
                     question->plugin_box_visible && question->plugin_removal_asked ? BST_CHECKED : BST_UNCHECKED);
      ShowWindow(GetDlgItem(dialog, IDC_UNINSTALL_PLUGIN), question->plugin_box_visible ? SW_SHOW : SW_HIDE);
      CentreOnScreen(dialog);
      // TRUE lets Windows give the keyboard focus to the first control.
      return TRUE;
    }
    case WM_COMMAND:
      if (question == nullptr) return FALSE;
      if (LOWORD(wparam) == IDCANCEL) {  // the Cancel button, Escape or the close box
        EndDialog(dialog, kEndCancel);
        return TRUE;
      }
      if (LOWORD(wparam) == IDOK) {
        bool ticked = IsDlgButtonChecked(dialog, IDC_UNINSTALL_PLUGIN) == BST_CHECKED;
        switch (question->OnOk(ticked)) {
          case UninstallQuestion::OkAction::kKeepPlugin: EndDialog(dialog, kEndKeepPlugin); break;
          case UninstallQuestion::OkAction::kRemovePlugin: EndDialog(dialog, kEndRemovePlugin); break;
          case UninstallQuestion::OkAction::kWarnFirst: {
            int answer = MessageBoxW(dialog, question->warning_text.c_str(), question->warning_title.c_str(),
                                     MB_ICONWARNING | MB_OKCANCEL);
            // Anything but OK, Escape included, keeps the plug-in, and the uninstall still goes
            // ahead.
            EndDialog(dialog, answer == IDOK ? kEndRemovePlugin : kEndKeepPlugin);
            break;
          }
        }
        return TRUE;
      }
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

void WindowsInstallUi::ShowMessage(const std::wstring& title, const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_SYSTEMMODAL);
}

UninstallAnswer WindowsInstallUi::AskUninstall(const UninstallQuestion& question) {
  INT_PTR result = DialogBoxParamW(static_cast<HINSTANCE>(module_), MAKEINTRESOURCEW(IDD_UNINSTALL), nullptr,
                                   QuestionProc, reinterpret_cast<LPARAM>(&question));
  switch (result) {
    case kEndCancel: return UninstallAnswer::kCancel;
    case kEndKeepPlugin: return UninstallAnswer::kKeepPlugin;
    case kEndRemovePlugin: return UninstallAnswer::kRemovePlugin;
    // DialogBoxParamW returns -1 when it cannot create the dialog, which none of the end codes 0,
    // 1 and 2 uses.
    default: return UninstallAnswer::kNotShown;
  }
}
