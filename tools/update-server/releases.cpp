/*
 * Works out from a publish directory which releases it offers and whether one of them is complete.
 * Scan goes by file names and sizes alone and opens no package. Check unpacks one release's
 * version file in memory, turns its records into a table of package names and sizes, and compares
 * that table with the files on disk. Nothing is kept between calls, so each one sees the directory
 * as it is then.
 */
#include "releases.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <set>

#include "base/allocator.h"
#include "base/log_manager.h"
#include "store/entry_reader.h"
#include "store/file_id.h"
#include "store/file_mapping.h"
#include "store/package_file.h"
#include "store/slot_list.h"
#include "update/download_package.h"
#include "update/package_manifest.h"
#include "update/version_file.h"

namespace Releases {
namespace {

using namespace FileSystem;

// 16 hex digits, zero-padded, plus "_0_" make 19 characters, well within the buffer.
std::string VersionFilePrefix() {
  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "%016" PRIx64 "_0_", ComputeFileId("version.pcfg"));
  return prefix;
}

// Size of a regular file, or -1.
int64_t RegularFileSize(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts with its target's size.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Drops the store's messages; a failed read shows only in the return value.
class QuietLog : public ILogSystem {
 public:
  void Output(unsigned, const char*) override {}
};

// The content of the single file a download package holds, read through the
// store's own package code.
bool ReadPackagedFile(const std::string& path, std::vector<uint8_t>& out) {
  // The context holds bare pointers to the allocator and the log manager, so both are declared
  // before everything that uses it and are destroyed after it.
  MallocAllocator allocator;
  QuietLog log;
  LogManager log_manager;
  log_manager.Attach(&log);
  StoreContext context;
  context.allocator = &allocator;
  context.log = &log_manager;
  SlotList slots;
  FileMappingSystem system(context);
  IFileMapping* mapping = system.CreateFileMapping(SharedString(path.c_str()), 0, false);
  if (mapping == nullptr) return false;
  PackageFile package(context, &slots);
  package.Attach(mapping, SharedString(path.c_str()), false);
  // Exactly one slot is required, which also makes slots[0] below valid.
  if (!Usable(package.LoadFileList()) || slots.slots.size() != 1) return false;
  Held<IReadFile> file(OpenPackagedEntry(context, package.mapping(), slots.slots[0].entry, false).file);
  if (!file) return false;
  out.resize(file->GetSize());
  // An empty file is a success without a read; a short read is a failure.
  return out.empty() || file->Read(out.data(), static_cast<uint32_t>(out.size())) == out.size();
}

bool IsSignedDirectory(const std::string& directory) {
  bool signed_directory = false;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // "manifest_" and ".sig" take 13 characters, so a longer name has something between them.
      if (name.rfind("manifest_", 0) == 0 && name.size() > 13 && name.compare(name.size() - 4, 4, ".sig") == 0) {
        signed_directory = true;
        break;
      }
    }
    closedir(dir);
  }
  return signed_directory;
}

}  // namespace

bool Scan(const std::string& directory, std::map<uint32_t, uint32_t>& out) {
  out.clear();
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  const std::string prefix = VersionFilePrefix();
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The 5 is one digit plus ".pak".
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 5 ||
        name.compare(name.size() - 4, 4, ".pak") != 0) {
      continue;
    }
    // With the 19-character prefix, a name ending in "_0_12.pak" has 25 characters, and 25 - 19 -
    // 4 leaves the two digits "12".
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // Ten digits hold any 32-bit number and keep stoull from throwing; 9999999999 passes here and
    // is dropped by the range test below.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long long version = std::stoull(digits);
    int64_t size = RegularFileSize(directory + "/" + name);
    // Version 0 is left out because the server reads a newest release of 0 as nothing published.
    if (version == 0 || version > 0xFFFFFFFFull || size < 0 || size > 0xFFFFFFFFll) continue;
    out[static_cast<uint32_t>(version)] = static_cast<uint32_t>(size);
  }
  closedir(dir);
  return true;
}

bool Check(const std::string& directory, uint32_t version, std::vector<std::string>& problems, std::string& error) {
  const uint64_t version_file_id = ComputeFileId("version.pcfg");
  const std::string own_name = DownloadPackage::Name(version_file_id, 0, version);
  std::vector<uint8_t> bytes;
  VersionFile::Contents contents;
  // The range test comes first, so release 70000, which Scan would list, fails here before any
  // package is opened.
  if (version > 0xFFFF || !ReadPackagedFile(directory + "/" + own_name, bytes) ||
      !VersionFile::Read(bytes.data(), bytes.size(), contents)) {
    error = "the version file of release " + std::to_string(version) + " (" + own_name + ") cannot be read";
    return false;
  }
  // Every package a player may ask for, by name, with the size it must have.
  std::map<std::string, uint32_t> needed;
  auto need_entry = [&](const VersionFile::Entry& e) {
    // A deleted file has no package of its own; a deleted group member's
    // package holds its deleted record and is listed with its size.
    if (e.deleted && e.package_size == 0) return;
    // Keyed by name, so a package needed twice is reported once.
    needed[DownloadPackage::Name(e.id, 0, e.version)] = e.package_size;
  };
  for (const auto& link : contents.links) need_entry(link.target);
  for (const auto& group : contents.groups) {
    // A group with base version 3, latest version 5 and a delta from 3 needs its 0 to 3 and 3 to 5
    // packages, plus its members' own.
    needed[DownloadPackage::Name(group.id, 0, group.base_version)] = group.base_size;
    for (const auto& delta : group.deltas) {
      needed[DownloadPackage::Name(group.id, delta.from_version, group.latest_version)] = delta.package_size;
    }
    for (const auto& member : group.members) need_entry(member);
  }
  for (const auto& entry : contents.plain) need_entry(entry);
  for (const auto& [name, size] : needed) {
    int64_t found = RegularFileSize(directory + "/" + name);
    if (found < 0) {
      problems.push_back(name + " is missing");
    } else if (found != size) {
      problems.push_back(name + " holds " + std::to_string(found) + " bytes, the version file lists " +
                         std::to_string(size));
    }
  }
  // Only the manifest's presence is tested here, not its signature.
  if (IsSignedDirectory(directory) && RegularFileSize(directory + "/" + Signing::ManifestName(version)) < 0) {
    problems.push_back(Signing::ManifestName(version) + " is missing (keyed loaders need it)");
  }
  // True means the check ran; the verdict is in `problems`, which is appended to and never
  // cleared.
  return true;
}

}  // namespace Releases
