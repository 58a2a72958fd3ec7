// The update manager's planner: which download starts next (reads on
// demand, the launcher's groups, the full update, idle tasks, background
// groups), and the speed sample.
#include "update/update_manager.h"

#include <algorithm>
#include <cinttypes>

#include "os/clock.h"
#include "store/file_id.h"
#include "update/download_package.h"
#include "update/update_manager_shared.h"
#include "update/version_file.h"

namespace FileSystem {

using update_manager_shared::kManifestRequestId;
using update_manager_shared::kSingleFileIndexSize;

namespace {
constexpr uint32_t kSpeedSampleSpacing = 1000;
}  // namespace

// ---- planning ----

bool UpdateManager::Plan() {
  if (downloads_.system() == nullptr) return false;
  // While the game runs, what it waits for may use the downloaders the one
  // background download holds on top of the maximum.
  const bool playing = throttle_.playing();
  const uint32_t background_busy =
      playing ? downloads_.CountBusy([this](const DownloadRange& busy) { return IsBackgroundTask(busy.id); }) : 0;
  planning_background_ = false;
  if (OnDemandStep(background_busy)) return true;
  if (!downloads_.HasRoom(background_busy)) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (pipeline_bytes_ > pipeline_limit_ || !waiting_reads_.empty() || disk_full_) return false;
  }
  // Packages waiting for their digest are held whole: no new ones meanwhile.
  if (digest_worker_.backlog() > kDigestBacklogLimit) return false;
  for (UpdateGroup* group : groups_)
    if (!group->background() && group->Step()) return true;
  if (!downloads_.HasRoom() || (playing && BackgroundBusy())) return false;
  // What follows the game did not ask for.
  planning_background_ = true;
  const bool started = PlanBackground();
  planning_background_ = false;
  return started;
}

bool UpdateManager::BackgroundBusy() {
  for (const auto& entry : tasks_)
    if (entry.second.background && entry.second.downloading != nullptr) return true;
  return false;
}

bool UpdateManager::PlanBackground() {
  bool full;
  {
    std::lock_guard<std::mutex> guard(lock_);
    full = full_update_;
    if (full && restart_walk_) {
      cursor_ = 0;
      files_done_ = version_table_.empty();
      current_group_ = resource_groups_.empty() ? 0 : resource_groups_.begin()->first;
      groups_done_ = resource_groups_.empty();
      restart_walk_ = false;
    }
  }
  if (full && (GroupWalk() || FileWalk())) return true;
  if (idle_update() && IdleStep()) return true;
  for (UpdateGroup* group : groups_)
    if (group->background() && group->Step()) return true;
  return false;
}

bool UpdateManager::OnDemandStep(uint32_t extra_room) {
  if (remote_files_ == nullptr) return false;
  uint64_t id = 0;
  uint16_t version = 0;
  uint32_t size = 0;
  bool found = false;
  // Downloads readers wait for that still have blocks to start, and the
  // file that has no download yet.
  std::vector<uint64_t> waiting;
  {
    std::lock_guard<std::mutex> guard(remote_files_->lock());
    for (RemoteFile* file : remote_files_->files()) {
      if (file->IsComplete() || file->IsReceiveFailed()) continue;
      // The task map changes shape only on this thread.
      auto task = tasks_.find(file->file_id());
      if (task != tasks_.end()) {
        // Perhaps started as background work: now the game waits for it.
        PromoteTask(file->file_id());
        const DownloadingFile* download = task->second.downloading;
        if (download != nullptr && download->has_blocks_to_start()) waiting.push_back(download->id());
        continue;
      }
      if (found) continue;
      if (IsFailedFile(file->file_id())) {
        file->MarkFailed();
        continue;
      }
      id = file->file_id();
      version = file->version();
      size = file->package_size();
      found = true;
      waiting.push_back(id);
    }
  }
  {
    // Readers wait for room like any download, but take the first there
    // is: while one waits, blocks of other downloads do not start and the
    // planner starts nothing else. The recompress threads and the writer
    // empty the pipeline whatever the downloads do, so the room comes.
    std::lock_guard<std::mutex> guard(lock_);
    waiting_reads_ = std::move(waiting);
    if (!found || pipeline_bytes_ > pipeline_limit_) return false;
  }
  if (!downloads_.HasRoom(extra_room)) return false;
  if (DownLoadFile(id, 0, version, kSingleFileIndexSize, size, false, on_demand_undivided_)) return true;
  // A read whose download could not start holds nothing else back.
  std::lock_guard<std::mutex> guard(lock_);
  waiting_reads_.erase(std::remove(waiting_reads_.begin(), waiting_reads_.end(), id), waiting_reads_.end());
  return true;
}

bool UpdateManager::MayStartBlock(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (pipeline_bytes_ > pipeline_limit_) return false;
  return waiting_reads_.empty() || std::find(waiting_reads_.begin(), waiting_reads_.end(), id) != waiting_reads_.end();
}

bool UpdateManager::GroupWalk() {
  uint64_t current;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (groups_done_ || current_group_ == 0) return false;
    current = current_group_;
  }
  auto it = resource_groups_.lower_bound(current);
  while (it != resource_groups_.end() && (it->second->ready() || IsFailedGroup(it->first))) ++it;
  if (it == resource_groups_.end()) {
    std::lock_guard<std::mutex> guard(lock_);
    current_group_ = 0;
    if (failed_groups_.empty()) groups_done_ = true;
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    current_group_ = it->first;
  }
  for (; it != resource_groups_.end(); ++it) {
    const GroupStart started = it->second->StartNextDownload();
    if (started == GroupStart::kFailed) AddFailedGroup(it->first);
    if (started == GroupStart::kStarted) return true;
  }
  return false;
}

bool UpdateManager::FileWalk() {
  uint64_t current_group;
  size_t cursor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (files_done_) return false;
    current_group = current_group_;
    cursor = cursor_;
  }
  const size_t count = version_table_.size();
  while (cursor < count) {
    const uint64_t id = host_->ResolveLink(version_table_[cursor].id);
    if (!IsCurrent(id) && !IsFailedFile(id)) break;
    ++cursor;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    cursor_ = cursor;
    if (cursor == count) {
      if (failed_files_.empty()) files_done_ = true;
      return false;
    }
  }
  for (size_t i = cursor; i < count; ++i) {
    const VersionRecord& record = version_table_[i];
    if ((record.flags & kVersionGroupMember) != 0 && current_group != 0) continue;
    const uint64_t id = host_->ResolveLink(record.id);
    if (IsCurrent(id) || HasTask(id) || IsFailedFile(id)) continue;
    // A deleted file is brought up to date by recording its deletion.
    DownloadById(record.id);
    return true;
  }
  return false;
}

bool UpdateManager::IdleStep() {
  std::lock_guard<std::mutex> guard(idle_lock_);
  for (IdleUpdateTask* task : idle_tasks_)
    if (task->Step()) return true;
  return false;
}

void UpdateManager::SpeedSample() {
  const uint32_t now = os::TickCount();
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t elapsed = now - last_sample_;
  if (elapsed <= kSpeedSampleSpacing) return;
  const uint64_t counter = speed_counter_;
  speed_counter_ = 0;
  last_sample_ = now;
  speed_ = static_cast<float>(static_cast<double>(counter) * 0.9765625 / elapsed * 0.6 + speed_ * 0.4);
}

}  // namespace FileSystem
