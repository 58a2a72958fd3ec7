// What the reference update server knows: per product, the publish directory
// it serves and the base URLs it announces. The current version of the
// version file is read from the publish directory itself: the newest full
// download package of "version.pcfg" ("<file id>_0_<version>.pak") names it,
// and its size is that package's size. A directory that changed is read again.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "update/update_protocol.h"

struct ProductEntry {
  std::string directory;
  std::vector<UpdateProtocol::BaseUrlRecord> base_urls;
  // Cached scan of the directory.
  struct timespec scanned_mtime = {0, 0};
  bool scanned = false;
  uint32_t version = 0;
  uint32_t package_size = 0;
};

class Catalog {
 public:
  // Lines: "listen ADDRESS PORT", "product NAME DIRECTORY",
  // "baseurl NAME URL [preferred]"; '#' starts a comment.
  bool Load(const std::string& config_path, std::string& error);

  // The answer for a product; false when the product is unknown or has no
  // published version file yet.
  bool Lookup(const std::string& product, UpdateProtocol::ProductInfo& out);

  const std::string& listen_address() const { return listen_address_; }
  uint16_t listen_port() const { return listen_port_; }

 private:
  void Rescan(ProductEntry& entry);

  std::string listen_address_ = "127.0.0.1";
  uint16_t listen_port_ = 9009;
  std::map<std::string, ProductEntry> products_;
};
