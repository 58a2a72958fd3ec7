// The configuration package carried inside the executable (resource "CONFIG",
// id 133): a private copy of the resource, opened as "data.pak" by a
// synchronous resource store that reads it in place.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "filesystem/file_system_interface.h"
#include "store/file_mapping.h"

// Store lines go into the loader log.
class ResourceMgrLogSystem : public FileSystem::ILogSystem {
 public:
  void Output(unsigned level, const char* text) override;
};

class ResourceMgr {
 public:
  ResourceMgr() = default;
  ~ResourceMgr() { Release(); }
  ResourceMgr(const ResourceMgr&) = delete;
  ResourceMgr& operator=(const ResourceMgr&) = delete;

  // Copies resource "CONFIG" 133 of the running executable and opens it.
  bool Open();
  // Opens a package given as bytes (a copy is kept). Releases an earlier one.
  bool OpenPackage(const void* bytes, size_t size);
  // The whole file from the package with a zero byte after it (not counted
  // in `out.size() - 1`); false when absent or short.
  bool ReadWholeFile(const char* name, std::vector<char>& out);
  // Writes a packaged file to `destination` with its attributes and time.
  bool CheckOut(const char* name, const char* destination);
  void Release();
  bool is_open() const { return store_ != nullptr; }

  static ResourceMgr& Instance();

 private:
  unsigned char* copy_ = nullptr;
  size_t size_ = 0;
  FileSystem::IFileSystem* store_ = nullptr;
  FileSystem::ResourceMgrFileMappingSystem* mapping_system_ = nullptr;
  ResourceMgrLogSystem log_;
  FileSystem::MallocAllocator allocator_;
};

// Step 2 to 5 of start-up: open the package, load config.xml, build the login
// URL when the command line gave none, load string.xml. False ends the
// process silently; the package is released then.
bool LoadStartupConfiguration(ResourceMgr& resources, std::wstring& login_url);
