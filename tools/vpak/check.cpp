// vpak check PUBLISH_DIR [--key PUBLIC_KEY]: every version of a publish
// directory as a loader reads it. For each version of the version file: its
// own package, then every package the version file points at, checked as the
// engine checks a received package (size and index size as announced,
// header, index, content checks) and every entry decoded; the entries must be
// the file or the group members at the versions announced, so that a group
// fetched from its full package or a delta becomes ready. With a key the
// signed manifest of each version must be the publisher's and list every one
// of those packages with its size and SHA-256.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "package_check.h"
#include "store/file_id.h"
#include "update/download_package.h"
#include "update/package_manifest.h"
#include "update/version_file.h"

using namespace FileSystem;
namespace fs = std::filesystem;

namespace Vpak {

namespace {

std::string Hex(uint64_t id) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64, id);
  return text;
}

bool ReadBytes(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// What one package must hold: (id, version, deleted) per entry, in any order.
using Expected = std::set<std::tuple<uint64_t, uint16_t, bool>>;

class Checker {
 public:
  Checker(const fs::path& publish, const Signing::PublicKey* key) : publish_(publish), key_(key) {}

  // Checks one version; returns its problems.
  // `newest`: the version loaders are offered now, which a loader with the
  // key accepts only signed; older ones may predate signing.
  std::vector<std::string> CheckVersion(uint16_t version, bool newest, VersionFile::Contents& contents,
                                        std::string& summary) {
    std::vector<std::string> problems;
    used_.clear();
    const std::string name = DownloadPackage::Name(ComputeFileId("version.pcfg"), 0, version);
    std::string bytes;
    used_[name] = 0;
    checked_.insert(name);
    if (!ReadPublishedVersionFile(publish_.string(), version, bytes, problems) ||
        !VersionFile::Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), contents)) {
      if (problems.empty())
        problems.push_back("version.pcfg of version " + std::to_string(version) + " cannot be read");
      return problems;
    }
    size_t files = 0, deleted = 0;
    auto single = [&](const VersionFile::Entry& e) {
      if (e.deleted) {
        ++deleted;
        return;
      }
      ++files;
      Package(e.id, 0, e.version, e.package_size, DownloadPackage::IndexSize(1), {{e.id, e.version, false}}, problems);
    };
    for (const VersionFile::Entry& e : contents.plain) single(e);
    for (const VersionFile::Link& link : contents.links) {
      single(link.target);
      files += link.linked.size();
    }
    size_t ready = 0;
    for (const VersionFile::GroupRecord& g : contents.groups) {
      const size_t before = problems.size();
      CheckGroup(g, problems);
      if (problems.size() == before) ++ready;
    }
    std::string signature;
    if (key_ != nullptr) signature = CheckSignature(version, newest, problems);
    summary = std::to_string(files) + " files, " + std::to_string(deleted) + " deleted, " +
              std::to_string(contents.groups.size()) + " groups (" + std::to_string(ready) + " become ready), " +
              std::to_string(used_.size()) + " packages" + signature;
    return problems;
  }

  size_t packages_checked() const { return checked_.size(); }

 private:
  // A package of the publish directory: announced size and index size, sound
  // content, and exactly the expected entries.
  void Package(uint64_t id, uint16_t from, uint16_t to, uint32_t size, uint32_t index_size, const Expected& expected,
               std::vector<std::string>& problems) {
    const std::string name = DownloadPackage::Name(id, from, to);
    used_[name] = size;
    auto known = results_.find(name);
    if (known == results_.end()) {
      std::vector<std::string> found;
      std::error_code ec;
      if (!fs::exists(publish_ / name, ec)) {
        found.push_back(name + ": missing");
      } else {
        const DownloadVerdict verdict = CheckDownloadPackage((publish_ / name).string(), size, index_size);
        for (const std::string& p : verdict.problems) found.push_back(name + ": " + p);
        if (verdict.problems.empty()) {
          Expected held;
          for (const PackageEntry& e : verdict.entries)
            held.insert({e.file_id, e.version, (e.flags & kEntryDeleted) != 0});
          for (const auto& [eid, version, deleted] : expected)
            if (held.count({eid, version, deleted}) == 0)
              found.push_back(name + ": lacks " + Hex(eid) + " version " + std::to_string(version) +
                              (deleted ? " (deleted)" : ""));
          for (const auto& [eid, version, deleted] : held)
            if (expected.count({eid, version, deleted}) == 0)
              found.push_back(name + ": holds " + Hex(eid) + " version " + std::to_string(version) +
                              ", which the version file does not announce there");
        }
      }
      checked_.insert(name);
      known = results_.emplace(name, std::move(found)).first;
    }
    problems.insert(problems.end(), known->second.begin(), known->second.end());
  }

  void CheckGroup(const VersionFile::GroupRecord& g, std::vector<std::string>& problems) {
    const std::string what = "group " + Hex(g.id) + ": ";
    if (!VersionFile::IsGroupReachable(g))
      problems.push_back(what + "no delta leads from its full package to the latest");
    Expected full;
    for (const VersionFile::Entry& m : g.members) full.insert({m.id, m.version, m.deleted});
    Package(g.id, 0, g.base_version, g.base_size, g.base_index_size, full, problems);
    for (const VersionFile::Delta& d : g.deltas) {
      Expected changed;
      for (const VersionFile::Entry& m : g.members)
        if (m.version > d.from_version) changed.insert({m.id, m.version, m.deleted});
      Package(g.id, d.from_version, g.latest_version, d.package_size, d.index_size, changed, problems);
    }
    // A member fetched on its own.
    for (const VersionFile::Entry& m : g.members)
      Package(m.id, 0, m.version, m.package_size, DownloadPackage::IndexSize(1), {{m.id, m.version, m.deleted}},
              problems);
  }

  // What the summary says of the signature.
  std::string CheckSignature(uint16_t version, bool newest, std::vector<std::string>& problems) {
    const std::string name = Signing::ManifestName(version);
    std::string bytes;
    if (!ReadBytes(publish_ / name, bytes)) {
      if (newest) problems.push_back(name + ": missing (a loader with the key refuses this version)");
      return ", not signed";
    }
    Signing::Manifest manifest;
    const Signing::ManifestCheck check =
        Signing::ReadManifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *key_, manifest);
    if (check != Signing::ManifestCheck::kOk) {
      problems.push_back(name + ": " + Signing::ManifestCheckText(check));
      return "";
    }
    if (manifest.version != version) problems.push_back(name + ": signs version " + std::to_string(manifest.version));
    if (product_.empty()) product_ = manifest.product;
    if (manifest.product != product_)
      problems.push_back(name + ": signs product \"" + manifest.product + "\", earlier versions \"" + product_ + "\"");
    for (const auto& [package, size] : used_) {
      uint64_t id;
      uint16_t from, to;
      DownloadPackage::ParseName(package, &id, &from, &to);
      const Signing::PackageDigest* digest = manifest.Find(id, from, to);
      std::string content;
      if (digest == nullptr) {
        problems.push_back(name + ": does not list " + package + " (a loader with the key never fetches it)");
      } else if (ReadBytes(publish_ / package, content) &&
                 (digest->size != content.size() ||
                  digest->sha256 != Signing::Sha256Of(content.data(), content.size()))) {
        problems.push_back(name + ": " + package + " is not the package it signed");
      }
    }
    return ", signed";
  }

  fs::path publish_;
  const Signing::PublicKey* key_;
  std::string product_;
  std::map<std::string, uint32_t> used_;  // packages of the version being checked
  std::set<std::string> checked_;
  std::map<std::string, std::vector<std::string>> results_;
};

}  // namespace

int Check(const CheckOptions& options) {
  Signing::PublicKey key;
  if (!options.key.empty() && !Signing::ParsePublicKey(options.key, key)) {
    std::fprintf(stderr, "vpak: --key %s is not a public key: it takes the 64 hex digits `vpak keygen` printed\n",
                 options.key.c_str());
    return 2;
  }
  const fs::path publish = options.publish;
  std::error_code ec;
  if (!fs::is_directory(publish, ec)) {
    std::fprintf(stderr, "vpak: %s is not a directory\n", options.publish.c_str());
    return 1;
  }
  const std::vector<uint16_t> versions = PublishedVersions(options.publish);
  if (versions.empty()) {
    std::printf("%s: no version of version.pcfg is published (%s_0_N.pak)\n", options.publish.c_str(),
                Hex(ComputeFileId("version.pcfg")).c_str());
    return 1;
  }
  Checker checker(publish, options.key.empty() ? nullptr : &key);
  size_t problems = 0, bad_versions = 0;
  for (uint16_t version : versions) {
    VersionFile::Contents contents;
    std::string summary;
    const std::vector<std::string> found = checker.CheckVersion(version, version == versions.back(), contents, summary);
    if (found.empty()) {
      std::printf("version %u: %s: sound\n", version, summary.c_str());
    } else {
      std::printf("version %u: %zu problem(s)\n", version, found.size());
      for (const std::string& p : found) std::printf("  %s\n", p.c_str());
      problems += found.size();
      ++bad_versions;
    }
  }
  std::printf(
      "%s: %zu version(s), %zu package(s) checked, %s\n", options.publish.c_str(), versions.size(),
      checker.packages_checked(),
      problems == 0
          ? "sound"
          : (std::to_string(problems) + " problem(s) in " + std::to_string(bad_versions) + " version(s)").c_str());
  return problems == 0 ? 0 : 1;
}

}  // namespace Vpak
