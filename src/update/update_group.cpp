/*
 * Holds requests for files and resource groups and works them off one download at a time. Adding a
 * path turns it into an id, answers through the listener at once when there is nothing to fetch,
 * and queues it otherwise. Step() drops the requests that have an answer and stops at the first
 * download it starts; a request stays queued meanwhile, and a later Step() reports its outcome.
 * The queue and the id set must change together under the lock.
 */
#include "update/update_group.h"

#include "store/file_id.h"
#include "update/update_manager.h"

namespace FileSystem {

// Files and groups share one id set, so an id is queued once whatever its kind. Without
// queue_at_back_ the newest request is served first.
bool UpdateGroup::Queue(const SharedString& path, uint64_t id, int kind) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (queued_ids_.count(id) != 0) return false;
  UpdateTask task;
  task.path = path;
  task.id = id;
  task.kind = kind;
  if (queue_at_back_)
    queue_.push_back(task);
  else
    queue_.push_front(task);
  queued_ids_.insert(id);
  return true;
}

bool UpdateGroup::AddFile(const SharedString& path) {
  // The link is resolved before queueing, so two paths that lead to the same file share one
  // request.
  const uint64_t id = manager_->ResolveLink(ComputeFileId(path.view()));
  IUpdateListener* listener = manager_->listener();
  if (!manager_->IsFileValid(id)) {
    if (listener != nullptr) listener->OnFileCannotUpdate(path);
    return true;
  }
  if (manager_->IsCurrent(id)) {
    if (listener != nullptr) listener->OnFileCurrent(path);
    return true;
  }
  return Queue(path, id, kFileRequest);
}

bool UpdateGroup::AddGroup(const SharedString& path) {
  const uint64_t id = ComputeFileId(path.view());
  IUpdateListener* listener = manager_->listener();
  ResourceGroup* group = manager_->FindResourceGroup(id);
  if (group == nullptr) {
    if (listener != nullptr) listener->OnGroupCannotUpdate(path);
    return true;
  }
  if (group->ready()) {
    if (listener != nullptr) listener->OnGroupReady(path);
    return true;
  }
  return Queue(path, id, kGroupRequest);
}

// The lock stays held during listener calls; it is recursive so that a listener can add requests
// from the same thread, and a std::list keeps `it` valid when it does.
bool UpdateGroup::Step() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  IUpdateListener* listener = manager_->listener();
  for (auto it = queue_.begin(); it != queue_.end();) {
    const UpdateTask& task = *it;
    bool remove = false;
    if (task.kind == kGroupRequest) {
      ResourceGroup* group = manager_->FindResourceGroup(task.id);
      if (group == nullptr) {
        if (listener != nullptr) listener->OnGroupCannotUpdate(task.path);
        remove = true;
      } else if (group->ready()) {
        if (listener != nullptr) listener->OnGroupReady(task.path);
        remove = true;
      } else if (manager_->IsFailedGroup(task.id)) {
        if (listener != nullptr) listener->OnGroupCannotUpdate(task.path);
        remove = true;
      } else {
        // A download the full update or idle work began: now asked for.
        if (!background_) manager_->PromoteTask(task.id);
        const GroupStart started = group->StartNextDownload();
        // The request stays for now; a later Step() finds the group among the failed ones, tells
        // the listener and removes it.
        if (started == GroupStart::kFailed) manager_->AddFailedGroup(task.id);
        if (started == GroupStart::kStarted) return true;
      }
    } else if (manager_->IsCurrent(task.id)) {
      if (listener != nullptr) listener->OnFileCurrent(task.path);
      remove = true;
    } else if (manager_->IsFailedFile(task.id)) {
      if (listener != nullptr) listener->OnFileCannotUpdate(task.path);
      remove = true;
    } else if (!manager_->HasTask(task.id)) {
      // When no download begins, the walk goes on to the next request.
      if (manager_->DownloadById(task.id)) return true;
    } else if (!background_) {
      manager_->PromoteTask(task.id);
    }
    if (remove) {
      // `task` refers into the list node, so its id must be used before the node is erased.
      queued_ids_.erase(task.id);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return false;
}

void UpdateGroup::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  queue_.clear();
  queued_ids_.clear();
}

uint32_t UpdateGroup::count() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<uint32_t>(queue_.size());
}

// `partial` also counts the bytes of unfinished downloads. One failed request marks the whole sum
// as failed, and a group the manager does not know counts as failed with no bytes.
ProgressRecord UpdateGroup::Progress(bool partial) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ProgressRecord sum;
  for (const UpdateTask& task : queue_) {
    ProgressRecord one;
    if (task.kind == kGroupRequest) {
      ResourceGroup* group = manager_->FindResourceGroup(task.id);
      if (group == nullptr) {
        one.failed = 1;
      } else {
        one = partial ? group->Progress() : group->SimpleProgress();
      }
    } else if (partial) {
      manager_->GetFileDownloadState(task.id, &one);
    } else {
      manager_->GetFileState(task.id, &one);
    }
    sum.total += one.total;
    sum.done += one.done;
    if (one.failed) sum.failed = 1;
  }
  return sum;
}

}  // namespace FileSystem
