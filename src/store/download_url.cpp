#include "store/download_url.h"

#include <cctype>

namespace FileSystem {

namespace {

constexpr size_t kMaxHostLength = 255;

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool NeedsEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string EscapeUrlPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      if (i + 2 < path.size() && IsHexDigit(path[i + 1]) && IsHexDigit(path[i + 2])) {
        out += '%';
      } else {
        out += "%25";
      }
    } else if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ParseDownloadUrl(std::string_view url, DownloadUrl* out) {
  *out = DownloadUrl();
  size_t i = 0;
  while (i < url.size() && url[i] == ' ') ++i;
  url.remove_prefix(i);
  std::string scheme;
  if (StartsWithNoCase(url, "http://")) {
    scheme = "http://";
  } else if (StartsWithNoCase(url, "https://")) {
    scheme = "https://";
  } else {
    return false;
  }
  url.remove_prefix(scheme.size());

  size_t end = 0;
  while (end < url.size() && url[end] != ':' && url[end] != '/') ++end;
  std::string_view host = url.substr(0, end);
  // The host goes into the request's Host line as it stands.
  if (host.empty() || host.size() > kMaxHostLength) return false;
  for (char c : host) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  std::string base = scheme + std::string(host);

  size_t pos = end;
  if (pos < url.size() && url[pos] == ':') {
    ++pos;
    uint32_t port = 0;
    size_t digits = 0;
    while (pos < url.size() && url[pos] >= '0' && url[pos] <= '9') {
      port = port * 10 + static_cast<uint32_t>(url[pos] - '0');
      if (port > 65535) return false;
      ++pos;
      ++digits;
    }
    if (digits == 0 || port == 0) return false;
    out->port = static_cast<uint16_t>(port);
    base += ':' + std::to_string(port);
    while (pos < url.size() && url[pos] != '/') ++pos;
  }
  if (pos >= url.size() || url[pos] != '/') return false;

  std::string_view path = url.substr(pos);
  const size_t last_slash = path.rfind('/');
  // Escaped like the path, so the Referer line never carries raw control bytes.
  base += EscapeUrlPath(path.substr(0, last_slash + 1));
  out->host = std::string(host);
  out->path = EscapeUrlPath(path);
  out->base_url = std::move(base);
  return true;
}

}  // namespace FileSystem
