// The update manager's repair: a check of every stored file of the release
// on a thread of its own, then the full update, which fetches what the check
// found missing or dropped as damaged and nothing else.
#include <algorithm>
#include <cinttypes>
#include <set>
#include <vector>

#include "os/clock.h"
#include "update/update_manager.h"

namespace FileSystem {

int UpdateManager::RepairStep(void* self) {
  static_cast<UpdateManager*>(self)->RunRepairCheck();
  return -1;
}

bool UpdateManager::StartRepair() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stage_ != kUpdateStageFiles || stop_ || repair_.checking) return false;
  }
  repair_thread_.Join();  // the thread of an earlier repair has ended
  {
    std::lock_guard<std::mutex> guard(lock_);
    repair_ = RepairReport();
    repair_.active = repair_.checking = true;
  }
  if (repair_thread_.Start(&UpdateManager::RepairStep, this)) return true;
  std::lock_guard<std::mutex> guard(lock_);
  repair_ = RepairReport();
  return false;
}

RepairReport UpdateManager::GetRepairReport() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!repair_.active || repair_.checking) return repair_;
  }
  // The fetch is over when the full update is done, or when all that is
  // left failed for good.
  const bool failed_out = HasUpdateFailures() && GetRemainingFileCount() == 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (repair_.active && !repair_.checking && ((groups_done_ && files_done_) || failed_out)) repair_.active = false;
  return repair_;
}

void UpdateManager::RunRepairCheck() {
  const uint32_t start = os::TickCount();
  // Every file the release lists once (links resolved), and what the check
  // will read of those the store holds at their wanted version.
  std::vector<uint64_t> ids;
  std::set<uint64_t> seen;
  uint64_t total = 0;
  for (const VersionRecord& record : version_table_) {
    if ((record.flags & kVersionDeleted) != 0) continue;
    const uint64_t id = host_->ResolveLink(record.id);
    if (!seen.insert(id).second) continue;
    ids.push_back(id);
    RegistryEntry registered;
    if (IsCurrent(id) && packages_->Lookup(id, &registered))
      total += uint64_t(registered.entry.stored_size) +
               (registered.entry.IsLooseFile() ? registered.entry.uncompressed_size : 0);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    repair_.check_total = total;
    repair_.files = static_cast<uint32_t>(ids.size());
  }
  STORE_LOG(context_, kLogInfo, "Repair: checking %u files (%" PRIu64 " bytes).", static_cast<unsigned>(ids.size()),
            total);

  uint32_t missing = 0, damaged = 0, rewritten = 0;
  uint64_t done = 0;
  for (uint64_t id : ids) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stop_) return;
      repair_.check_done = std::min(done, total);
    }
    // A file on its way to a new version is the update's, not the check's.
    if (HasTask(id)) continue;
    if (!IsCurrent(id)) {
      ++missing;
      continue;
    }
    const StoredCheck result = packages_->CheckStoredFile(id, &done);
    if (result == StoredCheck::kDamaged) {
      ++damaged;
      continue;
    }
    if (result == StoredCheck::kLooseRewritten) ++rewritten;
    // With a key the bytes must also be the ones a checked package brought;
    // what is not is dropped and fetched again through the checked path.
    if (verify_ && !(packages_->LooseFilePath(id).empty() ? checked_.TrustStored(id) : checked_.TrustLooseFile(id)) &&
        !IsCurrent(id)) {
      ++damaged;
    }
  }
  STORE_LOG(context_, kLogInfo,
            "Repair: %u files missing, %u damaged (fetched again), %u unpackaged files written again from the store.",
            missing, damaged, rewritten);
  {
    std::lock_guard<std::mutex> guard(lock_);
    repair_.check_done = total;
    repair_.missing = missing;
    repair_.damaged = damaged;
    repair_.rewritten = rewritten;
    repair_.check_ms = os::TickCount() - start;
    repair_.checking = false;
    // The full update walks the release again from its start and fetches
    // what the store no longer holds; earlier failures get their chance.
    full_update_ = true;
    restart_walk_ = true;
    groups_done_ = files_done_ = false;
    largest_remaining_ = 0;
    failed_files_.clear();
    failed_groups_.clear();
  }
  for (auto& entry : resource_groups_) entry.second->ClearFailed();
  CheckResourceGroupsReady();
  main_thread_.Wake();
}

}  // namespace FileSystem
