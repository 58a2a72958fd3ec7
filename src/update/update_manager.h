// The update manager as far as the store needs it today: it keeps the
// settings of the init record and its update groups by name, and without
// run-time update it sits in stage 0 with no thread. It holds no version
// table yet, so every question about updates answers as a manager without
// one does: nothing is wanted, nothing is current by its measure, and it
// never claims to have fetched anything.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "store/file_interfaces.h"
#include "store/file_system_init.h"
#include "store/package_manager.h"
#include "base/store_context.h"

namespace FileSystem {

class UpdateManager {
 public:
  UpdateManager(const StoreContext& context, IStageObserver* owner) : context_(context), owner_(owner) {}
  ~UpdateManager() { Exit(); }

  bool Init(const FileSystemInitParams& params);
  void Exit();

  int stage();
  // The version the manager wants of an id; 0: none (no version table).
  uint16_t WantedVersion(uint64_t id) { return 0; }
  bool IsInVersionTable(uint64_t id) { return false; }
  // A file fetched on demand; there is none without a version table.
  IReadFile* OpenRemoteFile(uint64_t id) { return nullptr; }
  bool HasGroup(const SharedString& name);
  // With no such group the listener hears that the path cannot be updated.
  bool AddFile(const SharedString& path, const SharedString& group_name);
  bool AddGroup(const SharedString& path, const SharedString& group_name);
  bool CheckResourceGroupsReady() { return true; }
  uint32_t announced_version() { return 0; }

  void RequestFullUpdate();
  bool full_update_requested();
  void SetIdleUpdate(bool enabled);
  bool idle_update();
  void SetRecompressThreadCount(uint32_t count);
  uint32_t recompress_thread_count();

 private:
  void SetStage(int stage);

  StoreContext context_;
  IStageObserver* owner_;
  IUpdateListener* listener_ = nullptr;
  std::vector<SharedString> groups_;
  std::mutex lock_;
  int stage_ = 0;
  uint32_t recompress_threads_ = 1;
  bool full_update_ = false;
  bool idle_update_ = false;
};

}  // namespace FileSystem
