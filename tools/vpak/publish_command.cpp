// vpak publish and vpak keygen: the publisher's own steps. publish says what
// happened to every file and group, and warns about manifest lines that
// match nothing in the release (a typing error there silently leaves files
// out of a group, loose, plain or unconverted).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "update/package_manifest.h"
#include "update/publisher.h"

namespace fs = std::filesystem;

namespace Vpak {

namespace {

// Every regular file of the release, by its path relative to it.
std::vector<std::string> ReleaseFiles(const fs::path& release) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(release, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(fs::relative(it->path(), release, ec).generic_string());
  }
  return files;
}

// The manifest's lines that match no file of the release.
std::vector<std::string> UnmatchedLines(const Publish::Manifest& manifest, const std::vector<std::string>& files) {
  std::vector<std::string> warnings;
  auto any_match = [&](const std::string& pattern) {
    for (const std::string& path : files)
      if (Publish::MatchPattern(pattern, path)) return true;
    return false;
  };
  for (const Publish::Manifest::Group& group : manifest.groups) {
    bool found = false;
    for (const std::string& path : files) found = found || path.rfind(group.directory + "/", 0) == 0;
    if (!found)
      warnings.push_back("group " + group.name + " " + group.directory + ": no file below " + group.directory);
  }
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"loose", &manifest.loose}, {"scramble", &manifest.scramble}, {"convert", &manifest.convert}};
  for (const auto& [keyword, patterns] : lists) {
    for (const std::string& pattern : *patterns)
      if (!any_match(pattern)) warnings.push_back(std::string(keyword) + " " + pattern + ": matches no file");
  }
  return warnings;
}

const char* KindText(Publish::Report::Change::Kind kind) {
  switch (kind) {
    case Publish::Report::Change::kAdded: return "added";
    case Publish::Report::Change::kChanged: return "changed";
    case Publish::Report::Change::kDeleted: return "deleted";
  }
  return "?";
}

void PrintChanges(const Publish::Report& report) {
  using Change = Publish::Report::Change;
  for (const Change& c : report.changes)
    if (c.group.empty()) std::printf("%-8s %s\n", KindText(c.kind), c.path.c_str());
  std::map<std::string, std::vector<const Change*>> members;
  for (const Change& c : report.changes)
    if (!c.group.empty() && !c.path.empty()) members[c.group].push_back(&c);
  for (const Change& c : report.changes) {
    if (c.group.empty() || !c.path.empty()) continue;
    unsigned counts[3] = {0, 0, 0};
    for (const Change* m : members[c.group]) ++counts[m->kind];
    std::printf("%-8s group %s: %u added, %u changed, %u deleted\n", KindText(c.kind), c.group.c_str(), counts[0],
                counts[1], counts[2]);
    for (const Change* m : members[c.group]) std::printf("  %-8s %s\n", KindText(m->kind), m->path.c_str());
  }
  if (report.changes.empty()) std::printf("nothing changed\n");
}

}  // namespace

// Publishes a release directory as docs/publishing.md describes; with a key
// it also signs the version it leaves.
int Publish(const PublishOptions& options) {
  Signing::PrivateKey key;
  std::string error;
  std::string warning;
  if (!options.signing_key.empty() && !key.Load(options.signing_key, error, &warning)) {
    std::fprintf(stderr, "vpak: %s\n", error.c_str());
    return 1;
  }
  if (!warning.empty()) std::fprintf(stderr, "vpak: warning: %s\n", warning.c_str());
  std::ifstream in(options.manifest, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vpak: cannot read %s\n", options.manifest.c_str());
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Publish::Manifest manifest;
  if (!Publish::ParseManifest(text, manifest, error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", options.manifest.c_str(), error.c_str());
    return 1;
  }
  std::error_code ec;
  if (fs::is_directory(options.release, ec)) {
    const std::vector<std::string> warnings = UnmatchedLines(manifest, ReleaseFiles(options.release));
    for (const std::string& warning : warnings)
      std::fprintf(stderr, "vpak: %s: %s: %s\n", options.strict ? "error" : "warning", options.manifest.c_str(),
                   warning.c_str());
    if (options.strict && !warnings.empty()) {
      std::fprintf(stderr, "vpak: nothing published (--strict)\n");
      return 1;
    }
  }
  // A signed publish announces nothing while a package there is not what the
  // publisher wrote: the signature would vouch for it.
  if (!options.signing_key.empty() && !Publish::CheckPackages(options.publish, error)) {
    std::fprintf(stderr, "vpak: nothing published or signed: %s\n", error.c_str());
    return 1;
  }
  Publish::Report report;
  if (!Publish::PublishRelease(manifest, options.release, options.publish, report, error)) {
    std::fprintf(stderr, "vpak: publish failed: %s\n", error.c_str());
    return 1;
  }
  PrintChanges(report);
  std::printf("version.pcfg version %u, %u packages written\n", report.version_file_version, report.packages_written);
  if (!options.signing_key.empty()) {
    Publish::SignOptions sign;
    sign.valid_days = options.valid_days;
    if (!Publish::SignRelease(options.publish, manifest.product, report.version_file_version, key, error, sign)) {
      std::fprintf(stderr, "vpak: signing failed: %s\n", error.c_str());
      return 1;
    }
    std::printf("signed %s\n", Signing::ManifestName(report.version_file_version).c_str());
    if (options.valid_days != 0) std::printf("valid for %u days\n", options.valid_days);
  }
  return 0;
}

// A new Ed25519 key pair: the private key into KEYFILE (which must not exist),
// the public key printed as the loader's configuration takes it. With
// `print_public` the public key of an existing KEYFILE is printed again.
int Keygen(const std::string& path, bool print_public) {
  Signing::PrivateKey key;
  std::string error;
  if (print_public) {
    if (!key.Load(path, error)) {
      std::fprintf(stderr, "vpak: %s\n", error.c_str());
      return 1;
    }
  } else {
    if (!key.Generate()) {
      std::fprintf(stderr, "vpak: cannot make a key\n");
      return 1;
    }
    if (!key.Save(path, error)) {
      std::fprintf(stderr, "vpak: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf("%s\n", Signing::FormatPublicKey(key.public_key()).c_str());
  return 0;
}

}  // namespace Vpak
