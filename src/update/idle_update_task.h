// An idle update task: the files and resource groups that the task's list
// "<task path>.idleupdate.pcfg" names, fetched in the background in the
// list's order, one download per planner turn. The list is an ordinary file
// of the store and is brought up to date first.
//
// The update manager keeps its tasks under its idle lock and calls Step and
// the queries with that lock held; the counters are also guarded by the
// task's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/shared_string.h"
#include "update/update_progress.h"

namespace FileSystem {

class UpdateManager;

class IdleUpdateTask {
 public:
  IdleUpdateTask(UpdateManager* manager, const SharedString& path, uint64_t config_id);

  // One planner turn; true when a download was started.
  bool Step();
  // The items of the first list with partial progress; false when the list
  // is not loaded yet (or names nothing) and the record is empty.
  ProgressRecord State();
  // The task's own counters.
  ProgressRecord Progress();

  const SharedString& path() const { return path_; }
  uint64_t config_id() const { return config_id_; }
  bool finished();
  bool loaded();
  // The list could not be fetched or read, or an item failed for good.
  bool failed();

 private:
  // The id of the item at `index`, counting through the first list and then
  // the second.
  uint64_t ItemAt(size_t index) const;
  size_t item_count() const { return first_.size() + second_.size(); }
  bool LoadConfigFile();
  bool Walk();
  void Finish(bool failed);

  UpdateManager* manager_;
  SharedString path_;
  std::vector<uint64_t> first_;
  std::vector<uint64_t> second_;
  std::mutex lock_;  // guards the counters and flags below
  const uint64_t config_id_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  size_t cursor_ = 0;
  bool finished_ = false;
  bool loaded_ = false;
  bool failed_ = false;
};

}  // namespace FileSystem
