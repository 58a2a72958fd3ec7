// The update manager's task book-keeping: starting downloads, handing
// delivered files to the writing pipeline, visiting tasks as their downloads
// end, and the downloaders' deliveries and host.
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
// The engine whose main thread is polling its downloaders right now (on that
// thread): what they deliver is applied at once instead of queued.
thread_local const void* t_polling_engine = nullptr;
}  // namespace

// ---- tasks ----

UpdateManager::Task& UpdateManager::TaskOf(uint64_t id) {
  auto it = tasks_.find(id);
  if (it != tasks_.end()) return it->second;
  Task& task = tasks_[id];
  task.retries_left = retry_budget_;
  return task;
}

bool UpdateManager::HasTask(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  return tasks_.count(id) != 0;
}

bool UpdateManager::IsBackgroundTask(uint64_t id) {
  auto it = tasks_.find(id);
  return it != tasks_.end() && it->second.background;
}

void UpdateManager::PromoteTask(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = tasks_.find(id);
  if (it != tasks_.end()) it->second.background = false;
}

void UpdateManager::FreeDownloadingFile(DownloadingFile* file) { DeleteObject(context_.allocator, file); }

void UpdateManager::FailFile(uint64_t id) {
  STORE_LOG(context_, kLogError, "Update file %016" PRIx64 ".pak failed.", id);
  // The version file's attempts are counted by its own step, which starts
  // the next one: a failed attempt must not outlive a later success.
  if (id == version_file_id_) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    failed_files_.insert(id);
  }
  FailRemoteFiles(id);
}

void UpdateManager::FailRemoteFiles(uint64_t id) {
  if (remote_files_ == nullptr) return;
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  for (RemoteFile* file : remote_files_->files())
    if (file->file_id() == id) file->MarkFailed();
}

bool UpdateManager::DownLoadFile(uint64_t id, uint16_t from_version, uint16_t to_version, uint32_t index_size,
                                 uint32_t size, bool resource_group, bool undivided) {
  if (!resource_group) {
    const uint64_t target = host_->ResolveLink(id);
    if (target != id) {
      if (const VersionRecord* record = FindVersionRecord(target)) {
        id = target;
        from_version = 0;
        to_version = record->version;
        index_size = kSingleFileIndexSize;
        size = record->size;
      }
    }
  }
  if (!DownloadingFile::IsPossiblePackage(index_size, size, resource_group)) {
    // No request could ever complete it: failing now beats asking forever.
    if (id != version_file_id_) FailFile(id);
    return false;
  }
  if (verify_) {
    const Signing::PackageDigest* digest = ExpectedDigest(id, from_version, to_version);
    if (digest == nullptr || digest->size != size) {
      // Unsigned, it is never fetched; asking again would not change that.
      STORE_LOG(context_, kLogError, "Package %s is not in the signed manifest with size %u.",
                DownloadPackage::Name(id, from_version, to_version).c_str(), static_cast<unsigned>(size));
      ++packages_refused_;
      if (id != version_file_id_) FailFile(id);
      return false;
    }
  }
  auto* file = NewObject<DownloadingFile>(context_.allocator, "FileSystem::UpdateManager::DownLoadFile", __LINE__,
                                          context_, static_cast<IDownloadHost*>(this), remote_files_);
  if (file == nullptr) return false;
  if (!file->Initialize(id, from_version, to_version, index_size, size, resource_group, undivided)) {
    FreeDownloadingFile(file);
    return false;
  }
  DownloadingFile* started = file;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Task& task = TaskOf(id);
    if (task.downloading == nullptr) {
      task.downloading = file;
      task.from_version = from_version;
      task.to_version = to_version;
      task.index_size = index_size;
      task.size = size;
      task.resource_group = resource_group;
      task.undivided = undivided;
      task.check_failures = 0;
      task.requested = true;
      task.background = planning_background_;
      file = nullptr;
    }
  }
  if (file != nullptr) {
    FreeDownloadingFile(file);
    return false;
  }
  AttachRemoteFiles();
  // Only this thread frees a task's download, so it is still there.
  started->Step();
  return true;
}

bool UpdateManager::DownloadById(uint64_t id) {
  id = host_->ResolveLink(id);
  const VersionRecord* record = FindVersionRecord(id);
  if (record == nullptr) return false;
  if ((record->flags & kVersionDeleted) != 0) {
    // Nothing to fetch: the store only has to learn that the file is gone.
    // The task counts as a download, so a store that keeps a newer version
    // fails it once instead of being asked again on every step.
    PackageEntry deleted;
    deleted.file_id = id;
    deleted.version = record->version;
    deleted.flags = kEntryDeleted;
    deleted.entry_check = deleted.ComputeCheck();
    if (!MergeFile(deleted, nullptr, 0)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    Task& task = TaskOf(id);
    if (!task.requested) {
      task.requested = true;
      task.to_version = record->version;
      task.download_result = 1;
      task.retries_left = 0;
    }
    return true;
  }
  return DownLoadFile(id, 0, record->version, kSingleFileIndexSize, record->size, false, false);
}

bool UpdateManager::MergeFile(const PackageEntry& record, const void* data, uint32_t size) {
  auto* file = NewObject<MergingFile>(context_.allocator, "FileSystem::UpdateManager::MergeFile", __LINE__, context_);
  if (file == nullptr) return false;
  if (!file->MergeFile(record, data, size)) {
    file->Release();
    return false;
  }
  QueueMerging(file);
  return true;
}

bool UpdateManager::MergeBuffer(const PackageEntry& record, unsigned char* buffer, uint32_t offset) {
  auto* file = NewObject<MergingFile>(context_.allocator, "FileSystem::UpdateManager::MergeFile", __LINE__, context_);
  if (file == nullptr) return false;
  if (!file->Adopt(record, buffer, offset)) {
    file->Release();
    return false;
  }
  QueueMerging(file);
  return true;
}

void UpdateManager::QueueMerging(MergingFile* file) {
  // Every record that reaches the store through the checked path is noted.
  if (verify_) checked_.NoteMerged(file->record().file_id, file->record().version);
  {
    std::lock_guard<std::mutex> guard(lock_);
    Task& task = TaskOf(file->file_id());
    if (task.merging != nullptr) {
      // The file is already on its way to the store.
      file->Release();
      return;
    }
    task.merging = file;
    task.merge_start = os::TickCount();
    task.delivered = true;
    task.write_result = 0;
    merge_queue_.push_back(file);
    pipeline_sizes_[file] = file->size();
    pipeline_bytes_ += file->size();
  }
  merge_semaphore_.Signal();
}

void UpdateManager::ProcessUpdatingTasks() {
  t_polling_engine = this;
  // The engine's own downloaders ask the limits piece by piece; others are
  // not polled while held back.
  downloads_.Recycle(own_download_system_ == nullptr && throttle_.limited() ? static_cast<IReceiveGate*>(this)
                                                                             : nullptr);
  t_polling_engine = nullptr;
  // What downloaders on threads of their own handed over meanwhile.
  std::vector<DataRecord> records;
  std::vector<unsigned char> bytes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    records.swap(records_);
    bytes.swap(record_bytes_);
  }
  for (const DataRecord& record : records) ApplyRecord(record, bytes.data() + record.data);
  {
    // Keep the buffers' room for the next records.
    records.clear();
    bytes.clear();
    std::lock_guard<std::mutex> guard(lock_);
    if (records_.empty()) {
      records_.swap(records);
      record_bytes_.swap(bytes);
    }
  }
  AttachRemoteFiles();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    VisitTask(it);
    it = next;
  }
}

// The task map changes shape only on the main thread, so it is walked there
// without the lock; fields the other threads change are read under it.
void UpdateManager::ApplyRecord(const DataRecord& record, const unsigned char* data) {
  if (record.range.id == kManifestRequestId) {
    OnManifestRecord(record, data);
    return;
  }
  auto it = tasks_.find(record.range.id);
  if (it == tasks_.end()) return;
  DownloadingFile* file = it->second.downloading;
  if (file == nullptr || file->from_version() != record.range.from_version ||
      file->to_version() != record.range.to_version) {
    return;
  }
  if (record.stop) {
    file->EndBlock(record.range.offset, record.range.length, record.success);
  } else {
    file->WriteData(record.range.offset, record.range.length, record.position, data, record.size);
  }
}

void UpdateManager::VisitTask(std::map<uint64_t, Task>::iterator it) {
  const uint64_t id = it->first;
  Task& task = it->second;
  if (DownloadingFile* file = task.downloading) {
    if (!file->finished() && !file->failed()) file->Step();
    if (file->finished() || file->failed()) {
      const bool ok = file->finished();
      bool keep = false;
      bool fall_back = false;
      uint16_t fall_back_from = 0;  // of the delta taken instead; 0: the full package
      {
        std::lock_guard<std::mutex> guard(lock_);
        task.download_result = ok ? 1 : 0;
        if (!ok && file->check_failed()) ++task.check_failures;
        if (ok || task.retries_left == 0) {
          task.downloading = nullptr;
        } else {
          --task.retries_left;
          keep = true;
          if (task.resource_group && task.from_version != 0 && task.check_failures >= kDeltaCheckFailures) {
            const ResourceGroup* group = FindResourceGroup(id);
            const VersionFile::Delta* older = group != nullptr ? group->DeltaBefore(task.from_version) : nullptr;
            if (older != nullptr) {
              // The store is past that delta's start: it takes it as it is.
              fall_back_from = older->from_version;
              task.from_version = older->from_version;
              task.to_version = group->latest_version();
              task.index_size = older->index_size;
              task.size = older->package_size;
              task.check_failures = 0;
              fall_back = true;
            } else if (group != nullptr && group->FullPackageHelps(task.from_version)) {
              task.from_version = 0;
              task.to_version = group->base_version();
              task.index_size = group->base_index_size();
              task.size = group->base_size();
              task.check_failures = 0;
              fall_back = true;
            }
          }
        }
      }
      if (fall_back && fall_back_from != 0) {
        STORE_LOG(context_, kLogWarning,
                  "Delta package of %016" PRIx64 ".pak failed its checks, taking the delta from version %u.", id,
                  static_cast<unsigned>(fall_back_from));
      } else if (fall_back) {
        STORE_LOG(context_, kLogWarning,
                  "Delta package of %016" PRIx64 ".pak failed its checks, taking the full package.", id);
      }
      if (keep) {
        file->Initialize(id, task.from_version, task.to_version, task.index_size, task.size, task.resource_group,
                         task.undivided);
      } else {
        FreeDownloadingFile(file);
      }
    }
  } else {
    bool restart = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // On a full disk a retry would only fetch the file again to fail again.
      if (task.merging == nullptr && task.requested && task.delivered && task.write_result == 0 &&
          task.retries_left > 0 && !disk_full_) {
        --task.retries_left;
        restart = true;
      }
    }
    if (restart) {
      // What the writer could not store is fetched again, in one piece.
      auto* file = NewObject<DownloadingFile>(context_.allocator, "FileSystem::UpdateManager::ProcessUpdatingTasks",
                                              __LINE__, context_, static_cast<IDownloadHost*>(this), remote_files_);
      if (file != nullptr) {
        file->Initialize(id, task.from_version, task.to_version, task.index_size, task.size, task.resource_group, true);
        std::lock_guard<std::mutex> guard(lock_);
        task.downloading = file;
        task.undivided = true;
        task.delivered = false;
      }
    }
  }

  bool finished;
  bool failure = false;
  bool check_version = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished = task.downloading == nullptr && task.merging == nullptr;
    if (finished && task.requested) {
      failure = task.download_result != 1 || (task.delivered && task.write_result != 1);
      check_version = !failure;
    }
  }
  if (!finished) return;
  // Fetched and stored, yet the store does not hold that version (it holds
  // a newer one it will not give up): asking again would never end.
  if (check_version && packages_->GetVersion(id) != task.to_version) failure = true;
  if (failure) FailFile(id);
  std::lock_guard<std::mutex> guard(lock_);
  tasks_.erase(it);
}

void UpdateManager::AttachRemoteFiles() {
  if (remote_files_ == nullptr) return;
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  for (RemoteFile* file : remote_files_->files()) {
    if (file->attached_to != nullptr) continue;
    auto it = tasks_.find(file->file_id());
    if (it == tasks_.end()) continue;
    DownloadingFile* download = it->second.downloading;
    if (download == nullptr || download->resource_group() || download->to_version() != file->version() ||
        download->size() != file->package_size()) {
      continue;
    }
    file->attached_to = download;
    download->ReplayInto(file);
  }
}

// ---- the downloaders' deliveries ----

void UpdateManager::SetDownloadingFileData(uint32_t id_low, uint32_t id_high, uint16_t from_version,
                                           uint16_t to_version, uint32_t range_start, uint32_t range_length,
                                           const void* data, uint32_t position, uint32_t size) {
  if (data == nullptr || size == 0) return;
  DataRecord record;
  record.range.id = uint64_t(id_high) << 32 | id_low;
  record.range.from_version = from_version;
  record.range.to_version = to_version;
  record.range.offset = range_start;
  record.range.length = range_length;
  record.position = position;
  record.size = size;
  if (t_polling_engine == this) {
    {
      // The speed counts the bytes that actually arrived.
      std::lock_guard<std::mutex> guard(lock_);
      speed_counter_ += size;
      bytes_received_ += size;
    }
    if (throttle_.limited()) throttle_.Take(IsBackgroundTask(record.range.id), size);
    ApplyRecord(record, static_cast<const unsigned char*>(data));
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (throttle_.limited()) throttle_.Take(IsBackgroundTask(record.range.id), size);
  record.data = record_bytes_.size();
  record_bytes_.insert(record_bytes_.end(), static_cast<const unsigned char*>(data),
                       static_cast<const unsigned char*>(data) + size);
  records_.push_back(record);
  // The speed counts the bytes that actually arrived.
  speed_counter_ += size;
  bytes_received_ += size;
}

void UpdateManager::StopDownloadingFile(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                        uint32_t range_start, uint32_t range_length, int success) {
  DataRecord record;
  record.range.id = uint64_t(id_high) << 32 | id_low;
  record.range.from_version = from_version;
  record.range.to_version = to_version;
  record.range.offset = range_start;
  record.range.length = range_length;
  record.stop = true;
  record.success = success == 1;
  if (t_polling_engine == this) {
    ApplyRecord(record, nullptr);
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  records_.push_back(record);
}

// ---- IDownloadHost ----

SharedString UpdateManager::PickBaseUrl() { return server_.PickBaseUrl(); }

void UpdateManager::AdjustBaseUrlScore(const SharedString& url, float amount) {
  server_.AdjustBaseUrlScore(url, amount);
}

void UpdateManager::CountServedBytes(const SharedString& url, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(served_lock_);
  served_bytes_[url.c_str()] += bytes;
}

bool UpdateManager::BusiestBaseUrl(std::string& url) {
  std::lock_guard<std::mutex> guard(served_lock_);
  uint64_t most = 0;
  for (const auto& [served_by, bytes] : served_bytes_) {
    if (bytes > most) {
      most = bytes;
      url = served_by;
    }
  }
  return most > 0;
}

bool UpdateManager::StartRange(const DownloadRange& range, const char* url) {
  if (!throttle_.playing()) return downloads_.DownloadFile(range, url);
  // While the game runs background work keeps to one connection, and what
  // the game waits for does not wait for the ranges it holds.
  const uint32_t background_busy =
      downloads_.CountBusy([this](const DownloadRange& busy) { return IsBackgroundTask(busy.id); });
  if (IsBackgroundTask(range.id)) return background_busy == 0 && downloads_.DownloadFile(range, url);
  return downloads_.DownloadFile(range, url, background_busy);
}

int UpdateManager::ReceiveBufferSize() {
  // Every connection's window together holds at most a quarter of a
  // second's worth of the cap.
  const uint64_t rate = max_bytes_per_second_;
  if (rate == 0) return 0;
  const uint64_t each = rate / 4 / std::max<uint32_t>(downloads_.maximum(), 1);
  return static_cast<int>(std::clamp<uint64_t>(each, kMinReceiveBuffer, kMaxReceiveBuffer));
}

bool UpdateManager::MayReceive(uint64_t id) {
  if (!throttle_.limited()) return true;
  if (throttle_.MayReceive(IsBackgroundTask(id))) return true;
  held_back_ = true;
  return false;
}

void UpdateManager::StopRange(const DownloadRange& range) { downloads_.Stop(range); }

GroupEntryUse UpdateManager::UseOfGroupEntry(uint64_t group_id, const PackageEntry& entry) {
  ResourceGroup* group = FindResourceGroup(group_id);
  if (group == nullptr || !group->HasMember(entry.file_id)) return GroupEntryUse::kForeign;
  const VersionRecord* record = FindVersionRecord(entry.file_id);
  if (record == nullptr || record->version != entry.version || IsCurrent(entry.file_id)) return GroupEntryUse::kSkip;
  return GroupEntryUse::kDeliver;
}

}  // namespace FileSystem
