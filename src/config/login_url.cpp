/*
 * Builds the login URL by reading three values from an ini file and putting them into a format
 * string taken from the configuration. BuildLoginUrl gathers the format and the values, and
 * FormatLoginUrl does the substitution by hand, so the format never reaches a printf function.
 */
#include "config/login_url.h"

#include <cstdio>
#include <vector>

#include "base/text_convert.h"
#include "config/config_mgr.h"
#include "config/ini_file.h"

namespace {

constexpr size_t kMaxLoginUrl = 2047;
constexpr size_t kIniValueBuffer = 1024;

bool ReadWholeFile(const char* path, std::vector<char>& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

}  // namespace

std::wstring FormatLoginUrl(const std::wstring& format, const std::wstring values[3]) {
  std::wstring out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    wchar_t c = format[i];
    // A '%' that ends the format has no character after it to inspect, so it is copied like plain
    // text.
    if (c != L'%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    wchar_t d = format[i + 1];
    size_t spec = 0;  // characters after '%' that form a string placeholder
    if (d == L's' || d == L'S') {
      spec = 1;
    } else if ((d == L'l' || d == L'w') && i + 2 < format.size() && format[i + 2] == L's') {
      spec = 2;
    }
    if (d == L'%') {
      out.push_back(L'%');
      ++i;
    } else if (spec != 0) {
      if (next < 3) out += values[next];
      ++next;
      // Skips the rest of the placeholder: for "%ls" i moves from '%' to 's', and the loop's own
      // step then passes the 's'.
      i += spec;
    } else {
      // Copies the '%' alone; for "%d" the next turn copies the 'd', so both characters survive.
      out.push_back(c);
    }
  }
  return out;
}

std::wstring BuildLoginUrl(const ConfigMgr& config, const char* ini_path) {
  std::wstring format;
  config.GetWideString("Config.Login.Url", format);

  std::wstring values[3];
  std::vector<char> data;
  if (ReadWholeFile(ini_path, data)) {
    KIniFile ini;
    ini.LoadFromMemory(data.data(), data.size());
    const char* keys[3] = {"uid", "filename", "token"};
    for (int i = 0; i < 3; ++i) {
      char buffer[kIniValueBuffer];
      ini.GetString("frhlw", keys[i], "", buffer, sizeof(buffer));
      // The keys' order fixes the placeholders' order: uid fills the first, filename the second,
      // token the third.
      ToWide(buffer, os::kCodePageUtf8, values[i]);
    }
  }
  std::wstring url = FormatLoginUrl(format, values);
  if (url.size() > kMaxLoginUrl) url.resize(kMaxLoginUrl);
  return url;
}
