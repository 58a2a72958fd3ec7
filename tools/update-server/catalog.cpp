#include "catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "store/file_id.h"

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool Catalog::Load(const std::string& config_path, std::string& error) {
  std::ifstream in(config_path);
  if (!in) {
    error = "cannot read " + config_path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword)) continue;
    if (keyword == "listen") {
      unsigned port = 0;
      if (!(words >> listen_address_ >> port) || port == 0 || port > 65535) {
        error = "line " + std::to_string(number) + ": listen ADDRESS PORT";
        return false;
      }
      listen_port_ = static_cast<uint16_t>(port);
    } else if (keyword == "product") {
      std::string name, directory;
      if (!(words >> name >> directory)) {
        error = "line " + std::to_string(number) + ": product NAME DIRECTORY";
        return false;
      }
      products_[name].directory = directory;
    } else if (keyword == "baseurl") {
      std::string name, url, flag;
      if (!(words >> name >> url)) {
        error = "line " + std::to_string(number) + ": baseurl NAME URL [preferred]";
        return false;
      }
      words >> flag;
      products_[name].base_urls.push_back({url, flag == "preferred"});
    } else {
      error = "line " + std::to_string(number) + ": unknown keyword " + keyword;
      return false;
    }
  }
  for (const auto& [name, entry] : products_) {
    if (entry.directory.empty()) {
      error = "product " + name + " has base URLs but no directory";
      return false;
    }
    if (entry.base_urls.empty()) {
      error = "product " + name + " has no base URL";
      return false;
    }
  }
  return true;
}

void Catalog::Rescan(ProductEntry& entry) {
  struct stat st;
  if (stat(entry.directory.c_str(), &st) != 0) {
    entry.scanned = false;
    entry.version = 0;
    return;
  }
  if (entry.scanned && SameTime(st.st_mtim, entry.scanned_mtime)) return;

  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "%016" PRIx64 "_0_", FileSystem::ComputeFileId("version.pcfg"));
  uint32_t best = 0;
  uint64_t best_size = 0;
  if (DIR* dir = opendir(entry.directory.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) != 0 || name.size() < 19 + 1 + 4 || name.compare(name.size() - 4, 4, ".pak") != 0) {
        continue;
      }
      std::string digits = name.substr(19, name.size() - 19 - 4);
      if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      unsigned long long version = std::stoull(digits);
      struct stat fst;
      if (version == 0 || version > 0xFFFFFFFFull || stat((entry.directory + "/" + name).c_str(), &fst) != 0 ||
          !S_ISREG(fst.st_mode)) {
        continue;
      }
      if (version > best) {
        best = static_cast<uint32_t>(version);
        best_size = static_cast<uint64_t>(fst.st_size);
      }
    }
    closedir(dir);
  }
  entry.scanned = true;
  entry.scanned_mtime = st.st_mtim;
  entry.version = best;
  entry.package_size = best_size > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(best_size);
  if (best_size > 0xFFFFFFFFull) entry.version = 0;
}

bool Catalog::Lookup(const std::string& product, UpdateProtocol::ProductInfo& out) {
  auto it = products_.find(product);
  if (it == products_.end()) return false;
  Rescan(it->second);
  if (it->second.version == 0) return false;
  out = UpdateProtocol::ProductInfo();
  out.version = it->second.version;
  out.package_size = it->second.package_size;
  out.base_urls = it->second.base_urls;
  return true;
}
