// What a caller hands the resource store when it makes one: the init
// parameter record and the optional objects it may name.
#pragma once

#include <cstdint>
#include <vector>

#include "base/shared_string.h"
#include "base/store_interfaces.h"
#include "store/content_converter.h"
#include "store/file_interfaces.h"

namespace FileSystem {

// The notification receiver of the update engine. The fifth operation frees
// disk space when no update package can be created.
class IUpdateListener {
 public:
  virtual void OnFileCurrent(const SharedString& path) = 0;
  virtual void OnFileCannotUpdate(const SharedString& path) = 0;
  virtual void OnGroupReady(const SharedString& path) = 0;
  virtual void OnGroupCannotUpdate(const SharedString& path) = 0;
  virtual void FreeDiskSpace() = 0;

 protected:
  ~IUpdateListener() = default;
};

// Opens loose files instead of the C runtime.
class IExternFileHook {
 public:
  virtual IReadFile* OpenReadFile(const SharedString& path) = 0;
  virtual IWriteFile* OpenWriteFile(const SharedString& path, bool append) = 0;

 protected:
  ~IExternFileHook() = default;
};

class IFileDownloadSystem;  // the update engine's downloader factory

struct UpdateServerAddress {
  SharedString name;
  uint16_t port = 9009;
};

struct UpdateGroupDescription {
  SharedString name;
  bool queue_at_back = true;  // new requests go to the back (first in, first out)
  bool background = false;
};

// Background work of the update engine while the game runs, unless configured.
constexpr uint32_t kDefaultPlayingBytesPerSecond = 256 * 1024;

struct FileSystemInitParams {
  SharedString product_name;
  SharedString root_directory;
  SharedString update_package_base_name;
  SharedString update_package_extension;
  std::vector<SharedString> base_packages;
  std::vector<UpdateServerAddress> update_servers;
  std::vector<UpdateGroupDescription> update_groups;
  // The publisher's Ed25519 public key, 64 hex digits. When set, every
  // download package must match the release's signed manifest; empty leaves
  // downloads checked by their CRC-32 only.
  SharedString publisher_key;
  // The oldest release (version of the version file) the store accepts,
  // with or without a key: an announced release below it is refused before
  // anything of it is fetched. 0: no floor.
  uint32_t min_release = 0;
  // Before an update the bytes it still fetches (plus the room the merge and
  // recompress steps take, plus `disk_space_reserve`) are compared with the
  // free space of the store's volume; 0 turns the comparison off.
  uint8_t check_disk_space = 1;
  uint64_t disk_space_reserve = 0;
  // Bandwidth: every byte the update engine receives (0: no cap), and its
  // background work while the game runs (0: no cap of its own).
  uint32_t max_bytes_per_second = 0;
  uint32_t playing_bytes_per_second = kDefaultPlayingBytesPerSecond;
  ILogSystem* log_system = nullptr;
  IMemoryAllocator* allocator = nullptr;  // required
  IFileMappingSystem* file_mapping_system = nullptr;
  IFileContentConverter* content_converter = nullptr;
  IExternFileHook* extern_file_hook = nullptr;
  IFileDownloadSystem* download_system = nullptr;
  IUpdateListener* update_listener = nullptr;
  uint32_t download_unit = 0x200000;
  uint32_t update_thread_count = 5;
  uint32_t max_package_size = 0x1400000;
  uint32_t max_delta_package_size = 0x6400000;
  uint32_t retry_budget = 100;
  uint32_t recompress_thread_count = 0;
  uint8_t run_time_update = 0;
  uint8_t idle_update = 0;
  uint8_t check_out_stage = 0;
  uint8_t verify_stage = 0;
  uint8_t reserved_stage = 0;
  uint8_t discard_stage = 0;
  uint8_t on_demand = 0;
  uint8_t synchronous = 0;
};

}  // namespace FileSystem
