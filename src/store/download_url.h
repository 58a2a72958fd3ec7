// The URLs a downloader fetches: "http://" or "https://" (any case, both
// fetched over plain TCP), a host, an optional decimal port and a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace FileSystem {

struct DownloadUrl {
  std::string host;
  uint16_t port = 80;
  std::string path;      // escaped, from the first '/' after the host
  std::string base_url;  // lower-case scheme, host, ":port" when given, path up to its last '/'
};

// False for another scheme, an empty host or one holding blanks or control
// bytes, a port outside 1-65535, or no '/' after the host.
bool ParseDownloadUrl(std::string_view url, DownloadUrl* out);

// '%' with two hexadecimal digits stays; any other '%' becomes "%25"; the
// bytes 0x00-0x20, '"', '<', '>', '\', '^', '`', '{', '|', '}' and 0x7F-0xFF
// become '%' and two upper-case hexadecimal digits.
std::string EscapeUrlPath(std::string_view path);

}  // namespace FileSystem
