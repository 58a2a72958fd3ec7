#include "update/publisher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

#include "base/allocator.h"
#include "base/crc32.h"
#include "os/file_info.h"
#include "store/compresser.h"
#include "store/file_id.h"
#include "store/package_builder.h"
#include "store/texture_format.h"
#include "update/download_package.h"
#include "update/idle_task_file.h"
#include "update/package_manifest.h"
#include "update/version_file.h"

namespace Publish {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kArchiveAttribute = 0x20;
constexpr uint16_t kMaxVersion = 0xFFFF;
// How the packages of a publish directory are made, kept in its state file.
// 2: entries back to back with nothing after the last one, and a package of
// its own for every group member. A state without the line is older (1): its
// packages are left as they are and everything is published again under new
// versions.
constexpr unsigned kPackageLayout = 2;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Through a temporary file that is on the disk before the rename puts it in
// place: a crash leaves the old file or the new one, never a short one. The
// rename itself is made durable with the directory, unless the caller does
// that once for many files.
bool WriteFileAtomically(const fs::path& path, const void* data, size_t size, bool sync_directory = true) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) return false;
  }
  if (!os::SyncFile(temporary.string().c_str())) return false;
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return false;
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return !sync_directory || os::SyncDirectory(directory.string().c_str());
}

// Adds a line to a file and waits until it is on the disk.
bool AppendLineDurably(const fs::path& path, const std::string& line) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return false;
    out << line << "\n";
    out.close();
    if (!out) return false;
  }
  return os::SyncFile(path.string().c_str());
}

// The file's write time in FILETIME units (100 ns since 1601).
uint64_t FileTimeOf(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return 0;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(time).time_since_epoch());
  int64_t seconds = since_epoch.count() + 11644473600LL;
  return seconds > 0 ? static_cast<uint64_t>(seconds) * 10000000ull : 0;
}

std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = Lower(c);
  return ext;
}

// One file of the release as the state remembers it.
struct FileState {
  uint16_t version = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint32_t package_size = 0;
  bool deleted = false;
};

struct GroupState {
  uint16_t version = 0;
  std::map<std::string, FileState> members;  // member version = group version of its last change
};

// A package the publisher wrote: its bytes' SHA-256 (hex) and size.
struct PackageRecord {
  std::string sha256;
  uint64_t size = 0;
};

struct State {
  unsigned layout = kPackageLayout;
  uint16_t version_file = 0;
  uint32_t version_file_crc = 0;
  std::map<std::string, FileState> files;
  std::map<std::string, GroupState> groups;
  // Every package of the directory the publisher wrote, by file name. Each
  // is added to the state file, on the disk, before the package appears
  // under its name, so a publish killed at any moment leaves no package the
  // state does not know. A state without these lines is older: its packages
  // are taken as they are and recorded.
  std::map<std::string, PackageRecord> packages;
};

std::string PackageLine(const std::string& name, const PackageRecord& record) {
  return "package " + std::to_string(record.size) + " " + record.sha256 + " " + name;
}

PackageRecord RecordOf(const void* bytes, size_t size) {
  const Signing::Digest digest = Signing::Sha256Of(bytes, size);
  return {Signing::ToHex(digest.data(), digest.size()), size};
}

// Records every package of the directory as it stands (for a state written
// before packages were recorded): the state file gets their lines first.
bool RecordPackagesThere(const fs::path& publish, State& state, std::string& error) {
  std::error_code ec;
  std::string lines;
  for (auto it = fs::directory_iterator(publish, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    uint64_t id = 0;
    uint16_t from = 0, to = 0;
    if (!it->is_regular_file() || !DownloadPackage::ParseName(name, &id, &from, &to)) continue;
    std::string bytes;
    if (!ReadFile(it->path(), bytes)) {
      error = "cannot read " + it->path().string();
      return false;
    }
    const PackageRecord record = RecordOf(bytes.data(), bytes.size());
    state.packages[name] = record;
    lines += PackageLine(name, record) + "\n";
  }
  if (ec) {
    error = "cannot list " + publish.string() + ": " + ec.message();
    return false;
  }
  if (!lines.empty() && !AppendLineDurably(publish / kStateFileName, lines.substr(0, lines.size() - 1))) {
    error = "cannot write the state file";
    return false;
  }
  return true;
}

bool LoadState(const fs::path& path, State& state, std::string& error) {
  std::ifstream in(path);
  if (!in) return true;  // a first publish
  state.layout = 1;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    FileState f;
    unsigned version = 0, deleted = 0;
    if (kind == "layout") {
      words >> state.layout;
      if (state.layout > kPackageLayout) {
        error = "the state file was written by a newer publisher: " + line;
        return false;
      }
    } else if (kind == "version-file") {
      words >> version >> state.version_file_crc;
      state.version_file = static_cast<uint16_t>(version);
    } else if (kind == "file" || kind == "member") {
      std::string group;
      if (kind == "member") words >> group;
      words >> version >> f.crc >> f.size >> f.package_size >> deleted;
      std::string path;
      std::getline(words >> std::ws, path);
      if (!words && path.empty()) {
        error = "damaged state line: " + line;
        return false;
      }
      f.version = static_cast<uint16_t>(version);
      f.deleted = deleted != 0;
      if (kind == "file") {
        state.files[path] = f;
      } else {
        state.groups[group].members[path] = f;
      }
    } else if (kind == "group") {
      std::string name;
      words >> name >> version;
      state.groups[name].version = static_cast<uint16_t>(version);
    } else if (kind == "package") {
      PackageRecord record;
      std::string name;
      words >> record.size >> record.sha256 >> name;
      if (!words || record.sha256.size() != 64) {
        error = "damaged state line: " + line;
        return false;
      }
      state.packages[name] = record;  // a later line of a name counts
    } else if (!kind.empty()) {
      error = "damaged state line: " + line;
      return false;
    }
  }
  return true;
}

std::string StateText(const State& state) {
  std::ostringstream out;
  out << "layout " << kPackageLayout << "\n";
  out << "version-file " << state.version_file << " " << state.version_file_crc << "\n";
  auto line = [&](const char* kind, const std::string& prefix, const std::string& path, const FileState& f) {
    out << kind << " " << prefix << f.version << " " << f.crc << " " << f.size << " " << f.package_size << " "
        << (f.deleted ? 1 : 0) << " " << path << "\n";
  };
  for (const auto& [path, f] : state.files) line("file", "", path, f);
  for (const auto& [name, g] : state.groups) {
    out << "group " << name << " " << g.version << "\n";
    for (const auto& [path, f] : g.members) line("member", name + " ", path, f);
  }
  for (const auto& [name, record] : state.packages) out << PackageLine(name, record) << "\n";
  return out.str();
}

// The highest to-version of a recorded package of each id: a version a
// publish killed before its state was written may have used. New versions
// go above it, so a name never stands for other bytes.
std::map<uint64_t, uint16_t> RecordedVersions(const State& state) {
  std::map<uint64_t, uint16_t> versions;
  for (const auto& [name, record] : state.packages) {
    uint64_t id = 0;
    uint16_t from = 0, to = 0;
    if (!DownloadPackage::ParseName(name, &id, &from, &to)) continue;
    uint16_t& highest = versions[id];
    highest = std::max(highest, to);
  }
  return versions;
}

// Whether `bytes`, read from the package file `path`, are what the publisher
// recorded writing under its name.
bool IsRecorded(const State& state, const fs::path& path, const std::string& bytes, std::string& error) {
  auto record = state.packages.find(path.filename().string());
  if (record == state.packages.end()) {
    error = path.string() + " was not written by the publisher: move it away and publish again";
    return false;
  }
  const PackageRecord found = RecordOf(bytes.data(), bytes.size());
  if (record->second.sha256 != found.sha256 || record->second.size != found.size) {
    error = path.string() + " differs from the package the publisher wrote under that name: put the original back";
    return false;
  }
  return true;
}

class Builder {
 public:
  // `state` receives the record of every package written.
  Builder(const Manifest& m, const fs::path& release, const fs::path& publish, Report& report, State& state)
      : manifest_(m), release_(release), publish_(publish), report_(report), state_(state) {
    context_.allocator = &allocator_;
  }

  // The download item of one file: loose-file prefix when it is checked out
  // to disk, the configured codec when it shrinks the content, scrambling,
  // the conversion flag for texture containers.
  bool MakeItem(const std::string& path, const std::string& content, uint16_t version, DownloadPackage::Item& item,
                std::string& error) {
    if (content.size() > 0xFFFFFFF0u) {
      error = path + " is too large for a package";
      return false;
    }
    FileSystem::LooseFileInfo loose{path, kArchiveAttribute, 0};
    if (IsLoose(path)) loose.file_time = FileTimeOf(release_ / path);
    FileSystem::BuiltRecord record;
    if (!FileSystem::BuildRecord(context_, FileSystem::ComputeFileId(path), content.data(),
                                 static_cast<uint32_t>(content.size()), version, CodecFor(path),
                                 Matches(manifest_.scramble, path), IsLoose(path) ? &loose : nullptr, &record,
                                 Matches(manifest_.convert, path) ? FileSystem::kTextureConversionKind : 0)) {
      error = path + ": cannot make its record (a loose file's path may hold at most 255 bytes)";
      return false;
    }
    item.entry = record.entry;
    item.stored.assign(reinterpret_cast<const char*>(record.data), record.entry.stored_size);
    context_.Free(record.data);
    return true;
  }

  // Whether a package of that name is published, and its size. Published
  // packages are never rewritten: the one out there counts, once its bytes
  // are what the publisher wrote under that name (else `error` names it).
  bool IsPublished(const std::string& name, uint32_t& size, std::string& error) {
    std::error_code ec;
    const fs::path path = publish_ / name;
    if (!fs::exists(path, ec)) return false;
    std::string bytes;
    if (!ReadFile(path, bytes) || bytes.size() > UINT32_MAX) {
      error = "cannot read " + path.string();
      return false;
    }
    if (!IsRecorded(state_, path, bytes, error)) return false;
    size = static_cast<uint32_t>(bytes.size());
    return true;
  }

  // Writes a package unless one of that name is already published. Its
  // record reaches the state file before the package reaches its name.
  bool WritePackage(const std::string& name, std::vector<DownloadPackage::Item>& items, uint32_t& size,
                    std::string& error) {
    if (IsPublished(name, size, error)) return true;
    if (!error.empty()) return false;
    std::vector<uint8_t> bytes;
    if (!DownloadPackage::Build(items, bytes)) {
      error = "cannot build " + name;
      return false;
    }
    size = static_cast<uint32_t>(bytes.size());
    const PackageRecord record = RecordOf(bytes.data(), bytes.size());
    if (!AppendLineDurably(publish_ / kStateFileName, PackageLine(name, record))) {
      error = "cannot write the state file";
      return false;
    }
    state_.packages[name] = record;
    // The directory is synced once, before the version file names them.
    fs::path path = publish_ / name;
    if (!WriteFileAtomically(path, bytes.data(), bytes.size(), false)) {
      error = "cannot write " + path.string();
      return false;
    }
    ++report_.packages_written;
    return true;
  }

  bool IsLoose(const std::string& path) const { return Matches(manifest_.loose, path); }

 private:
  static bool Matches(const std::vector<std::string>& patterns, const std::string& path) {
    for (const std::string& p : patterns) {
      if (MatchPattern(p, path)) return true;
    }
    return false;
  }
  uint8_t CodecFor(const std::string& path) const {
    auto it = manifest_.codecs.find(Extension(path));
    return it == manifest_.codecs.end() ? manifest_.default_codec : it->second;
  }

  const Manifest& manifest_;
  fs::path release_;
  fs::path publish_;
  Report& report_;
  State& state_;
  FileSystem::MallocAllocator allocator_;
  FileSystem::StoreContext context_;
};

// Reads a release file and what the state keeps of it; `unchanged` tells
// whether `before` (may be null) describes the same live content.
// Files the publisher makes itself (idle task lists) are taken from
// `generated` instead of the release directory.
bool ReadReleaseFile(const fs::path& release, const std::map<std::string, std::string>& generated,
                     const std::string& path, const FileState* before, std::string& content, FileState& f,
                     bool& unchanged, std::string& error) {
  auto made = generated.find(path);
  if (made != generated.end()) {
    content = made->second;
  } else if (!ReadFile(release / path, content)) {
    error = "cannot read " + path;
    return false;
  }
  f = FileState();
  f.crc = FileSystem::Crc32(content.data(), content.size());
  f.size = content.size();
  unchanged = before != nullptr && !before->deleted && before->crc == f.crc && before->size == f.size;
  return true;
}

// The highest version `path` was published with, as a single file or as a
// member of any group. A file moving between single files and groups goes on
// from there: a player keeps the highest version of an id it ever got, and a
// package name "<id>_0_<version>" must never be used for other bytes.
uint16_t LastVersion(const State& state, const std::string& path) {
  uint16_t last = 0;
  auto file = state.files.find(path);
  if (file != state.files.end()) last = file->second.version;
  for (const auto& [name, group] : state.groups) {
    auto member = group.members.find(path);
    if (member != group.members.end()) last = std::max(last, member->second.version);
  }
  return last;
}

// `version`, or the highest version of a recorded package of `id` when that
// is higher.
uint16_t AboveRecorded(const std::map<uint64_t, uint16_t>& recorded, uint64_t id, uint16_t version) {
  auto it = recorded.find(id);
  return it == recorded.end() ? version : std::max(version, it->second);
}

bool NextVersion(uint16_t current, uint16_t& next, const std::string& what, std::string& error) {
  if (current >= kMaxVersion) {
    error = what + " has reached the last version number";
    return false;
  }
  next = static_cast<uint16_t>(current + 1);
  return true;
}

// A deleted single file has no package (size 0); a deleted group member has
// one holding its deleted record.
VersionFile::Entry EntryOf(const std::string& path, const FileState& f) {
  return {FileSystem::ComputeFileId(path), f.version, f.package_size, f.deleted};
}

}  // namespace

bool MatchPattern(const std::string& pattern, const std::string& path) {
  size_t p = 0, s = 0, star = std::string::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && Lower(pattern[p]) == Lower(path[s])) {
      ++p;
      ++s;
    } else if (star != std::string::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Manifests and idle-task text lists take "#" comments to the end of a line.
static void StripComment(std::string& line) {
  const size_t hash = line.find('#');
  if (hash != std::string::npos) line.resize(hash);
}

bool MakeIdleTaskList(const std::string& text, const std::function<bool(const std::string&)>& is_group,
                      const std::function<bool(const std::string&)>& is_file, std::vector<uint8_t>& out,
                      std::string& error) {
  IdleTaskFile::Lists lists;
  std::vector<uint64_t>* list = &lists.first;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    StripComment(line);
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    line = line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
    if (line == "--") {
      if (list == &lists.second) {
        error = "line " + std::to_string(number) + ": a second \"--\"";
        return false;
      }
      list = &lists.second;
    } else if (is_group(line) || is_file(line)) {
      list->push_back(FileSystem::ComputeFileId(line));
    } else {
      error = "line " + std::to_string(number) + ": " + line + " is neither a file of the release nor a group";
      return false;
    }
  }
  return IdleTaskFile::Write(lists, out);
}

bool ParseManifest(const std::string& text, Manifest& out, std::string& error) {
  Manifest m;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    StripComment(line);
    std::istringstream words(line);
    std::string keyword, a, b;
    if (!(words >> keyword)) continue;
    std::string where = "line " + std::to_string(number) + ": ";
    if (keyword == "product" && words >> a) {
      m.product = a;
    } else if (keyword == "loose" && words >> a) {
      m.loose.push_back(a);
    } else if (keyword == "scramble" && words >> a) {
      m.scramble.push_back(a);
    } else if (keyword == "convert" && words >> a) {
      m.convert.push_back(a);
    } else if (keyword == "idle" && words >> a >> b) {
      m.idle.push_back({a, b});
    } else if (keyword == "group" && words >> a >> b) {
      while (!b.empty() && b.back() == '/') b.pop_back();
      m.groups.push_back({a, b});
    } else if (keyword == "codec" && words >> a >> b) {
      uint8_t codec = 0;
      if (!FileSystem::ParseCodecName(b, &codec)) {
        error = where + "unknown codec " + b;
        return false;
      }
      if (a == "*") {
        m.default_codec = codec;
      } else {
        for (char& c : a) c = Lower(c);
        if (!a.empty() && a[0] == '.') a.erase(0, 1);
        m.codecs[a] = codec;
      }
    } else {
      error = where + "cannot read \"" + line + "\"";
      return false;
    }
  }
  if (m.product.empty()) {
    error = "the manifest names no product";
    return false;
  }
  out = std::move(m);
  return true;
}

bool PublishRelease(const Manifest& manifest, const fs::path& release, const fs::path& publish, Report& report,
                    std::string& error) {
  report = Report();
  error.clear();
  std::error_code ec;
  if (!fs::is_directory(release, ec)) {
    error = release.string() + " is not a directory";
    return false;
  }
  fs::create_directories(publish, ec);
  State previous;
  if (!LoadState(publish / kStateFileName, previous, error)) return false;
  if (!fs::exists(publish / kStateFileName, ec)) {
    // Package records are added to it as packages are written.
    const std::string empty = StateText(State());
    if (!WriteFileAtomically(publish / kStateFileName, empty.data(), empty.size())) {
      error = "cannot write the state file";
      return false;
    }
  }
  // An older state records no package: what is there is taken as it is.
  if (previous.packages.empty() && !RecordPackagesThere(publish, previous, error)) return false;
  const std::map<uint64_t, uint16_t> recorded = RecordedVersions(previous);
  auto last_version = [&](const std::string& path) {
    return AboveRecorded(recorded, FileSystem::ComputeFileId(path), LastVersion(previous, path));
  };
  // Packages of an older layout stay for players still fetching them, but
  // nothing published now may point at them.
  const bool relayout = previous.layout < kPackageLayout;

  // Every regular file of the release, by its path relative to the release.
  std::map<std::string, std::string> files;  // path -> group name ("" for single files)
  for (auto it = fs::recursive_directory_iterator(release, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string path = fs::relative(it->path(), release).generic_string();
    std::string group;
    for (const Manifest::Group& g : manifest.groups) {
      if (path.rfind(g.directory + "/", 0) == 0) group = g.name;
    }
    files[path] = group;
  }
  if (ec) {
    error = "cannot list " + release.string() + ": " + ec.message();
    return false;
  }

  // Idle task lists: their text files make the lists the loader reads.
  std::map<std::string, std::string> generated;
  for (const Manifest::IdleTask& idle : manifest.idle) files.erase(idle.list);
  for (const Manifest::IdleTask& idle : manifest.idle) {
    std::string text;
    if (!ReadFile(release / idle.list, text)) {
      error = "cannot read the idle task list " + idle.list;
      return false;
    }
    auto is_group = [&manifest](const std::string& name) {
      for (const Manifest::Group& g : manifest.groups)
        if (g.name == name) return true;
      return false;
    };
    auto is_file = [&files](const std::string& path) { return files.count(path) != 0; };
    std::vector<uint8_t> bytes;
    if (!MakeIdleTaskList(text, is_group, is_file, bytes, error)) {
      error = idle.list + " " + error;
      return false;
    }
    const std::string path = idle.task + kIdleTaskSuffix;
    if (files.count(path) != 0 || generated.count(path) != 0) {
      error = path + " is in the release already";
      return false;
    }
    generated[path] = std::string(bytes.begin(), bytes.end());
  }
  for (const auto& [path, content] : generated) files[path] = "";

  State next;
  next.version_file = previous.version_file;
  next.version_file_crc = previous.version_file_crc;
  next.packages = previous.packages;
  Builder builder(manifest, release, publish, report, next);

  // Single files: a new version and package when the content changed.
  for (const auto& [path, group] : files) {
    if (!group.empty()) continue;
    auto old = previous.files.find(path);
    std::string content;
    FileState f;
    bool unchanged = false;
    if (!ReadReleaseFile(release, generated, path, old == previous.files.end() ? nullptr : &old->second, content, f,
                         unchanged, error)) {
      return false;
    }
    if (unchanged && !relayout) {
      next.files[path] = old->second;
      continue;
    }
    if (!NextVersion(last_version(path), f.version, path, error)) return false;
    std::vector<DownloadPackage::Item> items(1);
    if (!builder.MakeItem(path, content, f.version, items[0], error)) return false;
    if (!builder.WritePackage(DownloadPackage::Name(items[0].entry.file_id, 0, f.version), items, f.package_size,
                              error)) {
      return false;
    }
    next.files[path] = f;
    report.changed.push_back(path);
    const bool added = old == previous.files.end() || old->second.deleted;
    report.changes.push_back({added ? Report::Change::kAdded : Report::Change::kChanged, path, ""});
  }
  // Files that left the release are announced as deleted, once.
  for (const auto& [path, f] : previous.files) {
    if (next.files.count(path) || (files.count(path) && !files[path].empty())) continue;
    FileState gone = f;
    if (!f.deleted) {
      if (!NextVersion(last_version(path), gone.version, path, error)) return false;
      gone.deleted = true;
      gone.package_size = 0;
      report.changed.push_back(path);
      report.changes.push_back({Report::Change::kDeleted, path, ""});
    }
    next.files[path] = gone;
  }

  // Resource groups: a new group version when any member changed; a full
  // package at that version, a delta from every older version, and a package
  // of every member of its own.
  VersionFile::Contents contents;
  for (const Manifest::Group& g : manifest.groups) {
    const GroupState empty;
    auto found = previous.groups.find(g.name);
    const GroupState& old = found == previous.groups.end() ? empty : found->second;
    GroupState now;
    now.version = old.version;
    std::map<std::string, std::string> contents_by_path;
    bool changed = relayout && !old.members.empty();
    for (const auto& [path, group] : files) {
      if (group != g.name) continue;
      auto o = old.members.find(path);
      std::string content;
      FileState f;
      bool unchanged = false;
      if (!ReadReleaseFile(release, generated, path, o == old.members.end() ? nullptr : &o->second, content, f,
                           unchanged, error)) {
        return false;
      }
      if (unchanged) {
        f.version = o->second.version;
      } else {
        changed = true;
        const bool added = o == old.members.end() || o->second.deleted;
        report.changes.push_back({added ? Report::Change::kAdded : Report::Change::kChanged, path, g.name});
      }
      now.members[path] = f;
      contents_by_path[path] = std::move(content);
    }
    for (const auto& [path, f] : old.members) {
      if (now.members.count(path)) continue;
      if (files.count(path)) {
        // Still released, as a single file or in another group, which lists
        // it from now on; a deleted record here would shadow that entry.
        changed = true;
        report.changes.push_back({Report::Change::kDeleted, path, g.name});  // from this group
        continue;
      }
      FileState gone = f;
      if (!f.deleted) {
        changed = true;
        report.changes.push_back({Report::Change::kDeleted, path, g.name});
      }
      gone.deleted = true;
      now.members[path] = gone;
    }
    if (now.members.empty()) continue;
    const uint64_t group_id = FileSystem::ComputeFileId(g.name);
    if (changed && !NextVersion(AboveRecorded(recorded, group_id, old.version), now.version, "group " + g.name, error))
      return false;
    for (auto& [path, f] : now.members) {
      const bool is_new = changed && (f.version == 0 || (f.deleted && !old.members.at(path).deleted));
      if (!is_new) continue;
      // The group's version, or above it for a file that had a higher
      // version elsewhere; a delta from v still holds every member above v.
      uint16_t above = 0;
      if (!NextVersion(last_version(path), above, path, error)) return false;
      f.version = std::max(now.version, above);
    }

    VersionFile::GroupRecord record;
    record.id = group_id;
    record.latest_version = now.version;
    record.base_version = now.version;
    // Packages hold the members changed since their from-version; the full
    // package holds every member. Deleted members travel as deleted records:
    // a delta removes them from the player's store, and a player starting
    // from the full package holds every member at its listed version, which
    // is what makes the group ready.
    // A member is made into its stored form once, however many packages hold
    // it; packages already published are not made again.
    std::map<std::string, DownloadPackage::Item> built;
    auto item_of = [&](const std::string& path, const FileState& f, DownloadPackage::Item& out) {
      auto it = built.find(path);
      if (it == built.end()) {
        DownloadPackage::Item item;
        if (f.deleted) {
          item.entry.file_id = FileSystem::ComputeFileId(path);
          item.entry.version = f.version;
          item.entry.flags = FileSystem::kEntryDeleted;
        } else if (!builder.MakeItem(path, contents_by_path[path], f.version, item, error)) {
          return false;
        }
        it = built.emplace(path, std::move(item)).first;
      }
      out = it->second;
      return true;
    };
    for (uint16_t from = 0; from < now.version; ++from) {
      std::vector<std::string> chosen;
      for (const auto& [path, f] : now.members) {
        if (from == 0 || f.version > from) chosen.push_back(path);
      }
      if (chosen.empty()) continue;
      const std::string name = DownloadPackage::Name(group_id, from, now.version);
      const uint32_t index_size = DownloadPackage::IndexSize(static_cast<uint32_t>(chosen.size()));
      uint32_t size = 0;
      if (!builder.IsPublished(name, size, error)) {
        if (!error.empty()) return false;
        std::vector<DownloadPackage::Item> items(chosen.size());
        for (size_t i = 0; i < chosen.size(); ++i) {
          if (!item_of(chosen[i], now.members[chosen[i]], items[i])) return false;
        }
        if (!builder.WritePackage(name, items, size, error)) return false;
      }
      if (from == 0) {
        record.base_index_size = index_size;
        record.base_size = size;
      } else {
        record.deltas.push_back({from, index_size, size});
      }
    }
    // A player whose group is at its latest version fetches a member that is
    // not current by its own id, version and package size.
    for (auto& [path, f] : now.members) {
      const std::string name = DownloadPackage::Name(FileSystem::ComputeFileId(path), 0, f.version);
      if (builder.IsPublished(name, f.package_size, error)) continue;
      if (!error.empty()) return false;
      std::vector<DownloadPackage::Item> items(1);
      if (!item_of(path, f, items[0]) || !builder.WritePackage(name, items, f.package_size, error)) return false;
    }
    for (const auto& [path, f] : now.members) record.members.push_back(EntryOf(path, f));
    contents.groups.push_back(std::move(record));
    if (changed) {
      report.changed.push_back("group " + g.name);
      report.changes.push_back({old.version == 0 ? Report::Change::kAdded : Report::Change::kChanged, "", g.name});
    }
    next.groups[g.name] = std::move(now);
  }

  // Plain files with identical content share one target through a link;
  // loose files carry their own path inside their bytes and are never linked.
  std::map<std::pair<uint32_t, uint64_t>, std::vector<std::string>> same_content;
  for (const auto& [path, f] : next.files) {
    if (f.deleted) {
      contents.plain.push_back(EntryOf(path, f));
    } else if (builder.IsLoose(path)) {
      contents.plain.push_back(EntryOf(path, f));
    } else {
      same_content[{f.crc, f.size}].push_back(path);
    }
  }
  for (const auto& [key, paths] : same_content) {
    if (paths.size() == 1) {
      contents.plain.push_back(EntryOf(paths[0], next.files[paths[0]]));
      continue;
    }
    VersionFile::Link link;
    link.target = EntryOf(paths[0], next.files[paths[0]]);
    for (size_t i = 1; i < paths.size(); ++i) link.linked.push_back(EntryOf(paths[i], next.files[paths[i]]));
    contents.links.push_back(std::move(link));
  }

  // Every package the version file may name is in place for good first.
  if (!os::SyncDirectory(publish.string().c_str())) {
    error = "cannot sync " + publish.string();
    return false;
  }
  std::vector<uint8_t> version_bytes;
  if (!VersionFile::Write(contents, version_bytes)) {
    error = "cannot write the version file";
    return false;
  }
  uint32_t crc = FileSystem::Crc32(version_bytes.data(), version_bytes.size());
  if (next.version_file == 0 || crc != previous.version_file_crc || relayout) {
    const uint16_t last = AboveRecorded(recorded, FileSystem::ComputeFileId("version.pcfg"), previous.version_file);
    if (!NextVersion(last, next.version_file, "version.pcfg", error)) return false;
    next.version_file_crc = crc;
    std::vector<DownloadPackage::Item> items(1);
    std::string content(version_bytes.begin(), version_bytes.end());
    Manifest plain;  // the version file is stored as it is
    Builder plain_builder(plain, release, publish, report, next);
    uint32_t size = 0;
    if (!plain_builder.MakeItem("version.pcfg", content, next.version_file, items[0], error) ||
        !plain_builder.WritePackage(DownloadPackage::Name(items[0].entry.file_id, 0, next.version_file), items, size,
                                    error) ||
        !os::SyncDirectory(publish.string().c_str())) {
      if (error.empty()) error = "cannot sync " + publish.string();
      return false;
    }
    if (!WriteFileAtomically(publish / "version.pcfg", version_bytes.data(), version_bytes.size())) {
      error = "cannot write version.pcfg";
      return false;
    }
  }
  report.version_file_version = next.version_file;

  std::string state = StateText(next);
  std::string old_state;
  if (!ReadFile(publish / kStateFileName, old_state) || old_state != state) {
    if (!WriteFileAtomically(publish / kStateFileName, state.data(), state.size())) {
      error = "cannot write the state file";
      return false;
    }
  }
  return true;
}

namespace {

// Calls `visit` with the name, path and bytes of every package file of the
// directory, once they are what the state records.
bool ForEachRecordedPackage(const fs::path& publish, const State& state, std::string& error,
                            const std::function<bool(const fs::path&, const std::string&)>& visit) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(publish, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    uint64_t id = 0;
    uint16_t from = 0, to = 0;
    if (!DownloadPackage::ParseName(it->path().filename().string(), &id, &from, &to)) continue;
    if (!it->is_regular_file()) {
      error = it->path().string() + " is not a regular file";
      return false;
    }
    std::string bytes;
    if (!ReadFile(it->path(), bytes) || bytes.size() > UINT32_MAX) {
      error = "cannot read " + it->path().string();
      return false;
    }
    if (!IsRecorded(state, it->path(), bytes, error) || !visit(it->path(), bytes)) return false;
  }
  if (ec) {
    error = "cannot list " + publish.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

bool CheckPackages(const fs::path& publish, std::string& error) {
  error.clear();
  State state;
  if (!LoadState(publish / kStateFileName, state, error)) return false;
  // A state without package records is older: the next publish records what
  // is there (nothing can be told apart before that).
  if (state.packages.empty()) return true;
  return ForEachRecordedPackage(publish, state, error, [](const fs::path&, const std::string&) { return true; });
}

bool SignRelease(const fs::path& publish, const std::string& product, unsigned version, const Signing::PrivateKey& key,
                 std::string& error, const SignOptions& options) {
  error.clear();
  State state;
  std::error_code exists_ec;
  if (!fs::exists(publish / kStateFileName, exists_ec)) {
    error = "no " + (publish / kStateFileName).string() + ": only a publish directory can be signed";
    return false;
  }
  if (!LoadState(publish / kStateFileName, state, error)) return false;
  Signing::Manifest manifest;
  manifest.product = product;
  manifest.version = version;
  manifest.published = options.now != 0 ? options.now : static_cast<uint64_t>(std::time(nullptr));
  if (options.valid_days != 0) manifest.expires = manifest.published + uint64_t(options.valid_days) * 86400;
  manifest.chunk_size = Signing::kManifestChunkSize;
  // Only bytes the publisher recorded writing are signed, hashed from the
  // same read that was compared with the record.
  const bool read_all =
      ForEachRecordedPackage(publish, state, error, [&](const fs::path& path, const std::string& bytes) {
        Signing::PackageDigest package;
        DownloadPackage::ParseName(path.filename().string(), &package.id, &package.from, &package.to);
        package.size = static_cast<uint32_t>(bytes.size());
        package.sha256 = Signing::Sha256Of(bytes.data(), bytes.size());
        package.chunk_size = manifest.chunk_size;
        for (size_t at = 0; at < bytes.size(); at += manifest.chunk_size) {
          package.chunks.push_back(
              Signing::Sha256Of(bytes.data() + at, std::min<size_t>(manifest.chunk_size, bytes.size() - at)));
        }
        manifest.packages.push_back(std::move(package));
        return true;
      });
  if (!read_all) return false;
  const fs::path path = publish / Signing::ManifestName(version);
  std::string old_bytes;
  Signing::Manifest old;
  if (ReadFile(path, old_bytes) &&
      Signing::ReadManifest(reinterpret_cast<const uint8_t*>(old_bytes.data()), old_bytes.size(), key.public_key(),
                            old) == Signing::ManifestCheck::kOk) {
    std::vector<Signing::PackageDigest> sorted = manifest.packages;
    auto key_of = [](const Signing::PackageDigest& p) { return std::tie(p.id, p.from, p.to); };
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
    auto same = [&](const Signing::PackageDigest& a, const Signing::PackageDigest& b) {
      return key_of(a) == key_of(b) && a.size == b.size && a.sha256 == b.sha256 && a.chunks == b.chunks;
    };
    if (old.product == product && old.version == version && old.chunk_size == manifest.chunk_size && old.expires == 0 &&
        manifest.expires == 0 &&
        std::equal(sorted.begin(), sorted.end(), old.packages.begin(), old.packages.end(), same)) {
      return true;
    }
  }
  std::string bytes;
  if (!Signing::WriteManifest(std::move(manifest), key, bytes) ||
      !WriteFileAtomically(path, bytes.data(), bytes.size())) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace Publish
