/*
 * Splits a download URL into the host, port and escaped path a request needs, plus the base URL up
 * to the last slash. ParseDownloadUrl skips leading spaces, lets SplitUrl cut the text, checks
 * host and port, and passes both path forms through EscapeUrlPath.
 */
#include "store/download_url.h"

#include <cctype>

#include "base/http_url.h"

namespace FileSystem {

namespace {

constexpr size_t kMaxHostLength = 255;

// The cast matters: isxdigit is undefined for negative values, which bytes from 0x80 up become
// where char is signed.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool NeedsEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return true;
    default: return false;
  }
}

}  // namespace

std::string EscapeUrlPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      // Existing escapes are kept so that they are not escaped twice: "%20" stays, while "%zz"
      // becomes "%25zz" and a cut-off "%2" becomes "%252".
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

// Use *out only after true; a URL refused for its missing path may already have set the port.
bool ParseDownloadUrl(std::string_view url, DownloadUrl* out) {
  *out = DownloadUrl();
  size_t i = 0;
  while (i < url.size() && url[i] == ' ') ++i;
  url.remove_prefix(i);
  UrlParts parts;
  if (!SplitUrl(url, &parts)) return false;
  const std::string scheme = parts.https ? "https://" : "http://";
  std::string_view host = parts.host;
  // The host goes into the request's Host line as it stands.
  if (host.empty() || host.size() > kMaxHostLength) return false;
  for (char c : host) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  std::string base = scheme + std::string(host);

  if (parts.has_port) {
    if (parts.port_digits == 0 || parts.port == 0) return false;
    out->port = static_cast<uint16_t>(parts.port);
    base += ':' + std::to_string(parts.port);
  }
  if (parts.path.empty()) return false;

  std::string_view path = parts.path;
  // For "/a/b c.bin" the base URL ends in "/a/" and the path becomes "/a/b%20c.bin".
  const size_t last_slash = path.rfind('/');
  // Escaped like the path, so the Referer line never carries raw control bytes.
  base += EscapeUrlPath(path.substr(0, last_slash + 1));
  out->host = std::string(host);
  out->path = EscapeUrlPath(path);
  out->base_url = std::move(base);
  return true;
}

}  // namespace FileSystem
