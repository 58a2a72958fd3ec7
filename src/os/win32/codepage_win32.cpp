/*
 * Converts null-terminated text between a code page and UTF-16 in two passes, the first to measure
 * and the second to fill the string. Null or empty input succeeds with an empty result, and a
 * failed conversion returns false with the output empty.
 */
#include <windows.h>

#include "os/codepage.h"

namespace os {

unsigned AnsiCodePage() { return GetACP(); }

bool MultiByteToWide(unsigned code_page, const char* bytes, std::wstring& out) {
  out.clear();
  if (bytes == nullptr || *bytes == '\0') return true;
  int n = MultiByteToWideChar(code_page, 0, bytes, -1, nullptr, 0);
  if (n <= 0) return false;
  // The count includes the terminator because the input length is given as -1: "abc" measures 4
  // and is cut back to 3 below.
  out.resize(static_cast<size_t>(n));
  if (MultiByteToWideChar(code_page, 0, bytes, -1, out.data(), n) != n) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n) - 1);  // drop the terminator
  return true;
}

bool WideToMultiByte(unsigned code_page, const wchar_t* text, std::string& out) {
  out.clear();
  if (text == nullptr || *text == L'\0') return true;
  int n = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  if (WideCharToMultiByte(code_page, 0, text, -1, out.data(), n, nullptr, nullptr) != n) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n) - 1);
  return true;
}

}  // namespace os
