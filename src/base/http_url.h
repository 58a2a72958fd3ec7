// "scheme://host[:port][/path]" split into its parts, for the two HTTP clients
// (the downloader and the statistics reporter). Each client applies its own
// rules on top: which schemes it takes, what a host may hold, whether a path
// is required, and how the path is escaped.
#pragma once

#include <cstdint>
#include <string_view>

struct UrlParts {
  bool https = false;     // the scheme, either case: "http://" or "https://"
  std::string_view host;  // up to ':' or '/', as written
  bool has_port = false;  // a ':' followed the host
  uint32_t port = 0;      // its decimal digits, 0 when none
  uint32_t port_digits = 0;
  std::string_view path;  // from the first '/' after the host and port; empty when none
};

// False for another scheme or a port above 65535. Leading blanks are the
// caller's to skip.
bool SplitUrl(std::string_view url, UrlParts* out);
