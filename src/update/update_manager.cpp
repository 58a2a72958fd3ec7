#include "update/update_manager.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "os/clock.h"
#include "store/file_id.h"
#include "update/download_package.h"
#include "update/release_policy.h"
#include "update/version_file.h"

namespace FileSystem {

namespace {
constexpr const char* kInitTag = "FileSystem::UpdateManager::Init";
constexpr uint32_t kSingleFileIndexSize = DownloadPackage::IndexSize(1);
constexpr uint32_t kSpeedSampleSpacing = 1000;
// The id under which the manifest's ranges travel through the downloaders:
// no file's id (those are hashes of paths, and this one is never a version
// table's).
constexpr uint64_t kManifestRequestId = ~0ull;

bool Reached(uint32_t now, uint32_t tick) { return static_cast<int32_t>(now - tick) >= 0; }

// The engine whose main thread is polling its downloaders right now (on that
// thread): what they deliver is applied at once instead of queued.
thread_local const void* t_polling_engine = nullptr;

double SecondsSince(uint32_t tick) { return static_cast<double>(os::TickCount() - tick) / 1000.0; }
}  // namespace

UpdateManager::UpdateManager(const StoreContext& context, IUpdateHost* host, PackageManager* packages,
                             IDownloadDataSink* sink)
    : context_(context),
      host_(host),
      packages_(packages),
      sink_(sink),
      server_(context),
      downloads_(context),
      version_file_id_(ComputeFileId("version.pcfg")) {}

UpdateManager::~UpdateManager() { Exit(); }

// ---- start and stop ----

bool UpdateManager::Init(const FileSystemInitParams& params) {
  Exit();
  {
    std::lock_guard<std::mutex> guard(lock_);
    full_update_ = idle_update_ = groups_done_ = files_done_ = restart_walk_ = false;
    request_running_ = false;
    attempts_ = 0;
    next_attempt_ = 0;
    current_group_ = 0;
    cursor_ = 0;
    speed_ = 0.0f;
    speed_counter_ = bytes_received_ = largest_remaining_ = 0;
    last_sample_ = os::TickCount();
    idle_update_ = params.idle_update != 0;
    recompress_count_ = params.recompress_thread_count == 0 ? 1 : params.recompress_thread_count;
  }
  product_name_ = params.product_name;
  listener_ = params.update_listener;
  converter_ = params.content_converter;
  download_unit_ = std::max(params.download_unit, kMinimumDownloadUnit);
  retry_budget_ = params.retry_budget;
  run_time_update_ = params.run_time_update != 0;
  on_demand_undivided_ = params.on_demand != 0;
  min_release_ = params.min_release;
  verify_ = false;
  manifest_ready_ = false;
  manifest_ = Signing::Manifest();
  manifest_fetch_ = ManifestFetch();
  manifest_attempts_ = 0;
  packages_verified_ = 0;
  packages_refused_ = 0;
  if (!params.publisher_key.empty()) {
    // A key that cannot be read must not quietly turn the checks off.
    if (!Signing::ParsePublicKey(params.publisher_key.c_str(), publisher_key_)) {
      STORE_LOG(context_, kLogError, "The publisher key is not 64 hex digits: the store is not opened.");
      return false;
    }
    verify_ = true;
    checked_.Open(std::string(packages_->root().c_str()) + kCheckedFilesName);
  } else if (run_time_update_) {
    STORE_LOG(context_, kLogWarning,
              "No publisher key configured: downloads are checked by CRC-32 only, their signature is not checked.");
  }

  IFileDownloadSystem* system = params.download_system;
  if (system == nullptr && run_time_update_) {
    own_download_system_ = NewObject<HttpFileDownloadSystem>(context_.allocator, kInitTag, __LINE__, context_, sink_);
    if (own_download_system_ == nullptr) return false;
    system = own_download_system_;
  }
  downloads_.Reset(system, params.update_thread_count);

  server_.RemoveServers();
  for (const UpdateServerAddress& address : params.update_servers)
    if (!server_.AddServer(address.name.c_str(), address.port)) return false;
  server_.SetQueryText(product_name_);

  for (const UpdateGroupDescription& description : params.update_groups) {
    if (HasGroup(description.name)) return false;
    auto* group = NewObject<UpdateGroup>(context_.allocator, kInitTag, __LINE__, this, description.name,
                                         description.queue_at_back, description.background);
    if (group == nullptr) return false;
    std::lock_guard<std::mutex> guard(lock_);
    groups_.push_back(group);
  }

  if (!run_time_update_) {
    SetStage(kUpdateStageNone);
    return true;
  }
  if (params.synchronous != 0) {
    STORE_LOG(context_, kLogError, "can not wait for ready when enable run time update.");
    return false;
  }
  remote_files_ = RemoteFileList::Create(context_);
  if (remote_files_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
    stage_ = kUpdateStageQuery;
  }
  host_->OnStageChanged();
  uint32_t threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    threads = recompress_count_;
  }
  if (!StartRecompressThreads(threads)) return false;
  if (!writer_thread_.Start(&UpdateManager::WriterStep, this)) return false;
  // Without its thread the packages are hashed on the main thread.
  if (verify_) digest_worker_.Start();
  if (!main_thread_.Start(&UpdateManager::MainStep, this)) return false;
  return true;
}

void UpdateManager::Exit() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  main_thread_.Stop();
  digest_worker_.Stop();
  written_semaphore_.Signal();
  writer_thread_.Stop();
  StopRecompressThreads();
  written_semaphore_.Clear();
  merge_semaphore_.Clear();

  records_.clear();
  record_bytes_.clear();
  for (auto& entry : tasks_) {
    if (entry.second.downloading != nullptr) FreeDownloadingFile(entry.second.downloading);
  }
  tasks_.clear();
  if (remote_files_ != nullptr) {
    {
      // Readers keep their files; they only learn that nothing more comes.
      std::lock_guard<std::mutex> guard(remote_files_->lock());
      for (RemoteFile* file : remote_files_->files()) {
        file->attached_to = nullptr;
        file->MarkFailed();
      }
    }
    remote_files_->Release();
    remote_files_ = nullptr;
  }
  // Every merging file sits in exactly one of the two queues.
  for (MergingFile* file : merge_queue_) file->Release();
  for (MergingFile* file : written_queue_) file->Release();
  merge_queue_.clear();
  written_queue_.clear();
  pipeline_sizes_.clear();
  pipeline_bytes_ = 0;
  for (auto& entry : resource_groups_) DeleteObject(context_.allocator, entry.second);
  resource_groups_.clear();
  version_table_.clear();
  failed_files_.clear();
  failed_groups_.clear();
  FreeIdleTasks();
  for (UpdateGroup* group : groups_) DeleteObject(context_.allocator, group);
  groups_.clear();
  server_.RemoveServers();
  downloads_.Clear();
  DeleteObject(context_.allocator, own_download_system_);
  own_download_system_ = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  request_running_ = false;
}

bool UpdateManager::StartRecompressThreads(uint32_t count) {
  std::lock_guard<std::mutex> guard(recompress_lock_);
  for (uint32_t i = 0; i < count; ++i) {
    auto* thread =
        NewObject<WorkerThread>(context_.allocator, "FileSystem::UpdateManager::CreateRecompressThreads", __LINE__);
    if (thread == nullptr) return false;
    recompress_threads_.push_back(thread);
    if (!thread->Start(&UpdateManager::RecompressStep, this)) return false;
  }
  return true;
}

void UpdateManager::StopRecompressThreads() {
  std::lock_guard<std::mutex> threads_guard(recompress_lock_);
  if (recompress_threads_.empty()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    recompress_stop_ = true;
  }
  // One signal: each thread that wakes passes it on to the next.
  merge_semaphore_.Signal();
  for (WorkerThread* thread : recompress_threads_) {
    thread->Stop();
    DeleteObject(context_.allocator, thread);
  }
  recompress_threads_.clear();
  std::lock_guard<std::mutex> guard(lock_);
  recompress_stop_ = false;
}

void UpdateManager::SetRecompressThreadCount(uint32_t count) {
  if (count == 0) count = 1;
  bool running;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (count == recompress_count_) return;
    recompress_count_ = count;
  }
  {
    std::lock_guard<std::mutex> guard(recompress_lock_);
    running = !recompress_threads_.empty();
  }
  if (!running) return;
  StopRecompressThreads();
  StartRecompressThreads(count);
  // Files queued while no thread ran are waiting for their signals.
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < merge_queue_.size(); ++i) merge_semaphore_.Signal();
}

uint32_t UpdateManager::recompress_thread_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return recompress_count_;
}

// ---- threads ----

int UpdateManager::MainStep(void* self) { return static_cast<UpdateManager*>(self)->MainThreadStep(); }
int UpdateManager::WriterStep(void* self) { return static_cast<UpdateManager*>(self)->WriterThreadStep(); }
int UpdateManager::RecompressStep(void* self) { return static_cast<UpdateManager*>(self)->RecompressThreadStep(); }

int UpdateManager::MainThreadStep() {
  int stage;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_) return -1;
    stage = stage_;
  }
  switch (stage) {
    case kUpdateStageQuery: ProductInformationStep(); return 1;
    case kUpdateStageVersionFile:
      if (packages_->stage() != kStageReady) return 1;
      VersionFileStep();
      return downloads_.AnyBusy() ? 0 : 1;
    case kUpdateStageFiles:
      ProcessUpdatingTasks();
      Plan();
      SpeedSample();
      return downloads_.AnyBusy() ? 0 : 1;
    case kUpdateStageStopped: return -1;
    default: return 0;
  }
}

int UpdateManager::RecompressThreadStep() {
  merge_semaphore_.Wait();
  MergingFile* file = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (recompress_stop_) {
      merge_semaphore_.Signal();
      return -1;
    }
    if (merge_queue_.empty()) return 0;
    file = merge_queue_.front();
    merge_queue_.pop_front();
  }
  // A preparation that fails leaves the record as delivered.
  file->Prepare(converter_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    written_queue_.push_back(file);
  }
  written_semaphore_.Signal();
  return 0;
}

int UpdateManager::WriterThreadStep() {
  written_semaphore_.Wait();
  std::vector<MergingFile*> batch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_) {
      written_semaphore_.Signal();
      return -1;
    }
    batch.swap(written_queue_);
  }
  if (batch.empty()) return 0;
  std::vector<PendingRecord> records(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    records[i].record = batch[i]->record();
    records[i].data = batch[i]->data();
    records[i].cookie = batch[i];
  }
  std::vector<PendingRecord> left;
  packages_->WriteRecordList(&records, &left);
  std::set<void*> refused;
  for (const PendingRecord& record : left) {
    STORE_LOG(context_, kLogError, "add packaged file %016" PRIx64 ".pak failed.", record.record.file_id);
    refused.insert(record.cookie);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (MergingFile* file : batch) {
      auto it = tasks_.find(file->file_id());
      if (it == tasks_.end() || it->second.merging != file) continue;
      it->second.write_result = refused.count(file) != 0 ? 0 : 1;
      it->second.merging = nullptr;
    }
    for (MergingFile* file : batch) {
      auto size = pipeline_sizes_.find(file);
      if (size == pipeline_sizes_.end()) continue;
      pipeline_bytes_ -= size->second;
      pipeline_sizes_.erase(size);
    }
  }
  for (MergingFile* file : batch) file->Release();
  return 0;
}

// ---- stages ----

int UpdateManager::stage() {
  std::lock_guard<std::mutex> guard(lock_);
  return stage_;
}

void UpdateManager::SetStage(int stage) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stage_ = stage;
  }
  host_->OnStageChanged();
}

void UpdateManager::ProductInformationStep() {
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
      attempts_ = 0;
      next_attempt_ = 0;
      request_running_ = false;
    }
    STORE_LOG(context_, kLogInfo, "Query product information success \"%s\".", product_name_.c_str());
    SetStage(kUpdateStageVersionFile);
    return;
  }
  if (attempts_ < kMaxAttempts) {
    const uint32_t now = os::TickCount();
    if (attempts_ != 0 && !Reached(now, next_attempt_)) return;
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
  if (const std::string refusal = Signing::ReleaseFloorRefusal(announced_version_, min_release_); !refusal.empty()) {
    STORE_LOG(context_, kLogError, "%s: update stopped.", refusal.c_str());
    return SetStage(kUpdateStageStopped);
  }
  if (verify_ && !ManifestStep()) return;
  if (request_running_) {
    if (HasTask(version_file_id_)) {
      ProcessUpdatingTasks();
      SpeedSample();
      return;
    }
    request_running_ = false;
    if (packages_->GetVersion(version_file_id_) == announced_version_ &&
        (!verify_ || checked_.TrustStored(version_file_id_))) {
      STORE_LOG(context_, kLogInfo, "Update version file success.");
      FinishVersionFileLoad(LoadVersionFile(attempts_ != 0));
    }
    return;
  }
  if (attempts_ < kMaxAttempts) {
    const uint32_t now = os::TickCount();
    if (attempts_ != 0 && !Reached(now, next_attempt_)) return;
    next_attempt_ = now + kAttemptSpacing;
    STORE_LOG(context_, kLogInfo, "Start update version file %u / 100.", static_cast<unsigned>(attempts_));
    if (packages_->GetVersion(version_file_id_) == announced_version_ &&
        (!verify_ || checked_.TrustStored(version_file_id_))) {
      STORE_LOG(context_, kLogInfo, "Version file is ready.");
      FinishVersionFileLoad(LoadVersionFile(attempts_ != 0));
      return;
    }
    if (verify_) {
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

bool UpdateManager::ManifestStep() {
  if (manifest_ready_) return true;
  ManifestFetch& fetch = manifest_fetch_;
  const unsigned version = static_cast<unsigned>(announced_version_);
  if (fetch.running) {
    ProcessUpdatingTasks();
    if (!fetch.ended) return false;
    fetch.running = false;
    StopRange(fetch.range);
    if (!fetch.success) {
      ManifestAttemptFailed("missing or unreachable");
      return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(fetch.bytes.data());
    if (fetch.total == 0) {
      fetch.total = Signing::ManifestTotalSize(bytes, fetch.bytes.size());
      if (fetch.total == 0) {
        ManifestAttemptFailed("malformed");
        return false;
      }
      fetch.running = true;
      StartManifestRange(Signing::kManifestHeadSize, fetch.total - Signing::kManifestHeadSize, fetch.total);
      return false;
    }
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
  next_attempt_ = now + kAttemptSpacing;
  ++manifest_attempts_;
  fetch = ManifestFetch();
  fetch.running = true;
  fetch.base_url = PickBaseUrl();
  fetch.url = fetch.base_url.Concat(Signing::ManifestName(version).c_str());
  STORE_LOG(context_, kLogInfo, "Start fetching signed manifest %s %u / %u.", fetch.url.c_str(),
            static_cast<unsigned>(manifest_attempts_), static_cast<unsigned>(kManifestAttempts));
  StartManifestRange(0, Signing::kManifestHeadSize, Signing::kManifestMaxSize);
  return false;
}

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
  if (!StartRange(fetch.range, fetch.url.c_str())) fetch.ended = true;
}

void UpdateManager::OnManifestRecord(const DataRecord& record, const unsigned char* data) {
  ManifestFetch& fetch = manifest_fetch_;
  if (!fetch.running || fetch.ended || record.range.offset != fetch.range.offset ||
      record.range.length != fetch.range.length || record.range.to_version != fetch.range.to_version) {
    return;
  }
  const uint32_t received = static_cast<uint32_t>(fetch.bytes.size()) - fetch.range.offset;
  if (record.stop) {
    fetch.ended = true;
    fetch.success = record.success && received == fetch.range.length;
    return;
  }
  if (record.position != received) return;
  const uint32_t take = std::min(record.size, fetch.range.length - received);
  fetch.bytes.append(reinterpret_cast<const char*>(data), take);
}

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

bool UpdateManager::IsFileVerified(uint64_t id) {
  if (!verify_ || !manifest_ready_ || stage() != kUpdateStageFiles) return false;
  id = host_->ResolveLink(id);
  return IsFileValid(id) && IsCurrent(id) && checked_.TrustLooseFile(id);
}

void UpdateManager::FinishVersionFileLoad(bool loaded) {
  attempts_ = 0;
  next_attempt_ = 0;
  SetStage(loaded ? kUpdateStageFiles : kUpdateStageStopped);
}

bool UpdateManager::LoadVersionFile(bool deleted_file_check) {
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
  records.erase(std::unique(records.begin(), records.end(),
                            [](const VersionRecord& a, const VersionRecord& b) { return a.id == b.id; }),
                records.end());
  if (deleted_file_check) {
    for (const VersionRecord& record : records)
      if ((record.flags & kVersionDeleted) != 0) DeletedFileCheck(record.id, record.version);
  }

  std::map<uint64_t, ResourceGroup*> old_groups;
  {
    std::lock_guard<std::mutex> guard(lock_);
    version_table_.swap(records);
    old_groups.swap(resource_groups_);
    resource_groups_.swap(groups);
    current_group_ = resource_groups_.empty() ? 0 : resource_groups_.begin()->first;
    groups_done_ = resource_groups_.empty();
    files_done_ = version_table_.empty();
    cursor_ = 0;
  }
  for (auto& entry : old_groups) DeleteObject(context_.allocator, entry.second);
  STORE_LOG(context_, kLogInfo, "Load version file success.");
  return true;
}

void UpdateManager::DeletedFileCheck(uint64_t id, uint16_t version) {
  const uint16_t held = packages_->GetVersion(id);
  if (held == 0 || held == version) return;
  PackageEntry record;
  record.file_id = id;
  record.version = version;
  record.flags = kEntryDeleted;
  record.entry_check = record.ComputeCheck();
  MergeFile(record, nullptr, 0);
}

// ---- tasks ----

UpdateManager::Task& UpdateManager::TaskOf(uint64_t id) {
  auto it = tasks_.find(id);
  if (it != tasks_.end()) return it->second;
  Task& task = tasks_[id];
  task.retries_left = retry_budget_;
  return task;
}

bool UpdateManager::HasTask(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  return tasks_.count(id) != 0;
}

void UpdateManager::FreeDownloadingFile(DownloadingFile* file) { DeleteObject(context_.allocator, file); }

void UpdateManager::FailFile(uint64_t id) {
  STORE_LOG(context_, kLogError, "Update file %016" PRIx64 ".pak failed.", id);
  {
    std::lock_guard<std::mutex> guard(lock_);
    failed_files_.insert(id);
  }
  FailRemoteFiles(id);
}

void UpdateManager::FailRemoteFiles(uint64_t id) {
  if (remote_files_ == nullptr) return;
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  for (RemoteFile* file : remote_files_->files())
    if (file->file_id() == id) file->MarkFailed();
}

bool UpdateManager::DownLoadFile(uint64_t id, uint16_t from_version, uint16_t to_version, uint32_t index_size,
                                 uint32_t size, bool resource_group, bool undivided) {
  if (!resource_group) {
    const uint64_t target = host_->ResolveLink(id);
    if (target != id) {
      if (const VersionRecord* record = FindVersionRecord(target)) {
        id = target;
        from_version = 0;
        to_version = record->version;
        index_size = kSingleFileIndexSize;
        size = record->size;
      }
    }
  }
  if (!DownloadingFile::IsPossiblePackage(index_size, size, resource_group)) {
    // No request could ever complete it: failing now beats asking forever.
    if (id != version_file_id_) FailFile(id);
    return false;
  }
  if (verify_) {
    const Signing::PackageDigest* digest = ExpectedDigest(id, from_version, to_version);
    if (digest == nullptr || digest->size != size) {
      // Unsigned, it is never fetched; asking again would not change that.
      STORE_LOG(context_, kLogError, "Package %s is not in the signed manifest with size %u.",
                DownloadPackage::Name(id, from_version, to_version).c_str(), static_cast<unsigned>(size));
      ++packages_refused_;
      if (id != version_file_id_) FailFile(id);
      return false;
    }
  }
  auto* file = NewObject<DownloadingFile>(context_.allocator, "FileSystem::UpdateManager::DownLoadFile", __LINE__,
                                          context_, static_cast<IDownloadHost*>(this), remote_files_);
  if (file == nullptr) return false;
  if (!file->Initialize(id, from_version, to_version, index_size, size, resource_group, undivided)) {
    FreeDownloadingFile(file);
    return false;
  }
  DownloadingFile* started = file;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Task& task = TaskOf(id);
    if (task.downloading == nullptr) {
      task.downloading = file;
      task.from_version = from_version;
      task.to_version = to_version;
      task.index_size = index_size;
      task.size = size;
      task.resource_group = resource_group;
      task.undivided = undivided;
      task.check_failures = 0;
      task.requested = true;
      file = nullptr;
    }
  }
  if (file != nullptr) {
    FreeDownloadingFile(file);
    return false;
  }
  AttachRemoteFiles();
  // Only this thread frees a task's download, so it is still there.
  started->Step();
  return true;
}

bool UpdateManager::DownloadById(uint64_t id) {
  id = host_->ResolveLink(id);
  const VersionRecord* record = FindVersionRecord(id);
  if (record == nullptr) return false;
  if ((record->flags & kVersionDeleted) != 0) {
    // Nothing to fetch: the store only has to learn that the file is gone.
    // The task counts as a download, so a store that keeps a newer version
    // fails it once instead of being asked again on every step.
    PackageEntry deleted;
    deleted.file_id = id;
    deleted.version = record->version;
    deleted.flags = kEntryDeleted;
    deleted.entry_check = deleted.ComputeCheck();
    if (!MergeFile(deleted, nullptr, 0)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    Task& task = TaskOf(id);
    if (!task.requested) {
      task.requested = true;
      task.to_version = record->version;
      task.download_result = 1;
      task.retries_left = 0;
    }
    return true;
  }
  return DownLoadFile(id, 0, record->version, kSingleFileIndexSize, record->size, false, false);
}

bool UpdateManager::MergeFile(const PackageEntry& record, const void* data, uint32_t size) {
  auto* file = NewObject<MergingFile>(context_.allocator, "FileSystem::UpdateManager::MergeFile", __LINE__, context_);
  if (file == nullptr) return false;
  if (!file->MergeFile(record, data, size)) {
    file->Release();
    return false;
  }
  if (verify_) checked_.NoteMerged(record.file_id, record.version);
  QueueMerging(file);
  return true;
}

bool UpdateManager::MergeBuffer(const PackageEntry& record, unsigned char* buffer, uint32_t offset) {
  auto* file = NewObject<MergingFile>(context_.allocator, "FileSystem::UpdateManager::MergeFile", __LINE__, context_);
  if (file == nullptr) return false;
  if (!file->Adopt(record, buffer, offset)) {
    file->Release();
    return false;
  }
  if (verify_) checked_.NoteMerged(record.file_id, record.version);
  QueueMerging(file);
  return true;
}

void UpdateManager::QueueMerging(MergingFile* file) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    Task& task = TaskOf(file->file_id());
    if (task.merging != nullptr) {
      // The file is already on its way to the store.
      file->Release();
      return;
    }
    task.merging = file;
    task.merge_start = os::TickCount();
    task.delivered = true;
    task.write_result = 0;
    merge_queue_.push_back(file);
    pipeline_sizes_[file] = file->size();
    pipeline_bytes_ += file->size();
  }
  merge_semaphore_.Signal();
}

void UpdateManager::ProcessUpdatingTasks() {
  t_polling_engine = this;
  downloads_.Recycle();
  t_polling_engine = nullptr;
  // What downloaders on threads of their own handed over meanwhile.
  std::vector<DataRecord> records;
  std::vector<unsigned char> bytes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    records.swap(records_);
    bytes.swap(record_bytes_);
  }
  for (const DataRecord& record : records) ApplyRecord(record, bytes.data() + record.data);
  {
    // Keep the buffers' room for the next records.
    records.clear();
    bytes.clear();
    std::lock_guard<std::mutex> guard(lock_);
    if (records_.empty()) {
      records_.swap(records);
      record_bytes_.swap(bytes);
    }
  }
  AttachRemoteFiles();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    VisitTask(it);
    it = next;
  }
}

// The task map changes shape only on the main thread, so it is walked there
// without the lock; fields the other threads change are read under it.
void UpdateManager::ApplyRecord(const DataRecord& record, const unsigned char* data) {
  if (record.range.id == kManifestRequestId) {
    OnManifestRecord(record, data);
    return;
  }
  auto it = tasks_.find(record.range.id);
  if (it == tasks_.end()) return;
  DownloadingFile* file = it->second.downloading;
  if (file == nullptr || file->from_version() != record.range.from_version ||
      file->to_version() != record.range.to_version) {
    return;
  }
  if (record.stop) {
    file->EndBlock(record.range.offset, record.range.length, record.success);
  } else {
    file->WriteData(record.range.offset, record.range.length, record.position, data, record.size);
  }
}

void UpdateManager::VisitTask(std::map<uint64_t, Task>::iterator it) {
  const uint64_t id = it->first;
  Task& task = it->second;
  if (DownloadingFile* file = task.downloading) {
    if (!file->finished() && !file->failed()) file->Step();
    if (file->finished() || file->failed()) {
      const bool ok = file->finished();
      bool keep = false;
      bool fall_back = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        task.download_result = ok ? 1 : 0;
        if (!ok && file->check_failed()) ++task.check_failures;
        if (ok || task.retries_left == 0) {
          task.downloading = nullptr;
        } else {
          --task.retries_left;
          keep = true;
          if (task.resource_group && task.from_version != 0 && task.check_failures >= kDeltaCheckFailures) {
            const ResourceGroup* group = FindResourceGroup(id);
            if (group != nullptr && group->FullPackageHelps(task.from_version)) {
              task.from_version = 0;
              task.to_version = group->base_version();
              task.index_size = group->base_index_size();
              task.size = group->base_size();
              task.check_failures = 0;
              fall_back = true;
            }
          }
        }
      }
      if (fall_back) {
        STORE_LOG(context_, kLogWarning,
                  "Delta package of %016" PRIx64 ".pak failed its checks, taking the full package.", id);
      }
      if (keep) {
        file->Initialize(id, task.from_version, task.to_version, task.index_size, task.size, task.resource_group,
                         task.undivided);
      } else {
        FreeDownloadingFile(file);
      }
    }
  } else {
    bool restart = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (task.merging == nullptr && task.requested && task.delivered && task.write_result == 0 &&
          task.retries_left > 0) {
        --task.retries_left;
        restart = true;
      }
    }
    if (restart) {
      // What the writer could not store is fetched again, in one piece.
      auto* file = NewObject<DownloadingFile>(context_.allocator, "FileSystem::UpdateManager::ProcessUpdatingTasks",
                                              __LINE__, context_, static_cast<IDownloadHost*>(this), remote_files_);
      if (file != nullptr) {
        file->Initialize(id, task.from_version, task.to_version, task.index_size, task.size, task.resource_group, true);
        std::lock_guard<std::mutex> guard(lock_);
        task.downloading = file;
        task.undivided = true;
        task.delivered = false;
      }
    }
  }

  bool finished;
  bool failure = false;
  bool check_version = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished = task.downloading == nullptr && task.merging == nullptr;
    if (finished && task.requested) {
      failure = task.download_result != 1 || (task.delivered && task.write_result != 1);
      check_version = !failure;
    }
  }
  if (!finished) return;
  // Fetched and stored, yet the store does not hold that version (it holds
  // a newer one it will not give up): asking again would never end.
  if (check_version && packages_->GetVersion(id) != task.to_version) failure = true;
  if (failure) FailFile(id);
  std::lock_guard<std::mutex> guard(lock_);
  tasks_.erase(it);
}

void UpdateManager::AttachRemoteFiles() {
  if (remote_files_ == nullptr) return;
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  for (RemoteFile* file : remote_files_->files()) {
    if (file->attached_to != nullptr) continue;
    auto it = tasks_.find(file->file_id());
    if (it == tasks_.end()) continue;
    DownloadingFile* download = it->second.downloading;
    if (download == nullptr || download->resource_group() || download->to_version() != file->version() ||
        download->size() != file->package_size()) {
      continue;
    }
    file->attached_to = download;
    download->ReplayInto(file);
  }
}

// ---- planning ----

bool UpdateManager::Plan() {
  if (downloads_.system() == nullptr || !downloads_.HasRoom()) return false;
  if (OnDemandStep()) return true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (pipeline_bytes_ > kPipelineLimit) return false;
  }
  // Packages waiting for their digest are held whole: no new ones meanwhile.
  if (digest_worker_.backlog() > kDigestBacklogLimit) return false;
  for (UpdateGroup* group : groups_)
    if (!group->background() && group->Step()) return true;
  bool full;
  {
    std::lock_guard<std::mutex> guard(lock_);
    full = full_update_;
    if (full && restart_walk_) {
      cursor_ = 0;
      files_done_ = version_table_.empty();
      current_group_ = resource_groups_.empty() ? 0 : resource_groups_.begin()->first;
      groups_done_ = resource_groups_.empty();
      restart_walk_ = false;
    }
  }
  if (full && (GroupWalk() || FileWalk())) return true;
  if (idle_update() && IdleStep()) return true;
  for (UpdateGroup* group : groups_)
    if (group->background() && group->Step()) return true;
  return false;
}

bool UpdateManager::OnDemandStep() {
  if (remote_files_ == nullptr) return false;
  uint64_t id = 0;
  uint16_t version = 0;
  uint32_t size = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(remote_files_->lock());
    for (RemoteFile* file : remote_files_->files()) {
      if (file->IsComplete() || file->IsReceiveFailed() || HasTask(file->file_id())) continue;
      if (IsFailedFile(file->file_id())) {
        file->MarkFailed();
        continue;
      }
      id = file->file_id();
      version = file->version();
      size = file->package_size();
      found = true;
      break;
    }
  }
  if (!found) return false;
  DownLoadFile(id, 0, version, kSingleFileIndexSize, size, false, on_demand_undivided_);
  return true;
}

bool UpdateManager::GroupWalk() {
  uint64_t current;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (groups_done_ || current_group_ == 0) return false;
    current = current_group_;
  }
  auto it = resource_groups_.lower_bound(current);
  while (it != resource_groups_.end() && (it->second->ready() || IsFailedGroup(it->first))) ++it;
  if (it == resource_groups_.end()) {
    std::lock_guard<std::mutex> guard(lock_);
    current_group_ = 0;
    if (failed_groups_.empty()) groups_done_ = true;
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    current_group_ = it->first;
  }
  for (; it != resource_groups_.end(); ++it) {
    const GroupStart started = it->second->StartNextDownload();
    if (started == GroupStart::kFailed) AddFailedGroup(it->first);
    if (started == GroupStart::kStarted) return true;
  }
  return false;
}

bool UpdateManager::FileWalk() {
  uint64_t current_group;
  size_t cursor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (files_done_) return false;
    current_group = current_group_;
    cursor = cursor_;
  }
  const size_t count = version_table_.size();
  while (cursor < count) {
    const uint64_t id = host_->ResolveLink(version_table_[cursor].id);
    if (!IsCurrent(id) && !IsFailedFile(id)) break;
    ++cursor;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    cursor_ = cursor;
    if (cursor == count) {
      if (failed_files_.empty()) files_done_ = true;
      return false;
    }
  }
  for (size_t i = cursor; i < count; ++i) {
    const VersionRecord& record = version_table_[i];
    if ((record.flags & kVersionGroupMember) != 0 && current_group != 0) continue;
    const uint64_t id = host_->ResolveLink(record.id);
    if (IsCurrent(id) || HasTask(id) || IsFailedFile(id)) continue;
    // A deleted file is brought up to date by recording its deletion.
    DownloadById(record.id);
    return true;
  }
  return false;
}

bool UpdateManager::IdleStep() {
  std::lock_guard<std::mutex> guard(idle_lock_);
  for (IdleUpdateTask* task : idle_tasks_)
    if (task->Step()) return true;
  return false;
}

void UpdateManager::SpeedSample() {
  const uint32_t now = os::TickCount();
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t elapsed = now - last_sample_;
  if (elapsed <= kSpeedSampleSpacing) return;
  const uint64_t counter = speed_counter_;
  speed_counter_ = 0;
  last_sample_ = now;
  speed_ = static_cast<float>(static_cast<double>(counter) * 0.9765625 / elapsed * 0.6 + speed_ * 0.4);
}

// ---- the downloaders' deliveries ----

void UpdateManager::SetDownloadingFileData(uint32_t id_low, uint32_t id_high, uint16_t from_version,
                                           uint16_t to_version, uint32_t range_start, uint32_t range_length,
                                           const void* data, uint32_t position, uint32_t size) {
  if (data == nullptr || size == 0) return;
  DataRecord record;
  record.range.id = uint64_t(id_high) << 32 | id_low;
  record.range.from_version = from_version;
  record.range.to_version = to_version;
  record.range.offset = range_start;
  record.range.length = range_length;
  record.position = position;
  record.size = size;
  if (t_polling_engine == this) {
    {
      // The speed counts the bytes that actually arrived.
      std::lock_guard<std::mutex> guard(lock_);
      speed_counter_ += size;
      bytes_received_ += size;
    }
    ApplyRecord(record, static_cast<const unsigned char*>(data));
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  record.data = record_bytes_.size();
  record_bytes_.insert(record_bytes_.end(), static_cast<const unsigned char*>(data),
                       static_cast<const unsigned char*>(data) + size);
  records_.push_back(record);
  // The speed counts the bytes that actually arrived.
  speed_counter_ += size;
  bytes_received_ += size;
}

void UpdateManager::StopDownloadingFile(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                        uint32_t range_start, uint32_t range_length, int success) {
  DataRecord record;
  record.range.id = uint64_t(id_high) << 32 | id_low;
  record.range.from_version = from_version;
  record.range.to_version = to_version;
  record.range.offset = range_start;
  record.range.length = range_length;
  record.stop = true;
  record.success = success == 1;
  if (t_polling_engine == this) {
    ApplyRecord(record, nullptr);
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  records_.push_back(record);
}

// ---- IDownloadHost ----

SharedString UpdateManager::PickBaseUrl() { return server_.PickBaseUrl(); }

void UpdateManager::AdjustBaseUrlScore(const SharedString& url, float amount) {
  server_.AdjustBaseUrlScore(url, amount);
}

bool UpdateManager::StartRange(const DownloadRange& range, const char* url) {
  return downloads_.DownloadFile(range, url);
}

void UpdateManager::StopRange(const DownloadRange& range) { downloads_.Stop(range); }

GroupEntryUse UpdateManager::UseOfGroupEntry(uint64_t group_id, const PackageEntry& entry) {
  ResourceGroup* group = FindResourceGroup(group_id);
  if (group == nullptr || !group->HasMember(entry.file_id)) return GroupEntryUse::kForeign;
  const VersionRecord* record = FindVersionRecord(entry.file_id);
  if (record == nullptr || record->version != entry.version || IsCurrent(entry.file_id)) return GroupEntryUse::kSkip;
  return GroupEntryUse::kDeliver;
}

// ---- lookups ----

const VersionRecord* UpdateManager::FindVersionRecord(uint64_t id) {
  auto it = std::lower_bound(version_table_.begin(), version_table_.end(), id,
                             [](const VersionRecord& record, uint64_t value) { return record.id < value; });
  return it != version_table_.end() && it->id == id ? &*it : nullptr;
}

ResourceGroup* UpdateManager::FindResourceGroup(uint64_t id) {
  auto it = resource_groups_.find(id);
  return it == resource_groups_.end() ? nullptr : it->second;
}

uint16_t UpdateManager::WantedVersion(uint64_t id) {
  if (const VersionRecord* record = FindVersionRecord(id)) return record->version;
  if (const ResourceGroup* group = FindResourceGroup(id)) return group->latest_version();
  return 0;
}

bool UpdateManager::IsCurrent(uint64_t id) {
  const uint16_t wanted = WantedVersion(id);
  return wanted != 0 && packages_->GetVersion(id) == wanted;
}

bool UpdateManager::IsFileValid(uint64_t id) {
  const VersionRecord* record = FindVersionRecord(id);
  return record != nullptr && (record->flags & kVersionDeleted) == 0;
}

bool UpdateManager::IsFailedFile(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_files_.count(id) != 0;
}

bool UpdateManager::IsFailedGroup(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_groups_.count(id) != 0;
}

void UpdateManager::AddFailedGroup(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  failed_groups_.insert(id);
}

std::vector<uint64_t> UpdateManager::FailedFiles() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<uint64_t>(failed_files_.begin(), failed_files_.end());
}

std::vector<uint64_t> UpdateManager::FailedGroups() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<uint64_t>(failed_groups_.begin(), failed_groups_.end());
}

uint64_t UpdateManager::bytes_received() {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_received_;
}

uint32_t UpdateManager::announced_version() {
  std::lock_guard<std::mutex> guard(lock_);
  return announced_version_;
}

// ---- the facade's relays ----

bool UpdateManager::HasGroup(const SharedString& group_name) {
  std::lock_guard<std::mutex> guard(lock_);
  for (UpdateGroup* group : groups_)
    if (group->name() == group_name) return true;
  return false;
}

bool UpdateManager::AddFileToGroup(const SharedString& path, const SharedString& group_name) {
  for (UpdateGroup* group : groups_)
    if (group->name() == group_name) return group->AddFile(path);
  if (listener_ != nullptr) listener_->OnFileCannotUpdate(path);
  return false;
}

bool UpdateManager::AddGroupToGroup(const SharedString& path, const SharedString& group_name) {
  for (UpdateGroup* group : groups_)
    if (group->name() == group_name) return group->AddGroup(path);
  if (listener_ != nullptr) listener_->OnGroupCannotUpdate(path);
  return false;
}

bool UpdateManager::IsFileUpdateFailed(uint64_t id) { return IsFailedFile(id); }
bool UpdateManager::IsResourceGroup(uint64_t id) { return FindResourceGroup(id) != nullptr; }

bool UpdateManager::IsResourceGroupReady(uint64_t id) {
  ResourceGroup* group = FindResourceGroup(id);
  return group != nullptr && group->ready();
}

bool UpdateManager::IsResourceGroupFailed(uint64_t id) { return IsFailedGroup(id); }

bool UpdateManager::IsUpdateDone() {
  std::lock_guard<std::mutex> guard(lock_);
  return groups_done_ && files_done_;
}

void UpdateManager::RequestFullUpdate() {
  std::lock_guard<std::mutex> guard(lock_);
  full_update_ = true;
}

bool UpdateManager::full_update_requested() {
  std::lock_guard<std::mutex> guard(lock_);
  return full_update_;
}

bool UpdateManager::HasUpdateFailures() {
  std::lock_guard<std::mutex> guard(lock_);
  return !(groups_done_ && files_done_) && (!failed_files_.empty() || !failed_groups_.empty());
}

uint32_t UpdateManager::GetRemainingFileCount() {
  if (!full_update_requested()) {
    uint32_t count = 0;
    for (UpdateGroup* group : groups_) count += group->count();
    return count;
  }
  uint32_t count = 0;
  for (const auto& entry : resource_groups_)
    if (!entry.second->ready() && !IsFailedGroup(entry.first)) ++count;
  for (const VersionRecord& record : version_table_) {
    const uint64_t id = host_->ResolveLink(record.id);
    if (!IsCurrent(id) && !IsFailedFile(id)) ++count;
  }
  return count;
}

float UpdateManager::GetDownloadSpeed() {
  std::lock_guard<std::mutex> guard(lock_);
  return speed_;
}

void UpdateManager::FreeUpdateLists() {
  bool had;
  {
    std::lock_guard<std::mutex> guard(lock_);
    had = !failed_files_.empty() || !failed_groups_.empty();
    failed_files_.clear();
    failed_groups_.clear();
    if (had) restart_walk_ = true;
  }
  // A group failed because of a member may be tried again too.
  for (auto& entry : resource_groups_) entry.second->ClearFailed();
}

void UpdateManager::ResetProgressCounter() {
  std::lock_guard<std::mutex> guard(lock_);
  largest_remaining_ = 0;
}

void UpdateManager::SetIdleUpdate(bool enabled) {
  std::lock_guard<std::mutex> guard(lock_);
  idle_update_ = enabled;
}

bool UpdateManager::idle_update() {
  std::lock_guard<std::mutex> guard(lock_);
  return idle_update_;
}

// ---- idle update tasks ----

bool UpdateManager::AddIdleUpdateTask(const SharedString& path, uint64_t config_id) {
  auto* task = NewObject<IdleUpdateTask>(context_.allocator, "FileSystem::UpdateManager::AddIdleUpdateTask", __LINE__,
                                         this, path, config_id);
  if (task == nullptr) return false;
  std::lock_guard<std::mutex> guard(idle_lock_);
  idle_tasks_.push_back(task);
  return true;
}

bool UpdateManager::IsIdleUpdateQueueEmpty() {
  std::lock_guard<std::mutex> guard(idle_lock_);
  return idle_tasks_.empty();
}

void UpdateManager::FreeIdleTasks() {
  std::lock_guard<std::mutex> guard(idle_lock_);
  for (IdleUpdateTask* task : idle_tasks_) DeleteObject(context_.allocator, task);
  idle_tasks_.clear();
}

bool UpdateManager::ClearIdleUpdateTasks() {
  FreeIdleTasks();
  return true;
}

IdleUpdateTask* UpdateManager::FindIdleTask(const SharedString& path) {
  for (IdleUpdateTask* task : idle_tasks_)
    if (task->path() == path) return task;
  return nullptr;
}

bool UpdateManager::GetTaskState(const SharedString& path, ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  std::lock_guard<std::mutex> guard(idle_lock_);
  IdleUpdateTask* task = FindIdleTask(path);
  if (task == nullptr) return false;
  *out = task->State();
  return true;
}

bool UpdateManager::GetGroupStatistics(ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  out->complete = 1;
  float value = 0.0f;
  std::lock_guard<std::mutex> guard(idle_lock_);
  for (IdleUpdateTask* task : idle_tasks_) {
    const ProgressRecord state = task->State();
    out->total += state.total;
    out->done += state.done;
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

bool UpdateManager::ClearGroupFiles() {
  for (UpdateGroup* group : groups_) group->Clear();
  std::lock_guard<std::mutex> guard(lock_);
  full_update_ = false;
  largest_remaining_ = 0;
  return true;
}

bool UpdateManager::ResetGroup(const SharedString& group_name) {
  for (UpdateGroup* group : groups_) {
    if (group->name() != group_name) continue;
    group->Clear();
    std::lock_guard<std::mutex> guard(lock_);
    largest_remaining_ = 0;
    return true;
  }
  return false;
}

bool UpdateManager::CheckResourceGroupsReady() {
  for (auto& entry : resource_groups_) entry.second->CheckReady();
  return true;
}

IReadFile* UpdateManager::OpenReadFile(uint64_t id) {
  const VersionRecord* record = FindVersionRecord(id);
  if (record == nullptr || (record->flags & kVersionDeleted) != 0 || remote_files_ == nullptr) return nullptr;
  auto* file = NewObject<RemoteFile>(context_.allocator, "FileSystem::UpdateManager::OpenReadFile", __LINE__, context_,
                                     remote_files_, converter_, id, record->version, record->size);
  if (file == nullptr) return nullptr;
  if (IsFailedFile(id)) file->MarkFailed();
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  remote_files_->files().push_back(file);
  return file;
}

// ---- progress ----

uint64_t UpdateManager::GroupTaskFetched(uint64_t id, uint64_t package_size) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return 0;
  const Task& task = it->second;
  if (task.downloading != nullptr) return static_cast<uint64_t>(task.downloading->received() * 0.9);
  if (task.merging != nullptr)
    return static_cast<uint64_t>(package_size * std::min(1.0, 0.9 + 0.1 * SecondsSince(task.merge_start)));
  if (task.download_result != 0 || task.write_result != 0) return package_size;
  return 0;
}

ProgressRecord UpdateManager::FileProgress(const VersionRecord& record, bool partial) {
  ProgressRecord out;
  out.total = record.size;
  const uint64_t id = host_->ResolveLink(record.id);
  if (IsCurrent(id)) {
    out.done = out.total;
    out.complete = 1;
    return out;
  }
  if (IsFailedFile(id)) {
    out.failed = 1;
    return out;
  }
  if (!partial) return out;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return out;
  const Task& task = it->second;
  if (task.downloading != nullptr) {
    out.done = static_cast<uint64_t>(task.downloading->received() * 0.8);
    out.value = static_cast<uint32_t>(task.downloading->transferred());
  } else if (task.merging != nullptr) {
    out.done = static_cast<uint64_t>(out.total * std::min(1.0, 0.8 + 0.2 * SecondsSince(task.merge_start)));
  } else if (task.download_result != 0 && task.write_result != 0) {
    out.done = out.total;
  }
  out.done = std::min(out.done, out.total);
  return out;
}

bool UpdateManager::GetFileDownloadState(uint64_t id, ProgressRecord* out) {
  if (out == nullptr) return false;
  const VersionRecord* record = FindVersionRecord(id);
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

bool UpdateManager::OverallStatistics(ProgressRecord* out, bool partial) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  bool full;
  {
    std::lock_guard<std::mutex> guard(lock_);
    full = full_update_;
    if (full && groups_done_ && files_done_) {
      out->total = out->done = largest_remaining_;
      out->complete = 1;
      out->SetValue(speed_);
      return true;
    }
  }
  uint64_t remaining = 0;
  auto add = [&remaining](const ProgressRecord& one) { remaining += one.total > one.done ? one.total - one.done : 0; };
  if (full) {
    for (auto& entry : resource_groups_) add(partial ? entry.second->Progress() : entry.second->SimpleProgress());
    for (const VersionRecord& record : version_table_)
      if ((record.flags & kVersionGroupMember) == 0) add(FileProgress(record, partial));
  } else {
    for (UpdateGroup* group : groups_) add(group->Progress(partial));
  }
  std::lock_guard<std::mutex> guard(lock_);
  largest_remaining_ = std::max(largest_remaining_, remaining);
  out->total = largest_remaining_;
  out->done = largest_remaining_ - remaining;
  out->SetValue(speed_);
  out->failed = !failed_files_.empty() ? 1 : 0;
  return true;
}

bool UpdateManager::GetDownloadStatistics(ProgressRecord* out) { return OverallStatistics(out, true); }
bool UpdateManager::GetUpdateStatistics(ProgressRecord* out) { return OverallStatistics(out, false); }

bool UpdateManager::GetSelfUpdateState(ProgressRecord* out) {
  if (out == nullptr) return false;
  *out = ProgressRecord();
  std::lock_guard<std::mutex> guard(lock_);
  out->total = announced_size_;
  switch (stage_) {
    case kUpdateStageNone:
    case kUpdateStageQuery:
    case kUpdateStageVersionFile: {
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
