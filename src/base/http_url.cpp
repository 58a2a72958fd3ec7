/*
 * Splits an http or https URL in one left-to-right pass without copying: host and path are views
 * into the caller's text, which must outlive them. After a false return the parts may be partly
 * filled.
 */
#include "base/http_url.h"

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool SplitUrl(std::string_view url, UrlParts* out) {
  *out = UrlParts();
  if (StartsWithNoCase(url, "http://")) {
    url.remove_prefix(7);
  } else if (StartsWithNoCase(url, "https://")) {
    out->https = true;
    url.remove_prefix(8);
  } else {
    return false;
  }
  size_t pos = url.find_first_of(":/");
  if (pos == std::string_view::npos) pos = url.size();
  out->host = url.substr(0, pos);
  if (pos < url.size() && url[pos] == ':') {
    out->has_port = true;
    ++pos;
    while (pos < url.size() && url[pos] >= '0' && url[pos] <= '9') {
      out->port = out->port * 10 + static_cast<uint32_t>(url[pos] - '0');
      // Checked after each digit, so the 32-bit value cannot wrap however many digits follow: 6553
      // then 6 makes 65536 and fails.
      if (out->port > 65535) return false;
      ++pos;
      ++out->port_digits;
    }
    // Whatever stands between the digits and the next slash is skipped: ":80x/a" gives port 80 and
    // path "/a".
    pos = url.find('/', pos);
  }
  if (pos != std::string_view::npos && pos < url.size()) out->path = url.substr(pos);
  return true;
}
