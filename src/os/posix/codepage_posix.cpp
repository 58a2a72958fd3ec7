/*
 * Converts text between numbered code pages and wide strings by way of iconv. Both public
 * functions map the number to an iconv name, open a converter for that one call, run the shared
 * loop in Convert and close the converter again. Null or empty text succeeds with an empty result
 * before the code page is looked at, so even an unknown number passes then.
 */
#include "os/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

namespace os {
namespace {

const char* IconvName(unsigned code_page) {
  switch (code_page) {
    case kCodePageAnsi: return "CP1252";
    case kCodePageUtf8: return "UTF-8";
    case 936: return "CP936";
    case 950: return "CP950";
    case 932: return "CP932";
    case 949: return "CP949";
    case 1200: return "UTF-16LE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: break;
  }
  if (code_page >= 1250 && code_page <= 1258) {
    // Per-thread storage keeps the returned pointer valid until this thread's next call that
    // reaches this branch; 1251 yields "CP1251".
    static thread_local char name[16];
    std::snprintf(name, sizeof(name), "CP%u", code_page);
    return name;
  }
  return nullptr;
}

// Runs iconv over the whole input. On an invalid or unmappable unit it writes
// `replacement` and skips `skip` input bytes, as Windows does with flags 0.
bool Convert(iconv_t cd, const char* in, size_t in_len, size_t skip, const char* replacement, size_t replacement_len,
             std::string& out) {
  out.clear();
  // Only a working buffer, not a limit on the output: 3 input bytes get 28 bytes, and a fuller
  // result takes further rounds.
  std::string buf(in_len * 4 + 16, '\0');
  char* src = const_cast<char*>(in);
  size_t src_left = in_len;
  while (src_left > 0) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (r != static_cast<size_t>(-1)) break;
    // The buffer was full; src and src_left already stand behind the converted part, so the next
    // round resumes there.
    if (errno == E2BIG) continue;
    if (errno == EILSEQ || errno == EINVAL) {
      // iconv stops at the offending unit. For UTF-8 input "a", 0xFF, "b" it converts "a", the
      // replacement stands in for 0xFF, one byte is skipped and "b" follows.
      out.append(replacement, replacement_len);
      size_t n = skip < src_left ? skip : src_left;
      src += n;
      src_left -= n;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

unsigned AnsiCodePage() { return 1252; }

bool MultiByteToWide(unsigned code_page, const char* bytes, std::wstring& out) {
  out.clear();
  if (bytes == nullptr || *bytes == '\0') return true;
  const char* name = IconvName(code_page);
  if (name == nullptr) return false;
  iconv_t cd = iconv_open("WCHAR_T", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  const wchar_t replacement = 0xFFFD;
  std::string raw;
  bool ok =
      Convert(cd, bytes, std::strlen(bytes), 1, reinterpret_cast<const char*>(&replacement), sizeof(wchar_t), raw);
  iconv_close(cd);
  if (!ok) return false;
  // raw holds the bytes of whole wchar_t values, hence the division to get a character count.
  out.assign(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
  return true;
}

bool WideToMultiByte(unsigned code_page, const wchar_t* text, std::string& out) {
  out.clear();
  if (text == nullptr || *text == L'\0') return true;
  const char* name = IconvName(code_page);
  if (name == nullptr) return false;
  iconv_t cd = iconv_open(name, "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool ok = Convert(cd, reinterpret_cast<const char*>(text), std::wcslen(text) * sizeof(wchar_t), sizeof(wchar_t), "?",
                    1, out);
  iconv_close(cd);
  // Convert may have appended part of the text before it failed; callers get an empty string
  // instead.
  if (!ok) out.clear();
  return ok;
}

}  // namespace os
