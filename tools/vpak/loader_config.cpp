// vpak config FOLDER [LOADER.EXE]: the loader's configuration, from a folder
// to a configured loader.
//
// FOLDER holds config.xml, string.xml, the skin's pictures and the player
// control npvlmplayer3.dll; it is packed as the build packs the default
// configuration (LZMA where it shrinks, scrambled). Before anything is
// written the configuration is checked: config.xml and string.xml parse, the
// product is named, update servers are given, the player control is there, a
// PublisherKey is a key, and, with --publish, every configured file and group
// is in the newest version file there (and the signed manifest, with a key,
// is the publisher's for that product). Then the package replaces the
// loader's resource "CONFIG" 133, and --file-version sets its file version.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "config/config_mgr.h"
#include "package_check.h"
#include "pe_resources.h"
#include "store/file_id.h"
#include "update/package_manifest.h"
#include "update/version_file.h"
#include "version_resource.h"

namespace fs = std::filesystem;

namespace Vpak {

namespace {

// The player control the loader carries; without it the loader does not start.
constexpr char kPlayerControl[] = "npvlmplayer3.dll";
constexpr uint16_t kConfigResource = 133;
constexpr uint16_t kVersionType = 16;  // RT_VERSION
constexpr uint16_t kNeutralLanguage = 0;

// Reads the whole file byte for byte: binary mode keeps line ends as they are, and the
// stream-buffer iterators skip no white space. What `out` held before is replaced, so one string
// can serve for several files. An empty file counts as read and leaves `out` empty.
bool ReadBytes(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Drops GetString's result and hands back a string that began empty, so the callers here treat an
// empty answer as "not configured". A caller that must tell a missing key from an empty value
// cannot use this.
std::string Text(const ConfigMgr& config, const std::string& key) {
  std::string value;
  config.GetString(key.c_str(), value);
  return value;
}

// Names under a numbered key ("Config.Update.Files.File%d.Name"), in order,
// up to the first number missing, as the loader reads them.
std::vector<std::string> Numbered(const ConfigMgr& config, const std::string& prefix, const std::string& attribute) {
  std::vector<std::string> names;
  // Numbers start at 1 and must have no gap: with File1, File2 and File4 the result holds two
  // names and File4 is not looked at. An entry whose attribute is empty ends the list in the same
  // way.
  for (int n = 1;; ++n) {
    const std::string name = Text(config, prefix + std::to_string(n) + "." + attribute);
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}

// The System attribute of the Files entry named `file` ("xp", "no_xp" or empty).
std::string SystemOf(const ConfigMgr& config, const std::string& file) {
  // The same walk as Numbered, so a name that came from the Files list is found before the first
  // gap. If two entries share a name, the first one's System decides.
  for (int n = 1;; ++n) {
    const std::string prefix = "Config.Update.Files.File" + std::to_string(n);
    const std::string name = Text(config, prefix + ".Name");
    if (name.empty()) return "";
    if (name == file) return Text(config, prefix + ".System");
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

// Reports each finding on stderr at once and counts the errors, so one run can show several
// problems. Config asks errors() after the checks and writes the loader only when it is 0;
// warnings leave the count alone.
class Findings {
 public:
  void Error(const std::string& text) {
    std::fprintf(stderr, "vpak: error: %s\n", text.c_str());
    ++errors_;
  }
  void Warning(const std::string& text) { std::fprintf(stderr, "vpak: warning: %s\n", text.c_str()); }
  unsigned errors() const { return errors_; }

 private:
  unsigned errors_ = 0;
};

// The configured files and groups against the newest version published.
void CheckAgainstPublished(const ConfigMgr& config, const std::string& publish, const std::vector<std::string>& files,
                           const std::vector<std::string>& groups, Findings& findings) {
  const std::vector<uint16_t> versions = PublishedVersions(publish);
  if (versions.empty()) {
    findings.Error(publish + ": nothing is published there (no version.pcfg package)");
    return;
  }
  // The last element is taken as the newest version, so this relies on PublishedVersions returning
  // them in ascending order.
  const uint16_t newest = versions.back();
  std::string bytes;
  std::vector<std::string> problems;
  VersionFile::Contents contents;
  // Two ways to fail: the package cannot be read, which may fill `problems`, or its bytes are read
  // but do not parse as a version file. The second call needs the bytes the first one delivers.
  if (!ReadPublishedVersionFile(publish, newest, bytes, problems) ||
      !VersionFile::Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), contents)) {
    for (const std::string& p : problems) findings.Error(publish + ": " + p);
    if (problems.empty())
      findings.Error(publish + ": version.pcfg of version " + std::to_string(newest) + " cannot be read");
    return;
  }
  std::set<uint64_t> live_files, deleted_files, published_groups;
  auto add = [&](const VersionFile::Entry& e) { (e.deleted ? deleted_files : live_files).insert(e.id); };
  for (const VersionFile::Entry& e : contents.plain) add(e);
  for (const VersionFile::Link& link : contents.links) {
    add(link.target);
    for (const VersionFile::Entry& e : link.linked) add(e);
  }
  for (const VersionFile::GroupRecord& g : contents.groups) published_groups.insert(g.id);
  const std::string where = " in the newest version file of " + publish + " (version " + std::to_string(newest) + ")";
  std::set<uint64_t> configured;
  for (const std::string& file : files) {
    const uint64_t id = FileSystem::ComputeFileId(file);
    configured.insert(id);
    if (deleted_files.count(id) != 0) {
      findings.Error("Files: " + file + " is deleted" + where);
    } else if (live_files.count(id) == 0) {
      // A file only one kind of system fetches leaves only those players
      // without the game.
      const std::string system = SystemOf(config, file);
      // An entry without a System value becomes an error and keeps the loader from being written;
      // any other text, not just "xp" and "no_xp", lowers it to a warning.
      if (system.empty()) {
        findings.Error("Files: " + file + " is not published" + where);
      } else {
        findings.Warning("Files: " + file + " (System=\"" + system + "\") is not published" + where +
                         ": those players cannot load the game");
      }
    }
  }
  for (const std::string& group : groups) {
    if (published_groups.count(FileSystem::ComputeFileId(group)) == 0)
      findings.Error("ResourceGroups: group " + group + " is not published" + where);
  }
  // The loader updates itself when the version file lists its own file at
  // another version than Config.GameLoader.Version says it is: a loader
  // published under another number than it says updates itself for ever.
  const std::string loader_name = Text(config, "Config.GameLoader.Name");
  if (!loader_name.empty()) {
    uint32_t says = 0;
    config.GetUnsigned("Config.GameLoader.Version", says);
    // 0 doubles as "not published", as versions start at 1. Only plain entries are searched and
    // deleted ones are passed over, so a loader listed solely as a link target counts as
    // unpublished.
    uint16_t published = 0;
    const uint64_t loader_id = FileSystem::ComputeFileId(loader_name);
    for (const VersionFile::Entry& e : contents.plain)
      if (e.id == loader_id && !e.deleted) published = e.version;
    // Example with published 3: a loader that says 3 matches, one that says 4 is ready to be
    // published next, and one that says 2 or 5 gets the warning, which names 4 as the number to
    // use. None of these raises an error, so a mismatch does not stop the loader from being
    // written.
    if (published == 0) {
      std::printf("GameLoader %s is not published yet: publish this loader as version 1 (it says %u)\n",
                  loader_name.c_str(), says);
      if (says != 1)
        findings.Warning("GameLoader Version is " + std::to_string(says) + ", its first publish makes it 1");
    } else if (says == published) {
      std::printf(
          "GameLoader %s: published as version %u, as this loader says (a changed loader is published as %u "
          "and must say so)\n",
          loader_name.c_str(), published, published + 1u);
    } else if (says == published + 1u) {
      std::printf("GameLoader %s: published version %u, this loader says %u: publish it next\n", loader_name.c_str(),
                  published, says);
    } else {
      findings.Warning("GameLoader " + loader_name + " is published as version " + std::to_string(published) +
                       " and this loader says " + std::to_string(says) +
                       ": put it into the release only when it says " + std::to_string(published + 1) +
                       " (the version its publish gives it), or players' loaders keep replacing themselves");
    }
  }
  // Counts live ids, linked files included, that no Files entry asks for. The loader's own file is
  // left out, as it needs no entry to be updated.
  size_t unrequested = 0;
  for (uint64_t id : live_files)
    if (configured.count(id) == 0 && id != FileSystem::ComputeFileId(Text(config, "Config.GameLoader.Name")))
      ++unrequested;
  if (unrequested != 0)
    findings.Warning(std::to_string(unrequested) +
                     " single file(s) of the version file are in no Files entry: the loader fetches only the files "
                     "and groups it is configured with (and itself)");
  // With a key: the loader will ask for the signed manifest of this version.
  const std::string key_text = Text(config, "Config.Update.PublisherKey");
  Signing::PublicKey key;
  // An unparsable key is not reported here: CheckFolder has already counted it as an error and
  // then does not call this function.
  if (!key_text.empty() && Signing::ParsePublicKey(key_text, key)) {
    const std::string name = Signing::ManifestName(newest);
    std::string manifest_bytes;
    Signing::Manifest manifest;
    // The tests build on each other: `manifest` is used only once ReadManifest has answered kOk.
    // The product comes last because one key may sign several products, and a good signature alone
    // does not show that the manifest belongs to this one.
    if (!ReadBytes(fs::path(publish) / name, manifest_bytes)) {
      findings.Error("PublisherKey is set, but " + name + " is not in " + publish + ": the loader would stop updating");
    } else if (Signing::ReadManifest(reinterpret_cast<const uint8_t*>(manifest_bytes.data()), manifest_bytes.size(),
                                     key, manifest) != Signing::ManifestCheck::kOk) {
      findings.Error(name + " is not signed by the PublisherKey configured");
    } else if (manifest.product != Text(config, "Config.ProductName")) {
      findings.Error(name + " signs product \"" + manifest.product + "\", the configuration names \"" +
                     Text(config, "Config.ProductName") + "\"");
    }
  }
  std::printf("checked against %s: version %u lists every configured file and group\n", publish.c_str(), newest);
}

// Checks the folder's configuration; prints what it holds.
void CheckFolder(const fs::path& folder, const std::string& publish, Findings& findings) {
  std::string bytes;
  ConfigMgr config;
  if (!ReadBytes(folder / "config.xml", bytes)) {
    findings.Error((folder / "config.xml").string() + " cannot be read");
    return;
  }
  if (!config.LoadXml(bytes.data(), bytes.size())) {
    findings.Error("config.xml does not parse (the loader would end silently at start)");
    return;
  }
  StringMgr strings(config);
  if (!ReadBytes(folder / "string.xml", bytes)) {
    findings.Warning("no string.xml: the loader shows no texts");
  } else if (!strings.LoadXml(bytes.data(), bytes.size())) {
    findings.Error("string.xml does not parse");
  }
  const std::string product = Text(config, "Config.ProductName");
  if (product.empty()) findings.Error("Config.ProductName is not set: it must be the manifest's product");
  std::error_code ec;
  if (!fs::is_regular_file(folder / kPlayerControl, ec))
    findings.Error(std::string(kPlayerControl) +
                   " is not in the folder: without the player control the loader does not start");

  uint8_t update = 0;
  config.GetBool("Config.Update.Enable", update);
  std::vector<std::string> servers;
  for (int n = 1;; ++n) {
    const std::string prefix = "Config.Update.UpdateServers.Server" + std::to_string(n);
    const std::string address = Text(config, prefix + ".Address");
    if (address.empty()) break;
    // Set before the read so that 9009 stands if GetUnsigned stores nothing. The 32-bit type lets
    // the range test see a value such as 70000, which a 16-bit one would cut down to 4464.
    uint32_t port = 9009;
    config.GetUnsigned((prefix + ".Port").c_str(), port);
    if (port == 0 || port > 65535) findings.Error(prefix + ".Port is no port");
    servers.push_back(address + ":" + std::to_string(port));
  }
  if (update && servers.empty()) findings.Error("Update is enabled but no UpdateServers/Server1 Address is given");
  if (!update) findings.Warning("Config.Update.Enable is not true: the loader updates nothing");
  // The colon comes from the port joined on above, so only a host that ends in .example matches, a
  // name set aside for examples; a host with further labels after it does not.
  for (const std::string& server : servers)
    if (server.find(".example:") != std::string::npos)
      findings.Warning("update server " + server + " is a placeholder");
  const std::vector<std::string> files = Numbered(config, "Config.Update.Files.File", "Name");
  const std::vector<std::string> groups = Numbered(config, "Config.Update.ResourceGroups.Group", "Name");
  const std::string key_text = Text(config, "Config.Update.PublisherKey");
  Signing::PublicKey key;
  if (!key_text.empty() && !Signing::ParsePublicKey(key_text, key))
    findings.Error("Config.Update.PublisherKey is not a public key (64 hex digits, as `vpak keygen` prints)");
  uint8_t login = 0;
  config.GetBool("Config.Login.Enable", login);
  const std::string login_url = Text(config, "Config.Login.Url");
  if (login && login_url.find(".example/") != std::string::npos)
    findings.Warning("Login is enabled with the placeholder page " + login_url);

  std::printf("product \"%s\", update servers %s\n", product.c_str(), Join(servers).c_str());
  std::printf("files %s; groups %s\n", Join(files).c_str(), Join(groups).c_str());
  std::printf("%s\n", key_text.empty() ? "no PublisherKey: downloads are checked by CRC-32 only"
                                       : "PublisherKey set: only signed releases are accepted");
  // Runs only while no error is counted, so the comparison can rely on a product name being set
  // and on a PublisherKey that is either empty or parses. Warnings do not hold it back.
  if (!publish.empty() && findings.errors() == 0) CheckAgainstPublished(config, publish, files, groups, findings);
}

// Writes beside the target and then renames over it, so `path` itself is not opened for writing
// and a failed write leaves the old file as it was. Returns false with `error` filled in when a
// step fails.
bool WriteAtomically(const fs::path& path, const std::vector<uint8_t>& bytes, std::string& error) {
  fs::path temporary = path;
  // Added to the whole name (loader.exe becomes loader.exe.tmp), which keeps the file in the
  // target's directory; a rename does not work across file systems.
  temporary += ".tmp";
  {
    // The inner block closes the stream before the rename; Windows refuses to rename a file that
    // is still open in this way.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      error = "cannot write " + temporary.string();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) error = "cannot write " + path.string() + ": " + ec.message();
  return !ec;
}

}  // namespace

int Config(const ConfigOptions& options) {
  VersionResource::FileVersion file_version;
  if (!options.file_version.empty() && !VersionResource::ParseFileVersion(options.file_version, file_version)) {
    std::fprintf(stderr, "vpak: --file-version takes A.B.C.D (each below 65536), not %s\n",
                 options.file_version.c_str());
    return 2;
  }
  const fs::path folder = options.folder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "vpak: %s is not a directory\n", options.folder.c_str());
    return 1;
  }
  Findings findings;
  // The error count is not asked for yet: the package is still built, so that trouble with the
  // folder and trouble with packing are reported in the same run.
  CheckFolder(folder, options.publish, findings);

  // The package, made as the build makes the default one.
  const fs::path package_path =
      options.package.empty()
          ? fs::temp_directory_path() / ("vpak-config-" + std::to_string(std::random_device()()) + ".pak")
          : fs::path(options.package);
  CreateOptions create;
  create.codec = "lzma";
  create.scramble = true;
  create.output = package_path.string();
  create.directory = options.folder;
  std::string package;
  // Create returns an exit code, so 0 is success. The package is then read back into memory,
  // because its bytes go into the resource and the file itself may be removed next.
  if (Create(create) != 0 || !ReadBytes(package_path, package)) {
    findings.Error("the configuration package cannot be made");
  }
  // Without --package the file was a helper in the temporary directory, under a random number so
  // that parallel runs do not share it. A failed removal is ignored.
  if (options.package.empty()) fs::remove(package_path, ec);
  if (findings.errors() != 0) {
    std::fprintf(stderr, "vpak: %u error(s): nothing written\n", findings.errors());
    return 1;
  }
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) ++count;
  std::printf("configuration package: %zu files, %zu bytes\n", count, package.size());
  // Check-only mode ends here, with 0 even if there were warnings.
  if (options.loader.empty()) return 0;

  std::string loader_text;
  if (!ReadBytes(options.loader, loader_text)) {
    std::fprintf(stderr, "vpak: cannot read %s\n", options.loader.c_str());
    return 1;
  }
  PeResources::Image image;
  std::string error;
  if (!image.Load(std::vector<uint8_t>(loader_text.begin(), loader_text.end()), error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", options.loader.c_str(), error.c_str());
    return 1;
  }
  const PeResources::Key config_type = PeResources::Key::Name(u"CONFIG");
  const PeResources::Key config_name = PeResources::Key::Id(kConfigResource);
  const PeResources::Data* old = PeResources::Find(image.resources(), config_type, config_name);
  if (old == nullptr) {
    std::fprintf(stderr, "vpak: %s carries no configuration package (resource CONFIG %u): not a loader\n",
                 options.loader.c_str(), kConfigResource);
    return 1;
  }
  // Taken before Put, since `old` points into the image's resources and must not be relied on once
  // they change.
  const size_t old_size = old->bytes.size();
  PeResources::Data data;
  data.bytes.assign(package.begin(), package.end());
  PeResources::Put(image.resources(), config_type, config_name, data, kNeutralLanguage);
  std::string version_note;
  if (!options.file_version.empty()) {
    const PeResources::Key version_type = PeResources::Key::Id(kVersionType);
    const PeResources::Data* found = PeResources::Find(image.resources(), version_type, PeResources::Key::Id(1));
    VersionResource::FileVersion before;
    if (found == nullptr || !VersionResource::Read(found->bytes, before)) {
      std::fprintf(stderr, "vpak: %s carries no version resource\n", options.loader.c_str());
      return 1;
    }
    // Set works on a copy, so the image keeps its old version resource until the change has
    // succeeded and Put hands the new bytes in.
    PeResources::Data version = *found;
    if (!VersionResource::Set(version.bytes, file_version, error)) {
      std::fprintf(stderr, "vpak: %s: %s\n", options.loader.c_str(), error.c_str());
      return 1;
    }
    PeResources::Put(image.resources(), version_type, PeResources::Key::Id(1), version, kNeutralLanguage);
    version_note = ", file version " + before.Text() + " -> " + file_version.Text();
  }
  std::vector<uint8_t> written;
  if (!image.Save(written, error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", options.loader.c_str(), error.c_str());
    return 1;
  }
  // What was written reads back as the package.
  PeResources::Image check;
  const PeResources::Data* back = nullptr;
  // The saved bytes are loaded again as a fresh image and must yield the same package before the
  // target is touched. The order of the tests is needed: Find runs only on an image that loaded,
  // and `back` is read only when it is not null.
  if (!check.Load(written, error) ||
      (back = PeResources::Find(check.resources(), config_type, config_name)) == nullptr || back->bytes != data.bytes) {
    std::fprintf(stderr, "vpak: the configured loader does not read back: %s\n", error.c_str());
    return 1;
  }
  const std::string target = options.output.empty() ? options.loader : options.output;
  if (!WriteAtomically(target, written, error)) {
    std::fprintf(stderr, "vpak: %s\n", error.c_str());
    return 1;
  }
  // The renamed file is a new one and does not take over the old one's execute bits, so they are
  // added here, leaving the other bits alone. A failure only lands in `ec` and does not change the
  // exit code.
  fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                  ec);
  std::printf("%s: configuration package replaced (%zu -> %zu bytes)%s\n", target.c_str(), old_size, package.size(),
              version_note.c_str());
  return 0;
}

}  // namespace Vpak
