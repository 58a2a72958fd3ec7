/*
 * Expands integer conversions in a text by scanning it once from left to right. Each accepted
 * specifier is cut out and given to swprintf alone with one number, so the whole text never serves
 * as a format. With 42, "%d%%" becomes "42%".
 */
#include "launcher/text_format.h"

#include <cwchar>

namespace {

// Moves past a run of digits; false when it is longer than two.
bool SkipDigits(const std::wstring& text, size_t& at) {
  // `at` moves past the whole run even when it is too long.
  const size_t start = at;
  while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') ++at;
  return at - start <= 2;
}

}  // namespace

std::wstring FormatWithNumber(const std::wstring& format, int number, size_t max_length) {
  return FormatWithNumbers(format, &number, 1, max_length);
}

std::wstring FormatWithNumbers(const std::wstring& format, const int* numbers, size_t count, size_t max_length) {
  std::wstring out;
  size_t taken = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != L'%') {
      out.push_back(format[i++]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == L'%') {
      out.push_back(L'%');
      i += 2;
      continue;
    }
    // %[flags][width][.precision]conversion; flags - + space 0; width and
    // precision of at most two digits (the result must fit its buffer).
    size_t end = i + 1;
    while (end < format.size() && std::wcschr(L"-+ 0", format[end]) != nullptr) ++end;
    bool fits = SkipDigits(format, end);
    if (end < format.size() && format[end] == L'.') {
      ++end;
      // SkipDigits stands first so that `end` passes the precision even when the width already
      // failed.
      fits = SkipDigits(format, end) && fits;
    }
    const bool integer =
        fits && end < format.size() && (format[end] == L'd' || format[end] == L'i' || format[end] == L'u');
    if (!integer) {
      // Only the percent sign is copied; the rest is scanned again as plain text, so "%s" and
      // "%123d" come out unchanged.
      out.push_back(format[i++]);
      continue;
    }
    std::wstring spec = format.substr(i, end - i + 1);
    // With numbers 3 and 7, a third conversion gets 7 again.
    const int number = numbers[taken < count ? taken : count - 1];
    ++taken;
    wchar_t buffer[128];
    int n = std::swprintf(buffer, 128, spec.c_str(), spec.back() == L'u' ? static_cast<unsigned>(number) : number);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    i = end + 1;
  }
  // The cut comes after expansion and can fall inside a number.
  if (out.size() > max_length) out.resize(max_length);
  return out;
}
