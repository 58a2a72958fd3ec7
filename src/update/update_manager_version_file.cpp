// The update manager's stages before the files: the product query, the
// signed manifest and the version file, loaded into the version table and
// the resource groups.
#include "update/update_manager.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "os/clock.h"
#include "store/file_id.h"
#include "update/download_package.h"
#include "update/release_policy.h"
#include "update/update_manager_shared.h"
#include "update/version_file.h"

namespace FileSystem {

using update_manager_shared::kManifestRequestId;
using update_manager_shared::kSingleFileIndexSize;

namespace {
// The subtraction wraps and is read as signed, so the test holds across an overflow of the tick
// counter: now = 5 and tick = 0xFFFFFFF0 differ by 21, so the tick is reached, where a plain now
// >= tick would say no. The two must lie less than 2^31 ticks apart.
bool Reached(uint32_t now, uint32_t tick) { return static_cast<int32_t>(now - tick) >= 0; }
}  // namespace

// ---- stages ----

void UpdateManager::ProductInformationStep() {
  // A call does not wait for the server: it polls the running query or, when the time has come,
  // starts a new one, and request_running_ tells which. An answer leaves the announced version and
  // size for VersionFileStep.
  if (request_running_) {
    const int result = server_.PollQuery();
    if (result == 0) return;
    if (result < 0) {
      request_running_ = false;  // a new attempt follows
      return;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      announced_version_ = server_.version_file_version();
      announced_size_ = server_.version_file_package_size();
      announced_further_ = server_.further_number();
      // The version file stage counts with the same two fields. Zeroed here, they give it the full
      // number of attempts and no wait before the first.
      attempts_ = 0;
      next_attempt_ = 0;
      request_running_ = false;
    }
    STORE_LOG(context_, kLogInfo, "Query product information success \"%s\".", product_name_.c_str());
    SetStage(kUpdateStageVersionFile);
    return;
  }
  {
    // A version file the disk could not take is not fetched again and again.
    std::lock_guard<std::mutex> guard(lock_);
    if (disk_full_) return;
  }
  if (attempts_ < kMaxAttempts) {
    const uint32_t now = os::TickCount();
    if (attempts_ != 0 && !Reached(now, next_attempt_)) return;
    // The spacing runs from the start of an attempt, not from its failure, so a query that took
    // longer than kAttemptSpacing to fail is followed by the next one without a wait.
    next_attempt_ = now + kAttemptSpacing;
    STORE_LOG(context_, kLogInfo, "Start query product information %u / 100.", static_cast<unsigned>(attempts_));
    server_.BeginQuery();
    ++attempts_;
    request_running_ = true;
    return;
  }
  STORE_LOG(context_, kLogInfo, "Query product information failed, no more retry.");
  SetStage(kUpdateStageStopped);
}

void UpdateManager::VersionFileStep() {
  // An empty text means no refusal. The floor is tested ahead of the manifest and of any download,
  // so a refused release costs no transfer.
  if (const std::string refusal = Signing::ReleaseFloorRefusal(announced_version_, min_release_); !refusal.empty()) {
    STORE_LOG(context_, kLogError, "%s: update stopped.", refusal.c_str());
    return SetStage(kUpdateStageStopped);
  }
  // With verify_ set, nothing below runs until a manifest has been accepted; the digest lookup
  // further down relies on that.
  if (verify_ && !ManifestStep()) return;
  if (request_running_) {
    if (HasTask(version_file_id_)) {
      ProcessUpdatingTasks();
      SpeedSample();
      return;
    }
    request_running_ = false;
    // The end of the task does not tell whether it succeeded, so the store is asked: it must hold
    // the announced version and, with verify_, pass TrustStored. Otherwise the next call starts
    // another attempt or gives up.
    if (packages_->GetVersion(version_file_id_) == announced_version_ &&
        (!verify_ || checked_.TrustStored(version_file_id_))) {
      STORE_LOG(context_, kLogInfo, "Update version file success.");
      FinishVersionFileLoad(LoadVersionFile());
    }
    return;
  }
  {
    // A version file the disk could not take is not fetched again and again.
    std::lock_guard<std::mutex> guard(lock_);
    if (disk_full_) return;
  }
  if (attempts_ < kMaxAttempts) {
    const uint32_t now = os::TickCount();
    if (attempts_ != 0 && !Reached(now, next_attempt_)) return;
    next_attempt_ = now + kAttemptSpacing;
    STORE_LOG(context_, kLogInfo, "Start update version file %u / 100.", static_cast<unsigned>(attempts_));
    // The store may hold the announced version before anything is fetched; it is then loaded
    // without a download.
    if (packages_->GetVersion(version_file_id_) == announced_version_ &&
        (!verify_ || checked_.TrustStored(version_file_id_))) {
      STORE_LOG(context_, kLogInfo, "Version file is ready.");
      FinishVersionFileLoad(LoadVersionFile());
      return;
    }
    if (verify_) {
      // The package from version 0 to the announced one must be listed with the very size the
      // server announced. A mismatch stops the update at once, since another attempt would look
      // into the same manifest.
      const Signing::PackageDigest* digest =
          manifest_.Find(version_file_id_, 0, static_cast<uint16_t>(announced_version_));
      if (digest == nullptr || digest->size != announced_size_) {
        STORE_LOG(context_, kLogError,
                  "The version file's package of version %u is not in the signed manifest: update stopped.",
                  static_cast<unsigned>(announced_version_));
        SetStage(kUpdateStageStopped);
        return;
      }
    }
    DownLoadFile(version_file_id_, 0, static_cast<uint16_t>(announced_version_), kSingleFileIndexSize, announced_size_,
                 false, false);
    ++attempts_;
    request_running_ = true;
    return;
  }
  STORE_LOG(context_, kLogInfo, "Update version file failed, no more retry.");
  SetStage(kUpdateStageStopped);
}

// Carries one fetch across many calls: the manifest's head, then the rest, whose length follows
// from the head, then the checks. True means manifest_ can be used. False covers waiting, a failed
// attempt and a stopped update, and the caller has to return in all three cases.
bool UpdateManager::ManifestStep() {
  if (manifest_ready_) return true;
  ManifestFetch& fetch = manifest_fetch_;
  const unsigned version = static_cast<unsigned>(announced_version_);
  if (fetch.running) {
    ProcessUpdatingTasks();
    if (!fetch.ended) return false;
    fetch.running = false;
    // The range is stopped before its result is judged, because StartManifestRange overwrites
    // fetch.range for the next one.
    StopRange(fetch.range);
    if (!fetch.success) {
      ManifestAttemptFailed("missing or unreachable");
      return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(fetch.bytes.data());
    // A total of zero marks the first half, when just the head has come. The head stays in
    // fetch.bytes and the second range is appended to it, so ReadManifest later sees one piece.
    if (fetch.total == 0) {
      fetch.total = Signing::ManifestTotalSize(bytes, fetch.bytes.size());
      if (fetch.total == 0) {
        ManifestAttemptFailed("malformed");
        return false;
      }
      // Set again before the second range starts, since OnManifestRecord drops records while it is
      // false.
      fetch.running = true;
      StartManifestRange(Signing::kManifestHeadSize, fetch.total - Signing::kManifestHeadSize, fetch.total);
      return false;
    }
    // Filled as a local so that manifest_ is replaced after all the checks have passed. Product
    // and version are compared as well because a good signature alone does not tie the manifest to
    // this update.
    Signing::Manifest manifest;
    const Signing::ManifestCheck check = Signing::ReadManifest(bytes, fetch.bytes.size(), publisher_key_, manifest);
    if (check != Signing::ManifestCheck::kOk) {
      ManifestAttemptFailed(Signing::ManifestCheckText(check));
      return false;
    }
    if (manifest.product != product_name_.c_str()) {
      ManifestAttemptFailed("made for another product");
      return false;
    }
    if (manifest.version != announced_version_) {
      // An older manifest served in place of the announced one.
      ManifestAttemptFailed("made for another version");
      return false;
    }
    // The lifetime is measured against the system's wall clock, not the tick counter that spaces
    // the attempts.
    if (const std::string expired = Signing::ManifestLifetimeRefusal(manifest, std::time(nullptr)); !expired.empty()) {
      ManifestAttemptFailed(expired.c_str());
      return false;
    }
    STORE_LOG(context_, kLogInfo, "Signed manifest of version %u verified: %u packages listed.", version,
              static_cast<unsigned>(manifest.packages.size()));
    manifest_ = std::move(manifest);
    manifest_ready_ = true;
    fetch.bytes.clear();
    return true;
  }
  // No rollback: a release older than the version file in the store is
  // refused whatever its signature.
  const uint16_t held = packages_->GetVersion(version_file_id_);
  // An equal version passes: with 12 in the store, 11 is refused while 12 goes on to the fetch. A
  // held version of 0 skips the test.
  if (held != 0 && announced_version_ < held) {
    STORE_LOG(context_, kLogError,
              "Signed manifest of version %u refused: the store already holds version %u, no rollback: update "
              "stopped.",
              version, static_cast<unsigned>(held));
    SetStage(kUpdateStageStopped);
    return false;
  }
  if (manifest_attempts_ >= kManifestAttempts) {
    STORE_LOG(context_, kLogError,
              "Signed manifest of version %u could not be verified, no more retry: update stopped.", version);
    SetStage(kUpdateStageStopped);
    return false;
  }
  const uint32_t now = os::TickCount();
  if (manifest_attempts_ != 0 && !Reached(now, next_attempt_)) return false;
  // next_attempt_ is shared with the version file's download, but attempts_ is still 0 when that
  // begins, so its first attempt does not wait for this time.
  next_attempt_ = now + kAttemptSpacing;
  ++manifest_attempts_;
  // A fresh record drops the bytes and the total of the last attempt, so the fetch begins with the
  // head again.
  fetch = ManifestFetch();
  fetch.running = true;
  // The base URL is kept beside the full one because ManifestAttemptFailed lowers its score.
  fetch.base_url = PickBaseUrl();
  fetch.url = fetch.base_url.Concat(Signing::ManifestName(version).c_str());
  STORE_LOG(context_, kLogInfo, "Start fetching signed manifest %s %u / %u.", fetch.url.c_str(),
            static_cast<unsigned>(manifest_attempts_), static_cast<unsigned>(kManifestAttempts));
  StartManifestRange(0, Signing::kManifestHeadSize, Signing::kManifestMaxSize);
  return false;
}

// Expects fetch.url to be set and fetch.bytes to hold exactly offset bytes, since OnManifestRecord
// works out its progress from that difference.
void UpdateManager::StartManifestRange(uint32_t offset, uint32_t length, uint32_t total) {
  ManifestFetch& fetch = manifest_fetch_;
  fetch.range = DownloadRange();
  fetch.range.id = kManifestRequestId;
  fetch.range.to_version = static_cast<uint16_t>(announced_version_);
  fetch.range.offset = offset;
  fetch.range.length = length;
  // Never the whole file: the head is asked for as a range of an unknown
  // total, the rest as the range behind it.
  fetch.range.package_size = total;
  fetch.ended = fetch.success = false;
  // A range that cannot start counts as ended without success, so the next ManifestStep handles it
  // like any failed transfer.
  if (!StartRange(fetch.range, fetch.url.c_str())) fetch.ended = true;
}

void UpdateManager::OnManifestRecord(const DataRecord& record, const unsigned char* data) {
  ManifestFetch& fetch = manifest_fetch_;
  // Offset, length and version must match the current range; a late record of the head is thus
  // dropped once the second range runs.
  if (!fetch.running || fetch.ended || record.range.offset != fetch.range.offset ||
      record.range.length != fetch.range.length || record.range.to_version != fetch.range.to_version) {
    return;
  }
  const uint32_t received = static_cast<uint32_t>(fetch.bytes.size()) - fetch.range.offset;
  if (record.stop) {
    fetch.ended = true;
    // A successful stop is not enough: the range must also have arrived in full.
    fetch.success = record.success && received == fetch.range.length;
    return;
  }
  // Data is taken strictly in order. A repeated record is dropped, and after a gap the later ones
  // are too, so the range stays short and fails at its stop.
  if (record.position != received) return;
  // With 90 of 100 bytes received, a record of 32 adds 10, so the buffer cannot grow past the
  // range.
  const uint32_t take = std::min(record.size, fetch.range.length - received);
  fetch.bytes.append(reinterpret_cast<const char*>(data), take);
}

// Leaves the stage alone: the attempt was counted at its start, and the next ManifestStep retries
// or stops.
void UpdateManager::ManifestAttemptFailed(const char* reason) {
  STORE_LOG(context_, kLogError, "Signed manifest %s refused: %s.", manifest_fetch_.url.c_str(), reason);
  // Another mirror may serve the right one.
  AdjustBaseUrlScore(manifest_fetch_.base_url, -DownloadingFile::kCheckFailurePenalty);
  manifest_fetch_.running = false;
  manifest_fetch_.bytes.clear();
}

const Signing::PackageDigest* UpdateManager::ExpectedDigest(uint64_t id, uint16_t from_version, uint16_t to_version) {
  return manifest_ready_ ? manifest_.Find(id, from_version, to_version) : nullptr;
}

void UpdateManager::OnPackageChecked(uint64_t, uint16_t, uint16_t, bool matched) {
  ++(matched ? packages_verified_ : packages_refused_);
}

// The link is resolved first, so the tests apply to the file it leads to. Outside the files stage
// the answer is false.
bool UpdateManager::IsFileVerified(uint64_t id) {
  if (!verify_ || !manifest_ready_ || stage() != kUpdateStageFiles) return false;
  id = host_->ResolveLink(id);
  return IsFileValid(id) && IsCurrent(id) && checked_.TrustLooseFile(id);
}

// A failed load ends the update instead of fetching the version file again.
void UpdateManager::FinishVersionFileLoad(bool loaded) {
  attempts_ = 0;
  next_attempt_ = 0;
  SetStage(loaded ? kUpdateStageFiles : kUpdateStageStopped);
}

// Builds the new table and groups in locals and swaps them in at the end, so a failed load leaves
// the old ones in use.
bool UpdateManager::LoadVersionFile() {
  STORE_LOG(context_, kLogInfo, "Begin load version file.");
  Held<IReadFile> file(packages_->OpenReadFile(version_file_id_, false));
  if (!file) {
    STORE_LOG(context_, kLogInfo, "open version file failed.");
    return false;
  }
  const uint32_t size = file->GetSize();
  const auto* bytes = static_cast<const uint8_t*>(file->GetBuffer());
  VersionFile::Contents contents;
  if ((bytes == nullptr && size != 0) || !VersionFile::Read(bytes, size, contents)) {
    STORE_LOG(context_, kLogError, "Load version file failed.");
    return false;
  }
  file.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Leaves before any group is allocated, so there is nothing to free.
    if (stop_) return false;
  }

  std::vector<VersionRecord> records;
  auto add = [&records](const VersionFile::Entry& entry, uint16_t flags) {
    VersionRecord record;
    record.id = entry.id;
    record.size = entry.package_size;
    record.version = entry.version;
    record.flags = static_cast<uint16_t>(flags | (entry.deleted ? kVersionDeleted : 0));
    records.push_back(record);
  };
  for (const VersionFile::Link& link : contents.links) {
    add(link.target, 0);
    for (const VersionFile::Entry& entry : link.linked) add(entry, 0);
  }
  std::map<uint64_t, ResourceGroup*> groups;
  auto free_groups = [&groups, this]() {
    for (auto& entry : groups) DeleteObject(context_.allocator, entry.second);
  };
  for (const VersionFile::GroupRecord& record : contents.groups) {
    ResourceGroup* group = nullptr;
    // A group id listed twice leaves group null and fails the whole load, just as a failed
    // allocation does.
    if (groups.count(record.id) == 0) {
      group = NewObject<ResourceGroup>(context_.allocator, "FileSystem::UpdateManager::LoadVersionFile", __LINE__, this,
                                       record);
    }
    if (group == nullptr) {
      free_groups();
      STORE_LOG(context_, kLogError, "Load version file failed.");
      return false;
    }
    groups[record.id] = group;
    for (const VersionFile::Entry& member : record.members) add(member, kVersionGroupMember);
  }
  for (const VersionFile::Entry& entry : contents.plain) add(entry, 0);

  // Sorted by id; of an id listed more than once the first listing counts.
  std::stable_sort(records.begin(), records.end(),
                   [](const VersionRecord& a, const VersionRecord& b) { return a.id < b.id; });
  // Links were added first, then group members, then plain entries, and the stable sort keeps that
  // order within an id. An id listed in a group and as plain therefore keeps its
  // kVersionGroupMember record.
  records.erase(std::unique(records.begin(), records.end(),
                            [](const VersionRecord& a, const VersionRecord& b) { return a.id == b.id; }),
                records.end());
  // On every load, not only after the version file was fetched: a process
  // killed between storing a new version file and storing its deletion
  // records left the deletions to the next run, which found the version file
  // current. The check records only what the store does not hold yet.
  for (const VersionRecord& record : records)
    if ((record.flags & kVersionDeleted) != 0) DeletedFileCheck(record.id, record.version);

  std::map<uint64_t, ResourceGroup*> old_groups;
  {
    // Table, groups and progress change under one lock, so a reader holding it cannot see a new
    // table with old groups.
    std::lock_guard<std::mutex> guard(lock_);
    version_table_.swap(records);
    old_groups.swap(resource_groups_);
    resource_groups_.swap(groups);
    // The map is ordered, so work starts at the lowest group id. Without groups, groups_done_ is
    // true from the start.
    current_group_ = resource_groups_.empty() ? 0 : resource_groups_.begin()->first;
    groups_done_ = resource_groups_.empty();
    files_done_ = version_table_.empty();
    cursor_ = 0;
  }
  // The old groups are freed outside the lock. After the swaps the local map is empty, so the new
  // groups belong to resource_groups_.
  for (auto& entry : old_groups) DeleteObject(context_.allocator, entry.second);
  STORE_LOG(context_, kLogInfo, "Load version file success.");
  return true;
}

// Nothing is recorded for a file the store does not hold, or one already at the deletion's
// version. With 5 held and a deletion at 9, a record of version 9 without data is merged.
void UpdateManager::DeletedFileCheck(uint64_t id, uint16_t version) {
  const uint16_t held = packages_->GetVersion(id);
  if (held == 0 || held == version) return;
  PackageEntry record;
  record.file_id = id;
  record.version = version;
  record.flags = kEntryDeleted;
  // Computed last, once the other fields are set.
  record.entry_check = record.ComputeCheck();
  MergeFile(record, nullptr, 0);
}

}  // namespace FileSystem
