// A resource group of the version file: files updated together by one
// download package of the group, the full package or a delta from the
// version the store holds. Once the store holds the group's latest version,
// members that are still not current are fetched one by one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "update/update_progress.h"
#include "update/version_file.h"

namespace FileSystem {

class UpdateManager;

enum class GroupStart {
  kNothing,  // nothing to start now (ready, failed, busy, or waiting)
  kStarted,  // a download was asked for
  kFailed,   // the group cannot be brought up to date
};

class ResourceGroup {
 public:
  ResourceGroup(UpdateManager* manager, const VersionFile::GroupRecord& record);

  GroupStart StartNextDownload();
  // ready = the store holds the latest version and every member is current.
  bool CheckReady();
  // Remaining bytes with partial progress of the group's own download or of
  // its members; the total is the largest remaining count seen.
  ProgressRecord Progress();
  // Member sizes, and the sizes of the members that are current.
  ProgressRecord SimpleProgress();

  // The delta to fetch from `installed` (null: the full package).
  const VersionFile::Delta* DeltaFrom(uint16_t installed) const;
  // For a delta from `from` that keeps failing its checks: the delta from
  // the newest version before `from`, or null. A store at `from` or above
  // can take it instead, since it holds every member changed since its
  // start (those of the failing delta among them).
  const VersionFile::Delta* DeltaBefore(uint16_t from) const;
  // The full package leads somewhere a failing delta from `from` does not:
  // it is the latest version, or newer than `from` (the store never goes
  // back to an older version, so an older full package changes nothing).
  bool FullPackageHelps(uint16_t from) const;

  uint64_t id() const { return id_; }
  uint16_t latest_version() const { return latest_version_; }
  uint16_t base_version() const { return base_version_; }
  uint32_t base_index_size() const { return base_index_size_; }
  uint32_t base_size() const { return base_size_; }
  const std::vector<uint64_t>& members() const { return members_; }
  bool HasMember(uint64_t id) const { return std::binary_search(sorted_members_.begin(), sorted_members_.end(), id); }
  bool ready();
  bool failed();
  void ClearFailed();
  void ResetProgress();

 private:
  UpdateManager* manager_;
  std::vector<VersionFile::Delta> deltas_;
  std::vector<uint64_t> members_;  // in the version file's order
  std::vector<uint64_t> sorted_members_;
  const uint64_t id_;
  const uint32_t base_size_;
  const uint32_t base_index_size_;
  const uint16_t base_version_;
  const uint16_t latest_version_;
  std::recursive_mutex lock_;  // guards ready_, failed_ and largest_remaining_
  uint64_t largest_remaining_ = 0;
  bool ready_ = false;
  bool failed_ = false;
};

}  // namespace FileSystem
