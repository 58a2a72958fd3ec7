/*
 * Works out what one resource group needs next and how far it has come. StartNextDownload() asks
 * the manager for at most one download per call: the group's own package first, then, once the
 * store holds the latest version, the members that are still not current. Repeated calls carry the
 * group to ready or failed. The two flags and the largest remaining count sit behind the group's
 * lock, and the manager is asked before that lock is taken, so no manager call runs under it.
 */
#include "update/resource_group.h"

#include <algorithm>

#include "update/update_manager.h"

namespace FileSystem {

// The deltas are copied from the record, so the pointers DeltaFrom() and DeltaBefore() return stay
// valid as long as the group lives.
ResourceGroup::ResourceGroup(UpdateManager* manager, const VersionFile::GroupRecord& record)
    : manager_(manager),
      deltas_(record.deltas),
      id_(record.id),
      base_size_(record.base_size),
      base_index_size_(record.base_index_size),
      base_version_(record.base_version),
      latest_version_(record.latest_version) {
  members_.reserve(record.members.size());
  for (const VersionFile::Entry& member : record.members) members_.push_back(member.id);
  // HasMember() searches this sorted copy; members_ keeps the version file's order, in which
  // downloads are started.
  sorted_members_ = members_;
  std::sort(sorted_members_.begin(), sorted_members_.end());
}

bool ResourceGroup::ready() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return ready_;
}

bool ResourceGroup::failed() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return failed_;
}

void ResourceGroup::ClearFailed() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  failed_ = false;
}

void ResourceGroup::ResetProgress() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  largest_remaining_ = 0;
}

// Picks the newest start that is not above `installed`. With deltas from 3, 5 and 8, an installed
// version 6 takes the one from 5, and 2 gets null.
const VersionFile::Delta* ResourceGroup::DeltaFrom(uint16_t installed) const {
  const VersionFile::Delta* best = nullptr;
  for (const VersionFile::Delta& delta : deltas_) {
    if (delta.from_version <= installed && (best == nullptr || delta.from_version > best->from_version)) best = &delta;
  }
  return best;
}

const VersionFile::Delta* ResourceGroup::DeltaBefore(uint16_t from) const {
  const VersionFile::Delta* best = nullptr;
  for (const VersionFile::Delta& delta : deltas_) {
    if (delta.from_version < from && (best == nullptr || delta.from_version > best->from_version)) best = &delta;
  }
  return best;
}

// With base 4 and latest 9, a delta failing from 3 is helped, one failing from 6 is not.
bool ResourceGroup::FullPackageHelps(uint16_t from) const {
  // The full package either is the latest version, or leaves the store at a
  // version from which another delta than the failing one continues.
  return base_version_ == latest_version_ || from < base_version_;
}

GroupStart ResourceGroup::StartNextDownload() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (ready_ || failed_) return GroupStart::kNothing;
  }
  if (manager_->HasTask(id_)) return GroupStart::kNothing;
  if (manager_->IsFailedFile(id_)) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    failed_ = true;
    return GroupStart::kFailed;
  }
  const uint16_t installed = manager_->packages()->GetVersion(id_);
  // A full package may leave the store at a base version below the latest; a later call then finds
  // the delta that goes on from there.
  if (installed != latest_version_) {
    if (const VersionFile::Delta* delta = DeltaFrom(installed)) {
      manager_->DownLoadFile(id_, delta->from_version, latest_version_, delta->index_size, delta->package_size, true,
                             false);
    } else {
      manager_->DownLoadFile(id_, 0, base_version_, base_index_size_, base_size_, true, false);
    }
    return GroupStart::kStarted;
  }
  for (uint64_t member : members_) {
    if (manager_->IsCurrent(member) || manager_->HasTask(member)) continue;
    if (manager_->IsFailedFile(member)) {
      // A member that cannot be brought up to date keeps the group from
      // ever becoming ready.
      std::lock_guard<std::recursive_mutex> guard(lock_);
      failed_ = true;
      return GroupStart::kFailed;
    }
    manager_->DownloadById(member);
    return GroupStart::kStarted;
  }
  // The loop above also passes over members with a running task, so the group may only become
  // ready when every member is current.
  for (uint64_t member : members_)
    if (!manager_->IsCurrent(member)) return GroupStart::kNothing;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ready_ = true;
  return GroupStart::kNothing;
}

// This can also take ready back when the store no longer matches.
bool ResourceGroup::CheckReady() {
  bool ready = manager_->packages()->GetVersion(id_) == latest_version_;
  for (size_t i = 0; ready && i < members_.size(); ++i) ready = manager_->IsCurrent(members_[i]);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ready_ = ready;
  return ready;
}

ProgressRecord ResourceGroup::Progress() {
  const uint16_t installed = manager_->packages()->GetVersion(id_);
  uint64_t remaining = 0;
  if (installed == latest_version_) {
    ProgressRecord member_state;
    for (uint64_t member : members_) {
      if (!manager_->GetFileDownloadState(member, &member_state)) continue;
      // The minimum keeps the unsigned difference from wrapping when more bytes are done than the
      // total says.
      remaining += member_state.total - std::min(member_state.done, member_state.total);
    }
  } else {
    uint64_t package = 0;
    if (const VersionFile::Delta* delta = DeltaFrom(installed)) {
      package = delta->package_size;
    } else {
      package = base_size_;
      for (const VersionFile::Delta& delta : deltas_)
        if (delta.from_version == base_version_) package += delta.package_size;
    }
    // Without a usable delta the sum covers the full package and the delta continuing from it: 500
    // and 80 bytes make 580.
    const uint64_t fetched = manager_->GroupTaskFetched(id_, package);
    remaining = package > fetched ? package - fetched : 0;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // If 300 bytes remain at first and 120 later, the total stays 300 and done becomes 180.
  largest_remaining_ = std::max(largest_remaining_, remaining);
  ProgressRecord out;
  out.total = largest_remaining_;
  out.done = largest_remaining_ - remaining;
  out.complete = ready_ ? 1 : 0;
  out.failed = failed_ ? 1 : 0;
  return out;
}

// Counts whole members, so a half-fetched member adds nothing to done. Members without a version
// record are left out.
ProgressRecord ResourceGroup::SimpleProgress() {
  ProgressRecord out;
  for (uint64_t member : members_) {
    const VersionRecord* record = manager_->FindVersionRecord(member);
    if (record == nullptr) continue;
    out.total += record->size;
    if (manager_->IsCurrent(member)) out.done += record->size;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  out.complete = ready_ ? 1 : 0;
  out.failed = failed_ ? 1 : 0;
  return out;
}

}  // namespace FileSystem
