/*
 * Works through a stored list of ids, starting at most one download per Step. Step first has the
 * manager bring the list file up to date, then parses it, and from then on walks the items from a
 * cursor. What lies before the cursor is settled: current, failed or not to be fetched; the task
 * finishes when the cursor reaches the end or the list itself cannot be had. The task's lock
 * covers the counters and flags and is released before each call into the manager, so results are
 * gathered in locals and stored afterwards.
 */
#include "update/idle_update_task.h"

#include <algorithm>
#include <cinttypes>

#include "store/file_interfaces.h"
#include "update/idle_task_file.h"
#include "update/update_manager.h"

namespace FileSystem {

IdleUpdateTask::IdleUpdateTask(UpdateManager* manager, const SharedString& path, uint64_t config_id)
    : manager_(manager), path_(path), config_id_(config_id) {}

bool IdleUpdateTask::finished() {
  std::lock_guard<std::mutex> guard(lock_);
  return finished_;
}

bool IdleUpdateTask::loaded() {
  std::lock_guard<std::mutex> guard(lock_);
  return loaded_;
}

bool IdleUpdateTask::failed() {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

// index must be below item_count(). With three ids in the first list, index 4 is second_[1].
uint64_t IdleUpdateTask::ItemAt(size_t index) const {
  return index < first_.size() ? first_[index] : second_[index - first_.size()];
}

void IdleUpdateTask::Finish(bool failed) {
  std::lock_guard<std::mutex> guard(lock_);
  finished_ = true;
  // The flag is only raised here, so an earlier failure is not erased by a later call.
  if (failed) failed_ = true;
}

bool IdleUpdateTask::Step() {
  bool loaded;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) return false;
    loaded = loaded_;
  }
  if (loaded) return Walk();
  const uint64_t config = manager_->ResolveLink(config_id_);
  if (manager_->IsCurrent(config)) {
    if (!LoadConfigFile()) {
      Finish(true);
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      loaded_ = true;
      // Loading finishes the task itself when every item was already complete, which leaves
      // nothing to walk.
      if (finished_) return false;
    }
    return Walk();
  }
  if (manager_->HasTask(config)) return false;  // on its way
  // A list the version file does not name, or one that cannot be fetched,
  // ends the task; the store goes on as before.
  if (!manager_->IsFileValid(config_id_) || manager_->IsFailedFile(config)) {
    Finish(true);
    return false;
  }
  return manager_->DownloadById(config_id_);
}

bool IdleUpdateTask::LoadConfigFile() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    first_.clear();
    second_.clear();
    // Cleared before the file is opened, so a failed load leaves empty lists and zero counters.
    done_ = total_ = 0;
    cursor_ = 0;
  }
  IdleTaskFile::Lists lists;
  {
    Held<IReadFile> file(manager_->packages()->OpenReadFile(manager_->ResolveLink(config_id_), false));
    if (!file) return false;
    const uint32_t size = file->GetSize();
    const auto* bytes = static_cast<const uint8_t*>(file->GetBuffer());
    if ((bytes == nullptr && size != 0) || !IdleTaskFile::Read(bytes, size, lists)) return false;
  }
  first_ = std::move(lists.first);
  second_ = std::move(lists.second);

  // Items complete from the front on are behind the cursor already.
  uint64_t done = 0;
  uint64_t total = 0;
  size_t cursor = 0;
  bool all_complete = true;
  const size_t count = item_count();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t id = ItemAt(i);
    ProgressRecord state;
    bool contributes = true;
    if (ResourceGroup* group = manager_->FindResourceGroup(id)) {
      state = group->SimpleProgress();
    } else if (manager_->IsFileValid(id)) {
      manager_->GetFileState(id, &state);
    } else {
      contributes = false;
    }
    total += state.total;
    // Only the unbroken run of complete items at the front counts as done. With sizes 10
    // (complete), 20 (incomplete) and 30 (complete), total is 60, done 10 and cursor 1; Walk adds
    // the 30 once it has passed the second item.
    if (all_complete && (!contributes || state.complete != 0)) {
      done += state.total;
      cursor = i + 1;
    } else {
      all_complete = false;
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ += done;
    total_ += total;
    cursor_ = cursor;
    // An empty list also ends here, since no item cleared all_complete.
    if (all_complete) {
      done_ = total_;
      cursor_ = count;
      finished_ = true;
    }
  }
  STORE_LOG(manager_->context(), kLogInfo, "Load idle update task config file %016" PRIx64 ".pak success.", config_id_);
  return true;
}

bool IdleUpdateTask::Walk() {
  size_t cursor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cursor = cursor_;
  }
  const size_t count = item_count();
  bool started = false;
  bool all_done = true;  // every item before the one looked at
  bool item_failed = false;
  uint64_t newly_done = 0;
  for (size_t i = cursor; i < count && !started; ++i) {
    const uint64_t id = ItemAt(i);
    if (ResourceGroup* group = manager_->FindResourceGroup(id)) {
      const GroupStart result = group->StartNextDownload();
      // The cursor stays on this group, so the next turn asks it again for its next download.
      if (result == GroupStart::kStarted) {
        started = true;
        break;
      }
      if (result == GroupStart::kFailed || group->failed()) manager_->AddFailedGroup(id);
      // Behind a file still on its way, a group may start a download or be recorded as failed, but
      // it neither moves the cursor nor adds to the bytes done. A later walk from the cursor
      // counts it, so nothing is counted twice.
      if (!all_done) continue;
      const bool failed = group->failed() || manager_->IsFailedGroup(id);
      // A group on its way holds the cursor and ends the walk.
      if (!group->ready() && !failed) break;
      newly_done += group->SimpleProgress().total;
      item_failed = item_failed || failed;
      cursor = i + 1;
      continue;
    }
    const VersionRecord* record = manager_->FindVersionRecord(id);
    if (record == nullptr || (record->flags & kVersionDeleted) != 0) {
      // Such an item adds no bytes; it is passed over for good only when everything before it is
      // settled.
      if (all_done) cursor = i + 1;
      continue;
    }
    const uint64_t target = manager_->ResolveLink(id);
    const bool current = manager_->IsCurrent(target);
    const bool failed = !current && manager_->IsFailedFile(target);
    if (!current && !failed && !manager_->HasTask(target)) {
      // When the manager starts nothing, the item counts as still on its way and the walk tries
      // the ones after it.
      if (manager_->DownloadById(id)) {
        started = true;
        break;
      }
    }
    if (!all_done) continue;
    if (current || failed) {
      newly_done += record->size;
      item_failed = item_failed || failed;
      cursor = i + 1;
    } else {
      all_done = false;  // still on its way: the cursor waits, the walk goes on
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  done_ += newly_done;
  cursor_ = cursor;
  if (item_failed) failed_ = true;
  // total_ was summed at load while the sizes added here are read now, so done_ is pinned to
  // total_ instead of running past it. Reaching total_ does not finish the task; only the cursor
  // does.
  if (cursor_ == count || done_ >= total_) done_ = total_;
  finished_ = cursor_ == count;
  return started;
}

ProgressRecord IdleUpdateTask::State() {
  ProgressRecord out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!loaded_ || first_.empty()) {
      out.failed = failed_ ? 1 : 0;
      return out;
    }
    out.complete = finished_ ? 1 : 0;
    out.failed = failed_ ? 1 : 0;
  }
  float value = 0.0f;
  for (uint64_t id : first_) {
    ProgressRecord item;
    if (ResourceGroup* group = manager_->FindResourceGroup(id)) {
      item = group->Progress();
    } else if (manager_->IsFileValid(id)) {
      manager_->GetFileDownloadState(id, &item);
    } else {
      continue;
    }
    out.total += item.total;
    // Capped item by item, so a surplus in one cannot hide what another lacks: 120 of 100 and 0 of
    // 100 give 100 of 200.
    out.done += std::min(item.done, item.total);
    value += static_cast<float>(item.value);
  }
  out.SetValue(value);
  return out;
}

ProgressRecord IdleUpdateTask::Progress() {
  std::lock_guard<std::mutex> guard(lock_);
  ProgressRecord out;
  out.total = total_;
  out.done = std::min(done_, total_);
  out.complete = finished_ ? 1 : 0;
  out.failed = failed_ ? 1 : 0;
  return out;
}

}  // namespace FileSystem
