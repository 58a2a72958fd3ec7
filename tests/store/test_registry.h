// A registry of package entries for tests: the higher version wins, on equal
// versions the first registration stays.
#pragma once

#include <map>
#include <mutex>

#include "store/package_file.h"

namespace storetest {

struct Registered {
  FileSystem::PackageFile* package = nullptr;
  uint32_t slot = 0;
  FileSystem::PackageEntry entry;
};

class MapRegistry : public FileSystem::IPackageRegistry {
 public:
  bool Register(FileSystem::PackageFile* package, uint32_t slot, const FileSystem::PackageEntry& entry) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries.find(entry.file_id);
    if (it != entries.end() && it->second.entry.version >= entry.version) return true;
    entries[entry.file_id] = Registered{package, slot, entry};
    return true;
  }
  uint16_t RegisteredVersion(uint64_t id) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries.find(id);
    return it == entries.end() ? 0 : it->second.entry.version;
  }
  void Forget(uint64_t id) override {
    std::lock_guard<std::mutex> guard(lock_);
    entries.erase(id);
  }
  void ForgetPackage(FileSystem::PackageFile* package) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries.begin(); it != entries.end();)
      it = it->second.package == package ? entries.erase(it) : std::next(it);
  }

  std::map<uint64_t, Registered> entries;

 private:
  std::mutex lock_;
};

}  // namespace storetest
