// Conversions between code-page bytes and wide text.
//
// Windows: MultiByteToWideChar / WideCharToMultiByte with flags 0.
// Linux: iconv. Code page 0 (the system ANSI code page) is Windows-1252 there,
// the code page Wine gives the C and English locales, so that both builds
// decode configuration text the same way. Like Windows with flags 0, an invalid
// byte sequence becomes U+FFFD and an unmappable character becomes '?'.
#pragma once

#include <string>

namespace os {

constexpr unsigned kCodePageAnsi = 0;      // CP_ACP
constexpr unsigned kCodePageUtf8 = 65001;  // CP_UTF8

// Decodes a zero-terminated byte string. An empty input gives an empty result
// and true; an unknown code page gives an empty result and false.
bool MultiByteToWide(unsigned code_page, const char* bytes, std::wstring& out);

// Encodes a zero-terminated wide string, the same way.
bool WideToMultiByte(unsigned code_page, const wchar_t* text, std::string& out);

// Windows' system ANSI code page number (GetACP); 1252 on Linux.
unsigned AnsiCodePage();

}  // namespace os
