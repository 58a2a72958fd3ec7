// The update manager's construction, start and stop, its threads, the
// lookups every job shares and the facade's relays. Its other jobs are
// defined beside it: update_manager_version_file.cpp (product query, signed
// manifest, version file), update_manager_tasks.cpp (tasks, deliveries,
// the downloaders' host), update_manager_planning.cpp (what to fetch next)
// and update_manager_progress.cpp (progress queries).
#include "update/update_manager.h"

#include <algorithm>
#include <cinttypes>

#include "os/clock.h"
#include "store/file_id.h"
#include "update/download_package.h"
#include "update/update_manager_shared.h"
#include "update/version_file.h"

namespace FileSystem {

using update_manager_shared::kManifestRequestId;
using update_manager_shared::kSingleFileIndexSize;

namespace {
constexpr const char* kInitTag = "FileSystem::UpdateManager::Init";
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

// The threads work on this object, so they have to be stopped before its members go away.
UpdateManager::~UpdateManager() { Exit(); }

// ---- start and stop ----

bool UpdateManager::Init(const FileSystemInitParams& params) {
  // A second Init() starts from stopped threads and empty lists. An Init() that returns false may
  // leave groups or threads behind; the next Init(), Exit() or the destructor clears them.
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
    // At least one thread is needed, since the recompress threads carry files from merge_queue_ to
    // the queue the writer takes from.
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
  check_disk_space_ = params.check_disk_space != 0;
  disk_space_reserve_ = params.disk_space_reserve;
  {
    std::lock_guard<std::mutex> guard(lock_);
    disk_full_ = false;
    repair_ = RepairReport();
  }
  max_bytes_per_second_ = params.max_bytes_per_second;
  throttle_.Configure(params.max_bytes_per_second, params.playing_bytes_per_second);
  throttle_.SetPlaying(false);
  verify_ = false;
  manifest_ready_ = false;
  manifest_ = Signing::Manifest();
  manifest_fetch_ = ManifestFetch();
  manifest_attempts_ = 0;
  packages_verified_ = 0;
  packages_refused_ = 0;
  // With a key given, verification is on for the whole session; without one, verify_ stays false
  // and the digest worker is not started.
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
  // The engine's own downloader is made only when updates are on and the caller supplied none.
  // With updates off, `system` may stay null.
  if (system == nullptr && run_time_update_) {
    own_download_system_ = NewObject<HttpFileDownloadSystem>(context_.allocator, kInitTag, __LINE__, context_, sink_,
                                                             static_cast<IReceiveGate*>(this));
    if (own_download_system_ == nullptr) return false;
    system = own_download_system_;
  }
  downloads_.Reset(system, params.update_thread_count);

  server_.RemoveServers();
  for (const UpdateServerAddress& address : params.update_servers)
    if (!server_.AddServer(address.name.c_str(), address.port)) return false;
  server_.SetQueryText(product_name_);

  for (const UpdateGroupDescription& description : params.update_groups) {
    // Names must be unique because the lookups by name stop at the first match. HasGroup() takes
    // lock_ itself, and a std::mutex must not be locked twice by one thread, so the lock below
    // covers no more than the insertion.
    if (HasGroup(description.name)) return false;
    auto* group = NewObject<UpdateGroup>(context_.allocator, kInitTag, __LINE__, this, description.name,
                                         description.queue_at_back, description.background);
    if (group == nullptr) return false;
    std::lock_guard<std::mutex> guard(lock_);
    groups_.push_back(group);
  }

  // Without run-time updates the setup ends here: no list of remote files and no threads, and
  // OpenReadFile() then returns null.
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
    // Exit() left stop_ set. It has to be cleared before the threads start, or their first step
    // would see it and end them.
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
  // The main thread starts last, when the recompress and writer threads that take files off the
  // queues are already running.
  if (!StartRecompressThreads(threads)) return false;
  if (!writer_thread_.Start(&UpdateManager::WriterStep, this)) return false;
  // Without its thread the packages are hashed on the main thread.
  if (verify_) digest_worker_.Start();
  if (!main_thread_.Start(&UpdateManager::MainStep, this)) return false;
  return true;
}

// Stops the threads first and only then frees what they work on, which is why most of the
// containers below are emptied without lock_. It may run on a manager that was never started, as
// Init() and the destructor both call it.
void UpdateManager::Exit() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  repair_thread_.Stop();
  main_thread_.Stop();
  digest_worker_.Stop();
  // The writer may be blocked in Wait(); the signal wakes it so that it can see stop_.
  written_semaphore_.Signal();
  writer_thread_.Stop();
  StopRecompressThreads();
  // Each stopping thread passes its signal on, so one is left over. Clearing both semaphores keeps
  // it from waking the threads of a later Init() for nothing.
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
    // This gives up the manager's reference only. Each open file holds its own, so the list lasts
    // until the last reader has released its file.
    remote_files_->Release();
    remote_files_ = nullptr;
  }
  // Every merging file sits in exactly one of the two queues.
  for (MergingFile* file : merge_queue_) file->Release();
  // The writer is stopped before the recompress threads, so files these finish late stay in
  // written_queue_ and are released here.
  for (MergingFile* file : written_queue_) file->Release();
  merge_queue_.clear();
  written_queue_.clear();
  pipeline_sizes_.clear();
  pipeline_bytes_ = 0;
  waiting_reads_.clear();
  for (auto& entry : resource_groups_) DeleteObject(context_.allocator, entry.second);
  resource_groups_.clear();
  version_table_.clear();
  failed_files_.clear();
  failed_groups_.clear();
  FreeIdleTasks();
  for (UpdateGroup* group : groups_) DeleteObject(context_.allocator, group);
  groups_.clear();
  server_.RemoveServers();
  // downloads_ was set up with the own download system, so it is cleared before that system is
  // deleted.
  downloads_.Clear();
  DeleteObject(context_.allocator, own_download_system_);
  own_download_system_ = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  request_running_ = false;
}

// A thread goes on the list before it is started, so one that fails to start is still deleted by
// StopRecompressThreads(). After a false return the threads started earlier keep running until
// then.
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
  // recompress_lock_ is taken before lock_; code that needs both must keep this order.
  std::lock_guard<std::mutex> threads_guard(recompress_lock_);
  if (recompress_threads_.empty()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // This flag is separate from stop_, so the recompress threads can be replaced while the main
    // and writer threads go on.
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

// Changes the number of threads by stopping them all and starting a new set. Files in merge_queue_
// stay there across the change. With no thread running, only the number is stored.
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
  // There may now be more signals than files, which does no harm: a thread that wakes to an empty
  // queue just returns.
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

// Does one round of the current stage. It returns -1 once stopped, 0 while a download is busy and
// not merely held back, and 1 when there is nothing to hurry for, such as waiting for the store to
// become ready.
int UpdateManager::MainThreadStep() {
  int stage;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_) return -1;
    // The stage is copied so that the work below runs without lock_, which bytes_received() and
    // other methods take themselves.
    stage = stage_;
  }
  switch (stage) {
    case kUpdateStageQuery: ProductInformationStep(); return 1;
    case kUpdateStageVersionFile: {
      if (packages_->stage() != kStageReady) return 1;
      const uint64_t before = bytes_received();
      held_back_ = false;
      VersionFileStep();
      return downloads_.AnyBusy() && !HeldBackIdle(before) ? 0 : 1;
    }
    case kUpdateStageFiles: {
      // The count is taken before the step so that HeldBackIdle() can be given the value from
      // which this round started.
      const uint64_t before = bytes_received();
      held_back_ = false;
      ProcessUpdatingTasks();
      Plan();
      SpeedSample();
      return downloads_.AnyBusy() && !HeldBackIdle(before) ? 0 : 1;
    }
    case kUpdateStageStopped: return -1;
    default: return 0;
  }
}

// Takes one file per signal. The file leaves the queue under lock_ but is prepared outside it, so
// several threads can prepare at once, and files may reach written_queue_ in another order than
// they were queued.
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
  // The file is queued before the signal, so the writer finds it when it wakes.
  written_semaphore_.Signal();
  return 0;
}

// Writes everything that is waiting as one batch, then enters each result in its task and releases
// the files. They must live until the end, because the records use their data and the results are
// matched by their addresses.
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
  // One wake-up takes the whole queue. If three files were queued before the writer ran, the first
  // signal writes all three and the other two find nothing.
  if (batch.empty()) return 0;
  std::vector<PendingRecord> records(batch.size());
  uint64_t batch_bytes = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    records[i].record = batch[i]->record();
    records[i].data = batch[i]->data();
    // The cookie ties a record to its MergingFile, so that the records handed back in `left` can
    // be matched with the batch.
    records[i].cookie = batch[i];
    batch_bytes += batch[i]->size();
  }
  WriteHook hook;
  uint64_t in_pipeline;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The hook is copied and called without lock_, so it may itself call pipeline_bytes(). The
    // figure it gets still includes this batch, whose bytes are taken off only after the write.
    if (write_hook_) hook = write_hook_;
    in_pipeline = pipeline_bytes_;
  }
  if (hook) hook(batch_bytes, in_pipeline);
  std::vector<PendingRecord> left;
  packages_->WriteRecordList(&records, &left);
  std::set<void*> refused;
  uint64_t refused_bytes = 0;
  for (const PendingRecord& record : left) {
    STORE_LOG(context_, kLogError, "add packaged file %016" PRIx64 ".pak failed.", record.record.file_id);
    refused.insert(record.cookie);
    refused_bytes += record.record.stored_size;
  }
  if (!left.empty()) OnWriteRefused(refused_bytes);
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (MergingFile* file : batch) {
      auto it = tasks_.find(file->file_id());
      // The task may be gone or may hold another merging file by now; a result is entered only
      // where the task still points to this file. The pointer is cleared before the file is
      // released below.
      if (it == tasks_.end() || it->second.merging != file) continue;
      it->second.write_result = refused.count(file) != 0 ? 0 : 1;
      it->second.merging = nullptr;
    }
    for (MergingFile* file : batch) {
      auto size = pipeline_sizes_.find(file);
      if (size == pipeline_sizes_.end()) continue;
      // The amount booked for the file is subtracted, not its present size, so the total stays
      // balanced even if preparation changed the size. Refused files are taken off too.
      pipeline_bytes_ -= size->second;
      pipeline_sizes_.erase(size);
    }
  }
  for (MergingFile* file : batch) file->Release();
  return 0;
}

void UpdateManager::SetWriteHook(WriteHook hook) {
  std::lock_guard<std::mutex> guard(lock_);
  write_hook_ = std::move(hook);
}

uint64_t UpdateManager::pipeline_bytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return pipeline_bytes_;
}

void UpdateManager::SetPipelineLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  pipeline_limit_ = bytes;
}

// ---- stages ----

int UpdateManager::stage() {
  std::lock_guard<std::mutex> guard(lock_);
  return stage_;
}

// The host is told after lock_ is released, so it can call stage() from its handler without
// blocking on the same mutex.
void UpdateManager::SetStage(int stage) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stage_ = stage;
  }
  host_->OnStageChanged();
}

// ---- lookups ----

const VersionRecord* UpdateManager::FindVersionRecord(uint64_t id) {
  // The table must be sorted by id. With ids 10, 20 and 30, a search for 25 stops at 30, the ids
  // differ and the result is null. The pointer is good only while the table is unchanged.
  auto it = std::lower_bound(version_table_.begin(), version_table_.end(), id,
                             [](const VersionRecord& record, uint64_t value) { return record.id < value; });
  return it != version_table_.end() && it->id == id ? &*it : nullptr;
}

ResourceGroup* UpdateManager::FindResourceGroup(uint64_t id) {
  auto it = resource_groups_.find(id);
  return it == resource_groups_.end() ? nullptr : it->second;
}

// Looks among the files first, then among the resource groups; 0 means the id is in neither.
uint16_t UpdateManager::WantedVersion(uint64_t id) {
  if (const VersionRecord* record = FindVersionRecord(id)) return record->version;
  if (const ResourceGroup* group = FindResourceGroup(id)) return group->latest_version();
  return 0;
}

bool UpdateManager::IsCurrent(uint64_t id) {
  const uint16_t wanted = WantedVersion(id);
  // Without the test for 0, an unknown id would count as current whenever the store also reports
  // version 0 for it.
  return wanted != 0 && packages_->GetVersion(id) == wanted;
}

// A deleted file keeps its record in the table, so finding the record is not enough.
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

// Returns a copy, so the caller can go through it without holding lock_.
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

// An unknown group name is reported to the listener like a file that cannot be updated, but
// returns false. UpdateGroup::AddFile() returns true after giving the same answer, because there
// the request was dealt with.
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

// Reads the manager's own list, not the group's failed() flag. The flag is set inside
// StartNextDownload(), and the id gets on the list when UpdateGroup::Step() passes that result to
// AddFailedGroup().
bool UpdateManager::IsResourceGroupFailed(uint64_t id) { return IsFailedGroup(id); }

bool UpdateManager::IsUpdateDone() {
  std::lock_guard<std::mutex> guard(lock_);
  // A running repair check holds the answer at false even when both walks are finished.
  return groups_done_ && files_done_ && !repair_.checking;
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
  // Failures are reported only until both walks are done; after that the answer is false even if
  // the lists still hold ids.
  return !(groups_done_ && files_done_) && (!failed_files_.empty() || !failed_groups_.empty());
}

// Without a full update this is the number of queued requests. With one, it adds the groups and
// the files still to do: one unfinished group and two outdated files give 3, even if those files
// are members of that group. Failed ones are not counted.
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
    // A link is judged by the file it leads to, so two records that lead to the same outdated file
    // count twice.
    const uint64_t id = host_->ResolveLink(record.id);
    if (!IsCurrent(id) && !IsFailedFile(id)) ++count;
  }
  return count;
}

float UpdateManager::GetDownloadSpeed() {
  std::lock_guard<std::mutex> guard(lock_);
  return speed_;
}

// Forgets the failures so that their downloads can be tried again. The walk is restarted only if
// there was something to forget.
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
  // The next progress query then starts from a fresh total instead of the largest one seen so far.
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

// Takes no lock itself. FreeIdleTasks() deletes the tasks under idle_lock_, so the caller has to
// hold that lock for as long as it uses the result.
IdleUpdateTask* UpdateManager::FindIdleTask(const SharedString& path) {
  for (IdleUpdateTask* task : idle_tasks_)
    if (task->path() == path) return task;
  return nullptr;
}

// Empties every queue and withdraws the request for a full update. Downloads already running are
// not touched here.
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
    // The queue is cleared before lock_ is taken. UpdateGroup::Step() holds the group's lock while
    // it asks for lock_, so taking the two the other way round could deadlock.
    group->Clear();
    std::lock_guard<std::mutex> guard(lock_);
    largest_remaining_ = 0;
    return true;
  }
  return false;
}

void UpdateManager::SetGameRunning(bool running) { throttle_.SetPlaying(running); }

// Checks every group afresh, which can also turn a ready group back to not ready. The return value
// does not tell whether the groups are ready.
bool UpdateManager::CheckResourceGroupsReady() {
  for (auto& entry : resource_groups_) entry.second->CheckReady();
  return true;
}

// Returns null for an id that has no record or is deleted, when updates are off, and when memory
// runs out. Otherwise the caller gets a file that expects the version and package size of the
// record.
IReadFile* UpdateManager::OpenReadFile(uint64_t id) {
  const VersionRecord* record = FindVersionRecord(id);
  if (record == nullptr || (record->flags & kVersionDeleted) != 0 || remote_files_ == nullptr) return nullptr;
  auto* file = NewObject<RemoteFile>(context_.allocator, "FileSystem::UpdateManager::OpenReadFile", __LINE__, context_,
                                     remote_files_, converter_, id, record->version, record->size);
  if (file == nullptr) return nullptr;
  // If the download has already failed, the file is opened as failed, so a reader learns it at
  // once.
  if (IsFailedFile(id)) file->MarkFailed();
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  // The file goes on the list last, fully set up, because others reach it through the list from
  // then on.
  remote_files_->files().push_back(file);
  return file;
}

}  // namespace FileSystem
