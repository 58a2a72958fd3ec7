/*
 * Reads the operator's catalog and answers which release, package size and base URLs a player
 * gets. Load parses the file, then checks the pinned releases against the publish directories.
 * ApplyHalts belongs between Load and the first Lookup, because until it runs a halted rollout is
 * served at the catalog's share. Lookup and NewestRelease may refresh what an entry knows of its
 * directory, so both can change the catalog. In an entry, 0 as a release or line number means that
 * the line was not given.
 */
#include "catalog.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base_url_order.h"
#include "releases.h"

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string LineText(int number) { return "line " + std::to_string(number) + ": "; }

bool ParseRelease(const std::string& text, uint32_t& release) {
  // Digits only and at most five of them, so stoul can neither throw nor overflow. 99999 gets past
  // this test and is refused by the range below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::stoul(text);
  if (value == 0 || value > 0xFFFF) return false;  // versions are 16-bit in the store
  release = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// The old contents go first, so a failed Load leaves a partly filled catalog. Load into a fresh
// object while another one is serving.
bool Catalog::Load(const std::string& config_path, std::string& error) {
  *this = Catalog();
  // Set before Parse, so that a state line in the file replaces this default.
  state_path_ = config_path + ".state";
  return Parse(config_path, error) && Resolve(error);
}

bool Catalog::Parse(const std::string& config_path, std::string& error) {
  std::ifstream in(config_path);
  if (!in) {
    error = "cannot read " + config_path;
    return false;
  }
  std::string line;
  int number = 0;
  // Lines naming a product before (or without) its product line.
  std::map<std::string, int> first_mention;
  while (std::getline(in, line)) {
    ++number;
    // A '#' cuts the line even inside a word, so no name, path or URL in the catalog can contain
    // one.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string keyword, extra;
    if (!(words >> keyword)) continue;
    auto fail = [&](const std::string& text) {
      error = LineText(number) + text;
      return false;
    };
    if (keyword == "listen") {
      // Wider than the 16-bit port it ends in, so that 70000 is seen and refused instead of
      // wrapping round.
      unsigned port = 0;
      if (!(words >> listen_address_ >> port) || port == 0 || port > 65535) return fail("listen ADDRESS PORT");
      listen_port_ = static_cast<uint16_t>(port);
    } else if (keyword == "maxclients") {
      long long count = 0;
      if (!(words >> count) || count < 1 || count > 1000000) return fail("maxclients N (1 to 1000000)");
      max_clients_ = static_cast<size_t>(count);
    } else if (keyword == "state") {
      if (!(words >> state_path_)) return fail("state FILE");
    } else if (keyword == "product") {
      std::string name, directory;
      if (!(words >> name >> directory)) return fail("product NAME DIRECTORY");
      // Any line that names a product creates its entry, so lines may come in any order.
      // product_line stays 0 until the product line itself is read, which is how a second one is
      // noticed.
      ProductEntry& entry = products_[name];
      if (entry.product_line != 0) {
        return fail("product " + name + " is already defined on line " + std::to_string(entry.product_line));
      }
      entry.directory = directory;
      entry.product_line = number;
    } else if (keyword == "baseurl") {
      std::string name, url, flag;
      if (!(words >> name >> url)) return fail("baseurl NAME URL [preferred]");
      if ((words >> flag) && flag != "preferred") return fail("baseurl NAME URL [preferred]: unknown flag " + flag);
      products_[name].base_urls.push_back({url, flag == "preferred"});
      // emplace keeps the number already stored, so this remains the first line that named the
      // product.
      first_mention.emplace(name, number);
    } else if (keyword == "announce") {
      std::string name, release;
      if (!(words >> name >> release) || (words >> extra)) return fail("announce NAME RELEASE");
      ProductEntry& entry = products_[name];
      if (entry.announce_line != 0) return fail("a second announce line for " + name);
      if (!ParseRelease(release, entry.announce)) return fail("release " + release + " is no version (1 to 65535)");
      entry.announce_line = number;
      first_mention.emplace(name, number);
    } else if (keyword == "rollout") {
      std::string name, release, percent;
      if (!(words >> name >> release >> percent) || (words >> extra)) return fail("rollout NAME RELEASE PERCENT");
      ProductEntry& entry = products_[name];
      if (entry.rollout_line != 0) return fail("a second rollout line for " + name);
      if (!ParseRelease(release, entry.rollout)) return fail("release " + release + " is no version (1 to 65535)");
      // Both "25" and "25%" are accepted.
      if (!percent.empty() && percent.back() == '%') percent.pop_back();
      if (!Rollout::ParsePercent(percent, entry.rollout_hundredths)) {
        return fail("percent " + percent + " is not 0 to 100 with at most two decimals");
      }
      // Without a halt the catalog's share is the one served; ApplyHalts may replace it.
      entry.served_hundredths = entry.rollout_hundredths;
      entry.rollout_line = number;
      first_mention.emplace(name, number);
    } else if (keyword == "halt") {
      std::string name;
      if (!(words >> name) || (words >> extra)) return fail("halt NAME");
      ProductEntry& entry = products_[name];
      if (entry.halt_line != 0) return fail("a second halt line for " + name);
      entry.halt = true;
      entry.halt_line = number;
      first_mention.emplace(name, number);
    } else if (keyword == "spread") {
      std::string name;
      if (!(words >> name) || (words >> extra)) return fail("spread NAME");
      products_[name].spread = true;
      first_mention.emplace(name, number);
    } else {
      return fail("unknown keyword " + keyword);
    }
  }
  // These checks compare lines with each other, so they wait until the whole file is read.
  for (const auto& [name, entry] : products_) {
    if (entry.product_line == 0) {
      error = LineText(first_mention[name]) + name + " has no product line";
      return false;
    }
    if (entry.base_urls.empty()) {
      error = LineText(entry.product_line) + "product " + name + " has no base URL";
      return false;
    }
    if (entry.rollout != 0 && entry.announce == 0) {
      error = LineText(entry.rollout_line) + "a rollout of " + name + " needs an announce line for everyone else";
      return false;
    }
    // With release 12 announced, a rollout of 12 or 11 is refused and 13 is accepted.
    if (entry.rollout != 0 && entry.rollout <= entry.announce) {
      error = LineText(entry.rollout_line) + "the rollout release of " + name + " must be newer than release " +
              std::to_string(entry.announce) + " it announces";
      return false;
    }
    if (entry.halt && entry.rollout == 0) {
      error = LineText(entry.halt_line) + name + " has no rollout to halt";
      return false;
    }
  }
  return true;
}

bool Catalog::Resolve(std::string& error) {
  for (auto& [name, entry] : products_) {
    // Nothing is pinned here, and no rollout is skipped either: Parse refuses a rollout without an
    // announce line.
    if (entry.announce == 0) continue;
    std::map<uint32_t, uint32_t> releases;
    if (!Releases::Scan(entry.directory, releases)) {
      error = LineText(entry.product_line) + "cannot read the publish directory " + entry.directory;
      return false;
    }
    // The announced release and the rollout pass the same checks, each with its own line number
    // for errors; a rollout of 0 means there is none.
    for (auto [release, line] : {std::pair{entry.announce, entry.announce_line}, {entry.rollout, entry.rollout_line}}) {
      if (release == 0) continue;
      auto it = releases.find(release);
      if (it == releases.end()) {
        error = LineText(line) + "release " + std::to_string(release) + " of " + name + " is not published in " +
                entry.directory;
        return false;
      }
      std::vector<std::string> problems;
      // A false result means the check itself could not be done; gaps it finds in the release
      // arrive in `problems`. Three of them are reported as the first "(and 2 more)".
      if (!Releases::Check(entry.directory, release, problems, error)) {
        error = LineText(line) + error;
        return false;
      }
      if (!problems.empty()) {
        error = LineText(line) + "release " + std::to_string(release) + " of " + name +
                " is incomplete: " + problems.front() +
                (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "");
        return false;
      }
      entry.package_sizes[release] = it->second;
    }
  }
  return true;
}

// A rollout served at 10 % stays at 1000 hundredths when its halt line arrives together with a
// raise to 50 %, and a note tells the operator. `next` lists only halted products, so a share is
// forgotten once the halt line goes. `next` is cleared first and must not be the same object as
// `stored`.
void Catalog::ApplyHalts(const HaltState& stored, const Catalog* serving, HaltState& next,
                         std::vector<std::string>& notes) {
  next.clear();
  for (auto& [name, entry] : products_) {
    entry.served_hundredths = entry.rollout_hundredths;
    if (!entry.halt) continue;
    auto kept = stored.find(name);
    // A kept share counts only for the release it was frozen at; a halt on another release does
    // not inherit it.
    if (kept != stored.end() && kept->second.release == entry.rollout) {
      entry.served_hundredths = kept->second.hundredths;
    } else if (serving != nullptr) {
      auto old = serving->products_.find(name);
      if (old != serving->products_.end() && old->second.rollout == entry.rollout) {
        // The share really served, not the one the old catalog asked for, so an earlier freeze
        // carries over.
        entry.served_hundredths = old->second.served_hundredths;
      }
    }
    next[name] = {entry.rollout, entry.served_hundredths};
    if (entry.served_hundredths != entry.rollout_hundredths) {
      notes.push_back(name + ": the rollout of release " + std::to_string(entry.rollout) + " is halted at " +
                      Rollout::FormatPercent(entry.served_hundredths) + " %; the catalog's " +
                      Rollout::FormatPercent(entry.rollout_hundredths) + " % waits until the halt line goes");
    }
  }
}

// Scans the directory only when its modification time differs from that of the last scan. That
// time moves when files are added, removed or renamed in it, not when a file's contents are
// rewritten in place.
void Catalog::Rescan(ProductEntry& entry) {
  struct stat st;
  if (stat(entry.directory.c_str(), &st) != 0) {
    // Forgetting the scan makes the directory be read again once it is back, even with the same
    // time.
    entry.scanned = false;
    entry.newest = 0;
    return;
  }
  if (entry.scanned && SameTime(st.st_mtim, entry.scanned_mtime)) return;
  std::map<uint32_t, uint32_t> releases;
  Releases::Scan(entry.directory, releases);
  entry.scanned = true;
  // This time was taken before the scan. One taken afterwards could hide a release published
  // during the scan until the next change.
  entry.scanned_mtime = st.st_mtim;
  // The map is ordered by release, so its last entry is the newest.
  entry.newest = releases.empty() ? 0 : releases.rbegin()->first;
  entry.newest_size = releases.empty() ? 0 : releases.rbegin()->second;
}

// Looks at the directory even for a pinned product; Lookup ignores the result there.
uint32_t Catalog::NewestRelease(const std::string& product) {
  auto it = products_.find(product);
  if (it == products_.end()) return 0;
  Rescan(it->second);
  return it->second.newest;
}

bool Catalog::Lookup(const std::string& product, uint32_t address, UpdateProtocol::ProductInfo& out) {
  auto it = products_.find(product);
  if (it == products_.end()) return false;
  ProductEntry& entry = it->second;
  out = UpdateProtocol::ProductInfo();
  // One bucket per address and product decides both the rollout and the URL order.
  const uint32_t bucket = Rollout::Bucket(address, product);
  if (entry.announce == 0) {
    Rescan(entry);
    if (entry.newest == 0) return false;
    out.version = entry.newest;
    out.package_size = entry.newest_size;
  } else {
    out.version = entry.PlanNow().ReleaseFor(bucket);
    // Resolve stored a size for the announced release and for the rollout, if there is one.
    out.package_size = entry.package_sizes[out.version];
  }
  out.base_urls = entry.spread ? BaseUrlOrder::Spread(entry.base_urls, bucket) : entry.base_urls;
  return true;
}
