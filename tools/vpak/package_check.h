// Checking packages as the loader reads them: a store package (the
// configuration package, a player's data_N.pak) through the store's own
// loading, a download package (what a publish directory holds) through the
// engine's check of a received package; in both, every entry decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/log_manager.h"
#include "base/store_context.h"
#include "store/file_interfaces.h"
#include "store/package_format.h"

namespace Vpak {

// The store's log lines, kept.
class KeptLog : public FileSystem::ILogSystem {
 public:
  void Output(unsigned level, const char* text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// A package file mapped with the store's own mapping, and what reads it.
class MappedPackage {
 public:
  MappedPackage();
  ~MappedPackage();
  MappedPackage(const MappedPackage&) = delete;
  MappedPackage& operator=(const MappedPackage&) = delete;

  bool Map(const std::string& path);
  FileSystem::IFileMapping* mapping() const { return mapping_; }
  const FileSystem::StoreContext& context() const { return context_; }
  KeptLog& log() { return log_; }

 private:
  FileSystem::MallocAllocator allocator_;
  KeptLog log_;
  FileSystem::LogManager log_manager_;
  FileSystem::StoreContext context_;
  FileSystem::IFileMapping* mapping_ = nullptr;
};

// Decodes one entry as the store would deliver it (a loose file's prefix and
// path, its content check); each fault is added to `problems`.
void CheckEntryContent(MappedPackage& package, const FileSystem::PackageEntry& entry,
                       std::vector<std::string>& problems);

// Whether the file at `path` is laid out as a download package: one index
// block holding exactly its entries, the data back to back behind it.
bool LooksLikeDownloadPackage(const std::string& path);

struct DownloadVerdict {
  bool readable = false;  // the file exists and could be read
  uint32_t size = 0;
  std::vector<FileSystem::PackageEntry> entries;  // when the index is sound
  std::vector<std::string> problems;
};

// Checks a download package as the loader checks one it received (against
// the size and index size the version file announces; 0: the file's own),
// then decodes every entry.
DownloadVerdict CheckDownloadPackage(const std::string& path, uint32_t expected_size, uint32_t expected_index_size);

// The versions of version.pcfg a publish directory holds packages of, oldest first.
std::vector<uint16_t> PublishedVersions(const std::string& publish);

// The content of version.pcfg of `version`, from its package in `publish`,
// checked and decoded; false with the problems otherwise.
bool ReadPublishedVersionFile(const std::string& publish, uint16_t version, std::string& out,
                              std::vector<std::string>& problems);

}  // namespace Vpak
