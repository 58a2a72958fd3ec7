#include "update/update_manager.h"

namespace FileSystem {

bool UpdateManager::Init(const FileSystemInitParams& params) {
  Exit();
  std::vector<SharedString> groups;
  for (const UpdateGroupDescription& group : params.update_groups) {
    for (const SharedString& known : groups)
      if (known == group.name) return false;
    groups.push_back(group.name);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    groups_.swap(groups);
    listener_ = params.update_listener;
    full_update_ = false;
    idle_update_ = params.idle_update != 0;
    recompress_threads_ = params.recompress_thread_count == 0 ? 1 : params.recompress_thread_count;
  }
  if (params.run_time_update != 0 && params.synchronous != 0) {
    STORE_LOG(context_, 2, "can not wait for ready when enable run time update.");
    return false;
  }
  // Run-time update needs the engine's threads, which do not exist yet: the
  // manager stays in stage 0 and the store never reports itself updated.
  SetStage(0);
  return true;
}

void UpdateManager::Exit() {
  std::lock_guard<std::mutex> guard(lock_);
  groups_.clear();
}

void UpdateManager::SetStage(int stage) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stage_ = stage;
  }
  if (owner_ != nullptr) owner_->OnStageChanged();
}

int UpdateManager::stage() {
  std::lock_guard<std::mutex> guard(lock_);
  return stage_;
}

bool UpdateManager::HasGroup(const SharedString& name) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const SharedString& group : groups_)
    if (group == name) return true;
  return false;
}

// A group asked for a file or group outside the (absent) version table tells
// the listener it cannot be updated, as does a missing group.
bool UpdateManager::AddFile(const SharedString& path, const SharedString& group_name) {
  if (listener_ != nullptr) listener_->OnFileCannotUpdate(path);
  return false;
}

bool UpdateManager::AddGroup(const SharedString& path, const SharedString& group_name) {
  if (listener_ != nullptr) listener_->OnGroupCannotUpdate(path);
  return false;
}

void UpdateManager::RequestFullUpdate() {
  std::lock_guard<std::mutex> guard(lock_);
  full_update_ = true;
}
bool UpdateManager::full_update_requested() {
  std::lock_guard<std::mutex> guard(lock_);
  return full_update_;
}
void UpdateManager::SetIdleUpdate(bool enabled) {
  std::lock_guard<std::mutex> guard(lock_);
  idle_update_ = enabled;
}
bool UpdateManager::idle_update() {
  std::lock_guard<std::mutex> guard(lock_);
  return idle_update_;
}
void UpdateManager::SetRecompressThreadCount(uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  recompress_threads_ = count == 0 ? 1 : count;  // no threads run without the engine
}
uint32_t UpdateManager::recompress_thread_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return recompress_threads_;
}

}  // namespace FileSystem
