// An update group: a named queue of requests (bring a file up to date, bring
// a resource group up to date) that the launcher fills and the planner works
// through, one download at a time.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <set>

#include "base/shared_string.h"
#include "update/update_progress.h"

namespace FileSystem {

class UpdateManager;

class UpdateGroup {
 public:
  UpdateGroup(UpdateManager* manager, const SharedString& name, bool queue_at_back, bool background)
      : manager_(manager), name_(name), queue_at_back_(queue_at_back), background_(background) {}

  // True when the path was queued or the listener was told the answer at
  // once (not in the version table, already current); false when it is
  // already queued here.
  bool AddFile(const SharedString& path);
  bool AddGroup(const SharedString& path);
  // Walks the queue from the front; true when a download was started.
  bool Step();
  void Clear();
  ProgressRecord Progress(bool partial);
  uint32_t count();

  const SharedString& name() const { return name_; }
  bool background() const { return background_; }

 private:
  // A queued request.
  struct UpdateTask {
    SharedString path;
    uint64_t id = 0;  // a file request's id has its link resolved
    int kind = 0;     // 0 file, 1 resource group
  };
  static constexpr int kFileRequest = 0;
  static constexpr int kGroupRequest = 1;

  bool Queue(const SharedString& path, uint64_t id, int kind);

  UpdateManager* manager_;
  SharedString name_;
  std::recursive_mutex lock_;  // guards the queue and the id set; the listener may call back
  std::list<UpdateTask> queue_;
  std::set<uint64_t> queued_ids_;
  const bool queue_at_back_;
  const bool background_;
};

}  // namespace FileSystem
