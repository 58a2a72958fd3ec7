// The conversions every configuration text goes through.
#pragma once

#include <string>

#include "os/codepage.h"

// Bytes in `code_page` (0 = system ANSI, 65001 = UTF-8) to wide text. An empty
// input gives an empty result and true; a conversion error an empty result and false.
inline bool ToWide(const char* bytes, unsigned code_page, std::wstring& out) {
  return os::MultiByteToWide(code_page, bytes, out);
}
inline bool ToWide(const std::string& bytes, unsigned code_page, std::wstring& out) {
  return ToWide(bytes.c_str(), code_page, out);
}

// Wide text back to bytes in `code_page`, the inverse of ToWide.
inline bool FromWide(const std::wstring& text, unsigned code_page, std::string& out) {
  return os::WideToMultiByte(code_page, text.c_str(), out);
}

// Wide text to the system ANSI code page.
inline bool ToAnsi(const std::wstring& text, std::string& out) {
  return os::WideToMultiByte(os::kCodePageAnsi, text.c_str(), out);
}
