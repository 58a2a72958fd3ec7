// The update manager's progress queries: files, resource groups, idle
// tasks, the whole update and the version file.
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
// Ticks are milliseconds, so 2500 of them give 2.5.
double SecondsSince(uint32_t tick) { return static_cast<double>(os::TickCount() - tick) / 1000.0; }
}  // namespace

// ---- progress ----

bool UpdateManager::GetTaskState(const SharedString& path, ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  // IdleStep holds the same lock while it steps the tasks, so the state is not read in the middle
  // of a step started there.
  std::lock_guard<std::mutex> guard(idle_lock_);
  IdleUpdateTask* task = FindIdleTask(path);
  if (task == nullptr) return false;
  *out = task->State();
  return true;
}

bool UpdateManager::GetGroupStatistics(ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  // Complete holds until a task disproves it, so with no idle tasks the answer is complete with a
  // total of 0.
  out->complete = 1;
  float value = 0.0f;
  std::lock_guard<std::mutex> guard(idle_lock_);
  for (IdleUpdateTask* task : idle_tasks_) {
    const ProgressRecord state = task->State();
    out->total += state.total;
    out->done += state.done;
    // The values are summed as floats outside the record, and SetValue stores the sum once at the
    // end.
    value += state.ValueAsFloat();
    if (!task->finished()) out->complete = 0;
    if (state.failed != 0) out->failed = 1;
  }
  out->SetValue(value);
  return true;
}

bool UpdateManager::GetTaskProgress(const SharedString& path, ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  std::lock_guard<std::mutex> guard(idle_lock_);
  IdleUpdateTask* task = FindIdleTask(path);
  if (task == nullptr) return false;
  *out = task->Progress();
  return true;
}

bool UpdateManager::GetTotalTaskProgress(ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  out->complete = 1;
  std::lock_guard<std::mutex> guard(idle_lock_);
  for (IdleUpdateTask* task : idle_tasks_) {
    const ProgressRecord progress = task->Progress();
    out->total += progress.total;
    out->done += progress.done;
    if (progress.complete == 0) out->complete = 0;
    if (progress.failed != 0) out->failed = 1;
  }
  return true;
}

// Estimates how many bytes of a package count as fetched: receiving earns up to nine tenths,
// writing to the store the rest. Without a task it is 0.
uint64_t UpdateManager::GroupTaskFetched(uint64_t id, uint64_t package_size) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return 0;
  const Task& task = it->second;
  if (task.downloading != nullptr) return static_cast<uint64_t>(task.downloading->received() * 0.9);
  // The write is not measured but assumed to take a second: for a package of 1000 bytes this gives
  // 950 after half a second and stays at 1000 from one second on.
  if (task.merging != nullptr)
    return static_cast<uint64_t>(package_size * std::min(1.0, 0.9 + 0.1 * SecondsSince(task.merge_start)));
  if (task.download_result != 0 || task.write_result != 0) return package_size;
  return 0;
}

// Takes lock_ itself, which is not recursive, so callers must not hold it. A link is judged by its
// target's state, while the total stays the size in the record passed in.
ProgressRecord UpdateManager::FileProgress(const VersionRecord& record, bool partial) {
  ProgressRecord out;
  out.total = record.size;
  const uint64_t id = host_->ResolveLink(record.id);
  // Being current comes before an earlier failure: a file the store now holds counts as done even
  // if it is still listed as failed.
  if (IsCurrent(id)) {
    out.done = out.total;
    out.complete = 1;
    return out;
  }
  if (IsFailedFile(id)) {
    out.failed = 1;
    return out;
  }
  // Without partial a file counts as nothing until it is current.
  if (!partial) return out;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return out;
  const Task& task = it->second;
  if (task.downloading != nullptr) {
    // Receiving fills the first 80 percent: 500 bytes received count as 400. The merge step below
    // adds the rest over one second.
    out.done = static_cast<uint64_t>(task.downloading->received() * 0.8);
    out.value = static_cast<uint32_t>(task.downloading->transferred());
  } else if (task.merging != nullptr) {
    out.done = static_cast<uint64_t>(out.total * std::min(1.0, 0.8 + 0.2 * SecondsSince(task.merge_start)));
  } else if (task.download_result != 0 && task.write_result != 0) {
    out.done = out.total;
  }
  // A download behind a link has the size of the target's record, which may be larger than this
  // total.
  out.done = std::min(out.done, out.total);
  return out;
}

bool UpdateManager::GetFileDownloadState(uint64_t id, ProgressRecord* out) {
  if (out == nullptr) return false;
  const VersionRecord* record = FindVersionRecord(id);
  // An unknown id still fills the record, marked failed, besides returning false.
  if (record == nullptr) {
    *out = ProgressRecord();
    out->failed = 1;
    return false;
  }
  *out = FileProgress(*record, true);
  return true;
}

bool UpdateManager::GetFileState(uint64_t id, ProgressRecord* out) {
  if (out == nullptr) return false;
  const VersionRecord* record = FindVersionRecord(id);
  if (record == nullptr) {
    *out = ProgressRecord();
    out->failed = 1;
    return false;
  }
  *out = FileProgress(*record, false);
  return true;
}

// The id must be a resource group's; any other gives a failed record and false.
bool UpdateManager::GetFileDownloadStateById(uint64_t id, ProgressRecord* out) {
  if (out == nullptr) return false;
  ResourceGroup* group = FindResourceGroup(id);
  if (group == nullptr) {
    *out = ProgressRecord();
    out->failed = 1;
    return false;
  }
  *out = group->Progress();
  return true;
}

// Measures progress as the drop from the largest remainder seen so far. If 1000 bytes remain at
// first and 400 later, 600 of 1000 are done; if the remainder then grows to 1500, the answer is 0
// of 1500.
bool UpdateManager::OverallStatistics(ProgressRecord* out, bool partial) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  bool full;
  {
    std::lock_guard<std::mutex> guard(lock_);
    full = full_update_;
    // Once both walks are over nothing is summed. This is also the only path that sets complete.
    if (full && groups_done_ && files_done_) {
      out->total = out->done = largest_remaining_;
      out->complete = 1;
      out->SetValue(speed_);
      return true;
    }
  }
  uint64_t remaining = 0;
  // The sizes are unsigned: a record with more done than its total must add 0, not wrap to a huge
  // remainder.
  auto add = [&remaining](const ProgressRecord& one) { remaining += one.total > one.done ? one.total - one.done : 0; };
  if (full) {
    for (auto& entry : resource_groups_) add(partial ? entry.second->Progress() : entry.second->SimpleProgress());
    // Group members are left out because their groups are counted above.
    for (const VersionRecord& record : version_table_)
      if ((record.flags & kVersionGroupMember) == 0) add(FileProgress(record, partial));
  } else {
    for (UpdateGroup* group : groups_) add(group->Progress(partial));
  }
  // The lock was released for the sum because FileProgress takes it too.
  std::lock_guard<std::mutex> guard(lock_);
  // Raising the maximum first keeps the subtraction below from going under zero.
  largest_remaining_ = std::max(largest_remaining_, remaining);
  out->total = largest_remaining_;
  out->done = largest_remaining_ - remaining;
  out->SetValue(speed_);
  out->failed = !failed_files_.empty() ? 1 : 0;
  return true;
}

bool UpdateManager::GetDownloadStatistics(ProgressRecord* out) { return OverallStatistics(out, true); }
bool UpdateManager::GetUpdateStatistics(ProgressRecord* out) { return OverallStatistics(out, false); }

// Reports on the version file alone, judged by the update's stage. Complete is set only once the
// stage has moved on to the files, even if done has reached the total before.
bool UpdateManager::GetSelfUpdateState(ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  std::lock_guard<std::mutex> guard(lock_);
  out->total = announced_size_;
  switch (stage_) {
    case kUpdateStageNone:
    case kUpdateStageQuery:
    case kUpdateStageVersionFile: {
      // Version 0 means nothing is announced yet; without that test a store answering 0 would pass
      // as up to date.
      if (announced_version_ != 0 && packages_->GetVersion(version_file_id_) == announced_version_) {
        out->done = out->total;
        break;
      }
      auto it = tasks_.find(version_file_id_);
      if (it == tasks_.end()) break;
      if (it->second.downloading != nullptr) {
        out->done = it->second.downloading->received();
        out->value = static_cast<uint32_t>(it->second.downloading->transferred());
      } else {
        // The task has no download any more, so the bytes count as received even while the store
        // is still taking them.
        out->done = out->total;
      }
      break;
    }
    case kUpdateStageFiles:
      out->done = out->total;
      out->complete = 1;
      break;
    default: out->failed = 1; break;
  }
  return true;
}

}  // namespace FileSystem
