/*
 * Decides from the text alone, without touching the disk, whether a relative path or single name
 * may be used. The path is cut at either kind of slash and each component must pass the character,
 * dot and device-name checks; one failure refuses the whole path.
 */
#include "base/path_names.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t FoldCase(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

// "con", "nul.txt", "COM1 " ...: Windows opens the device, wherever the
// name stands in the path.
bool IsDeviceName(const std::wstring& component) {
  // Cut at the first dot, then stripped of trailing blanks: "NUL .tar.gz" becomes "nul".
  std::wstring base = component.substr(0, component.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = FoldCase(c);
  if (base == L"con" || base == L"prn" || base == L"aux" || base == L"nul" || base == L"conin$" || base == L"conout$") {
    return true;
  }
  // Exactly four characters, so "com1" is a device but "com10" is not.
  if (base.size() == 4 && (base.compare(0, 3, L"com") == 0 || base.compare(0, 3, L"lpt") == 0)) {
    const wchar_t n = base[3];
    return (n >= L'0' && n <= L'9') || n == 0xB9 || n == 0xB2 || n == 0xB3;  // also superscript 1, 2, 3
  }
  return false;
}

bool IsSafeComponent(const std::wstring& component) {
  if (component.empty()) return false;
  bool only_dots_and_blanks = true;
  for (wchar_t c : component) {
    if (c < 0x20) return false;
    switch (c) {
      case L'<':
      case L'>':
      case L':':
      case L'"':
      case L'|':
      case L'?':
      case L'*': return false;
      default: break;
    }
    if (c != L'.' && c != L' ') only_dots_and_blanks = false;
  }
  // Refusing components of only dots and blanks keeps ".." from climbing out of the folder.
  return !only_dots_and_blanks && !IsDeviceName(component);
}

}  // namespace

bool IsInsidePath(const std::wstring& path) {
  if (path.empty() || IsSeparator(path.front())) return false;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    // Doubled or trailing separators yield an empty component, so "a//b" and "a/" are refused.
    if (!IsSafeComponent(path.substr(start, end - start))) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool IsPlainName(const std::wstring& name) {
  for (wchar_t c : name) {
    if (IsSeparator(c)) return false;
  }
  return IsInsidePath(name);
}
