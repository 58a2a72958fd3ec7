// The update manager's space check: what an update still fetches and writes
// against the free space of the store's volume, before it starts and when a
// write fails on the way.
#include <algorithm>
#include <cinttypes>
#include <set>

#include "os/disk_space.h"
#include "update/update_manager.h"

namespace FileSystem {

namespace {

// Bytes a resource group still fetches: its members that are not current,
// or its own package when the store does not hold the group's latest
// version (a delta or the full package brings members that are current too).
uint64_t GroupFetch(UpdateManager* manager, ResourceGroup* group) {
  const ProgressRecord members = group->SimpleProgress();
  uint64_t fetch = members.total - std::min(members.total, members.done);
  const uint16_t installed = manager->packages()->GetVersion(group->id());
  if (installed != group->latest_version()) {
    const VersionFile::Delta* delta = installed != 0 ? group->DeltaFrom(installed) : nullptr;
    fetch = std::max<uint64_t>(fetch, delta != nullptr ? delta->package_size : group->base_size());
  }
  return fetch;
}

}  // namespace

bool UpdateManager::CheckDiskSpace(const std::vector<uint64_t>& ids, DiskSpace* out) {
  DiskSpace space;
  std::set<uint64_t> seen;
  auto add_file = [&](uint64_t listed) {
    const uint64_t id = host_->ResolveLink(listed);
    if (!seen.insert(id).second || IsCurrent(id)) return;
    const VersionRecord* record = FindVersionRecord(listed);
    if (record != nullptr && (record->flags & kVersionDeleted) == 0) space.fetch += record->size;
  };
  if (ids.empty()) {
    for (auto& entry : resource_groups_) space.fetch += GroupFetch(this, entry.second);
    for (const VersionRecord& record : version_table_)
      if ((record.flags & kVersionGroupMember) == 0) add_file(record.id);
  } else {
    for (uint64_t id : ids) {
      ResourceGroup* group = FindResourceGroup(id);
      if (group != nullptr) {
        space.fetch += GroupFetch(this, group);
      } else {
        add_file(id);
      }
    }
  }
  // Delivered files go into update packages: what fits in the room the
  // writable ones still have costs the disk nothing more, the rest takes new
  // packages, each reserved whole when it is made. The recompress step keeps
  // its output in memory. `scratch` is what the packages reserve beyond the
  // bytes fetched (it may be negative, as room already held: then 0).
  const uint64_t disk = packages_->DiskBytesToStore(space.fetch);
  space.scratch = disk > space.fetch ? disk - space.fetch : 0;
  space.need = disk + disk_space_reserve_;
  const std::string root = packages_->root().empty() ? std::string(".") : std::string(packages_->root().c_str());
  space.known = os::FreeDiskSpace(root.c_str(), &space.available);
  const bool fits = !check_disk_space_ || !space.known || space.fetch == 0 || space.available >= space.need;
  if (!fits) {
    STORE_LOG(context_, kLogError,
              "Not enough disk space for the update: it needs %" PRIu64 " bytes (%" PRIu64
              " to fetch), the disk has %" PRIu64 " free.",
              space.need, space.fetch, space.available);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fits) disk_full_ = false;
  }
  if (out != nullptr) *out = space;
  return fits;
}

bool UpdateManager::IsDiskFull(DiskSpace* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (out != nullptr) *out = disk_full_ ? disk_full_space_ : DiskSpace();
  return disk_full_;
}

void UpdateManager::OnWriteRefused(uint64_t bytes) {
  // Only a volume that cannot take what was refused counts: other write
  // failures keep their retries.
  DiskSpace space;
  space.fetch = bytes;
  space.need = packages_->DiskBytesToStore(bytes);
  space.scratch = space.need > bytes ? space.need - bytes : 0;
  const std::string root = packages_->root().empty() ? std::string(".") : std::string(packages_->root().c_str());
  space.known = os::FreeDiskSpace(root.c_str(), &space.available);
  if (!space.known || space.available >= space.need) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (disk_full_) return;
    disk_full_ = true;
    disk_full_space_ = space;
  }
  STORE_LOG(context_, kLogError,
            "The disk is full: %" PRIu64 " bytes could not be stored, %" PRIu64
            " bytes are free. No further download starts.",
            bytes, space.available);
}

}  // namespace FileSystem
