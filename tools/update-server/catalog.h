// What the reference update server knows: per product (the loader's query
// text), the publish directory it serves, the base URLs it announces and the
// releases it announces. A release is a version of the version file; its
// answer is that version and the size of its full download package
// ("<file id of version.pcfg>_0_<version>.pak"). A product without an
// "announce" line follows the newest release of its directory (read again
// when the directory changes); one with it is pinned, and a publish changes
// nothing until the operator changes the catalog.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "halt_state.h"
#include "rollout.h"
#include "update/update_protocol.h"

struct ProductEntry {
  std::string directory;
  std::vector<UpdateProtocol::BaseUrlRecord> base_urls;
  int product_line = 0;
  uint32_t announce = 0;  // 0: the newest release
  int announce_line = 0;
  uint32_t rollout = 0;             // a newer release for some players, or 0
  uint32_t rollout_hundredths = 0;  // as the catalog says
  int rollout_line = 0;
  bool halt = false;
  int halt_line = 0;
  bool spread = false;  // each player gets the base URLs in its own order
  // The share actually served: the catalog's, or where a halt froze it.
  uint32_t served_hundredths = 0;
  // Package sizes of the pinned releases, found when the catalog is resolved.
  std::map<uint32_t, uint32_t> package_sizes;
  // The newest release, for a product that follows it.
  struct timespec scanned_mtime = {0, 0};
  bool scanned = false;
  uint32_t newest = 0;
  uint32_t newest_size = 0;

  Rollout::Plan PlanNow() const { return {announce, rollout, served_hundredths}; }
};

class Catalog {
 public:
  // Lines ('#' starts a comment):
  //   listen ADDRESS PORT
  //   maxclients N                       connections held at once (4096)
  //   state FILE                         where halts are kept (CONFIG.state)
  //   product NAME DIRECTORY
  //   baseurl NAME URL [preferred]
  //   announce NAME RELEASE              what everyone gets (the newest release)
  //   rollout NAME RELEASE PERCENT       a newer release for PERCENT of players
  //   halt NAME                          stop the rollout where it stands
  //   spread NAME                        each player gets the base URLs in its own order
  // Then every release named must be published in its product's directory
  // with every package a player of it may fetch. Errors name their line.
  bool Load(const std::string& config_path, std::string& error);

  // Freezes the rollout of every halted product: at the share `stored` keeps
  // for that release, else at the share `serving` (the catalog in force, or
  // null) serves it, else at the catalog's share. `next` receives what is to
  // be kept; `notes` says where the catalog's share is not the one served.
  void ApplyHalts(const HaltState& stored, const Catalog* serving, HaltState& next, std::vector<std::string>& notes);

  // The answer for a player (IPv4 address in host byte order) of a product;
  // false when the product is unknown or has nothing published yet.
  bool Lookup(const std::string& product, uint32_t address, UpdateProtocol::ProductInfo& out);

  // The release a product follows when it has no announce line, 0 when none.
  uint32_t NewestRelease(const std::string& product);

  const std::map<std::string, ProductEntry>& products() const { return products_; }
  const std::string& listen_address() const { return listen_address_; }
  uint16_t listen_port() const { return listen_port_; }
  size_t max_clients() const { return max_clients_; }
  const std::string& state_path() const { return state_path_; }

 private:
  bool Parse(const std::string& config_path, std::string& error);
  bool Resolve(std::string& error);
  void Rescan(ProductEntry& entry);

  std::string listen_address_ = "127.0.0.1";
  uint16_t listen_port_ = 9009;
  size_t max_clients_ = 4096;
  std::string state_path_;
  std::map<std::string, ProductEntry> products_;
};
