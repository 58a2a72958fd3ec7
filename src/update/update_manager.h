// The update engine: keeps the store at the versions the publisher's servers
// announce. Its main thread asks the update servers for the product
// information, brings the version file "version.pcfg" up to date and loads
// it, and from then on plans downloads (on-demand reads, the launcher's
// update groups, the full update, background groups), drives the
// downloaders and checks what they deliver. Recompress threads prepare every
// delivered file and one writer thread stores them in batches.
//
// Stages: 0 no run-time update, 1 querying, 2 updating the version file,
// 3 updating files, 4 stopped (failed).
//
// With the publisher's key configured, stage 2 first fetches the signed
// manifest of the announced version ("manifest_<version>.sig" below a base
// URL) and verifies it; every package fetched afterwards, the version file's
// own included, must match its SHA-256 and size there before any of it is
// handed on. A missing or badly signed manifest, or one older than the
// version file the store holds, stops the engine (stage 4).
//
// Locks: the manager's lock guards the stage, flags, attempt state, tasks,
// failed sets, the data-record queue, the pipeline queues, the speed and the
// largest-remaining counter; it is taken before the package manager's and
// never held while a file is downloaded, prepared or written. The version
// table and the resource groups are built once before stage 3 and read
// without it afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/store_context.h"
#include "base/worker_thread.h"
#include "store/download_data_sink.h"
#include "store/file_system_init.h"
#include "store/http_downloader.h"
#include "store/merging_file.h"
#include "store/package_manager.h"
#include "update/checked_content.h"
#include "update/counting_semaphore.h"
#include "update/download_manager.h"
#include "update/download_throttle.h"
#include "update/downloading_file.h"
#include "update/idle_update_task.h"
#include "update/package_manifest.h"
#include "update/remote_file.h"
#include "update/resource_group.h"
#include "update/update_group.h"
#include "update/update_progress.h"
#include "update/update_server.h"

namespace FileSystem {

// What the engine needs of the store's facade that owns it.
class IUpdateHost {
 public:
  // A stage changed: the facade derives its state.
  virtual void OnStageChanged() = 0;
  // The file whose content `id` shares, or `id` itself.
  virtual uint64_t ResolveLink(uint64_t id) = 0;

 protected:
  ~IUpdateHost() = default;
};

enum UpdateStage : int {
  kUpdateStageNone = 0,
  kUpdateStageQuery = 1,
  kUpdateStageVersionFile = 2,
  kUpdateStageFiles = 3,
  kUpdateStageStopped = 4,
};

// One file of the version table.
struct VersionRecord {
  uint64_t id = 0;
  uint32_t size = 0;  // of its download package
  uint16_t version = 0;
  uint16_t flags = 0;
};
constexpr uint16_t kVersionDeleted = 0x4000;
constexpr uint16_t kVersionGroupMember = 0x8000;

class UpdateManager final : public IDownloadHost, public IReceiveGate {
 public:
  static constexpr uint32_t kMaxAttempts = 100;
  static constexpr uint32_t kAttemptSpacing = 1000;
  static constexpr uint32_t kMinimumDownloadUnit = 65536;
  // A delta that fails its checks this often is given up for the group's
  // full package.
  static constexpr uint32_t kDeltaCheckFailures = 2;
  // Delivered bytes waiting to be prepared and written beyond which no block
  // of any download starts (reads on demand wait too, ahead of the rest):
  // what the network brings in faster than the disk takes it waits on the
  // network, not in memory.
  static constexpr uint64_t kPipelineLimit = 64ull << 20;
  // Likewise for bytes waiting for the digest thread: a checked package is
  // held until its digest is known.
  static constexpr uint64_t kDigestBacklogLimit = 32ull << 20;
  // Fetches of the signed manifest (each going to the best base URL then)
  // before the engine gives up.
  static constexpr uint32_t kManifestAttempts = 3;
  // The receive buffer of each connection under a cap, within these bounds.
  static constexpr uint64_t kMinReceiveBuffer = 8 * 1024;
  static constexpr uint64_t kMaxReceiveBuffer = 4 * 1024 * 1024;

  // `sink` receives what the engine's own HTTP downloaders fetch.
  UpdateManager(const StoreContext& context, IUpdateHost* host, PackageManager* packages, IDownloadDataSink* sink);
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  bool Init(const FileSystemInitParams& params);
  void Exit();

  int stage();

  // ---- the facade's relays (ids already resolved where the facade resolves) ----
  bool AddFileToGroup(const SharedString& path, const SharedString& group_name);
  bool AddGroupToGroup(const SharedString& path, const SharedString& group_name);
  bool IsFileUpdateFailed(uint64_t id);
  bool IsResourceGroup(uint64_t id);
  bool IsResourceGroupReady(uint64_t id);
  bool IsResourceGroupFailed(uint64_t id);
  bool IsUpdateDone();
  void RequestFullUpdate();
  bool full_update_requested();
  bool HasUpdateFailures();
  uint32_t GetRemainingFileCount();
  float GetDownloadSpeed();
  // In the version table and not deleted.
  bool IsFileValid(uint64_t id);
  // The version table's version (deleted entries too), else a resource
  // group's latest version, else 0.
  uint16_t WantedVersion(uint64_t id);
  // A reader for a file that is not current: fills as it downloads.
  IReadFile* OpenReadFile(uint64_t id);
  bool GetFileDownloadState(uint64_t id, ProgressRecord* out);
  bool GetFileDownloadStateById(uint64_t id, ProgressRecord* out);
  bool GetFileState(uint64_t id, ProgressRecord* out);
  bool GetDownloadStatistics(ProgressRecord* out);
  bool GetUpdateStatistics(ProgressRecord* out);
  bool GetSelfUpdateState(ProgressRecord* out);
  bool ClearGroupFiles();
  bool ResetGroup(const SharedString& group_name);
  bool HasGroup(const SharedString& group_name);
  void FreeUpdateLists();
  void ResetProgressCounter();
  void SetIdleUpdate(bool enabled);
  bool idle_update();
  // Idle update tasks, kept in the order they were added. A task is named
  // by its path; `config_id` is the id of its list file.
  bool AddIdleUpdateTask(const SharedString& path, uint64_t config_id);
  bool IsIdleUpdateQueueEmpty();
  bool ClearIdleUpdateTasks();
  bool GetTaskState(const SharedString& path, ProgressRecord* out);
  bool GetGroupStatistics(ProgressRecord* out);
  bool GetTaskProgress(const SharedString& path, ProgressRecord* out);
  bool GetTotalTaskProgress(ProgressRecord* out);
  void SetRecompressThreadCount(uint32_t count);
  uint32_t recompress_thread_count();
  uint32_t announced_version();
  // Recomputes every resource group's ready flag; true.
  bool CheckResourceGroupsReady();
  // While the game runs, background work (the full update, idle tasks,
  // background groups) keeps to one connection and the playing rate; what
  // the game waits for (reads on demand, foreground groups) is not held back.
  void SetGameRunning(bool running);
  bool game_running() const { return throttle_.playing(); }
  // The downloaders' deliveries: queued for the main thread.
  void SetDownloadingFileData(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                              uint32_t range_start, uint32_t range_length, const void* data, uint32_t position,
                              uint32_t size);
  void StopDownloadingFile(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                           uint32_t range_start, uint32_t range_length, int success);

  // ---- for update groups, resource groups and tools ----
  // Starts (or joins) the update of one file id; false when nothing started.
  bool DownLoadFile(uint64_t id, uint16_t from_version, uint16_t to_version, uint32_t index_size, uint32_t size,
                    bool resource_group, bool undivided);
  // Brings a file of the version table to its wanted version: its package,
  // or for a deleted file the record that marks it deleted.
  bool DownloadById(uint64_t id);
  bool IsCurrent(uint64_t id);
  bool HasTask(uint64_t id);
  // The game waits for the download of `id` after all: it is no longer
  // background work. Main thread.
  void PromoteTask(uint64_t id);
  bool IsFailedFile(uint64_t id);
  bool IsFailedGroup(uint64_t id);
  void AddFailedGroup(uint64_t id);
  // The group's own download: bytes fetched, counted as the progress of a
  // package of `package_size` bytes.
  uint64_t GroupTaskFetched(uint64_t id, uint64_t package_size);
  ResourceGroup* FindResourceGroup(uint64_t id);
  const VersionRecord* FindVersionRecord(uint64_t id);
  IUpdateListener* listener() const { return listener_; }
  uint64_t ResolveLink(uint64_t id) { return host_->ResolveLink(id); }
  PackageManager* packages() const { return packages_; }
  const StoreContext& context() const { return context_; }
  std::vector<uint64_t> FailedFiles();
  std::vector<uint64_t> FailedGroups();
  size_t version_table_size() const { return version_table_.size(); }
  const std::vector<VersionRecord>& version_table() const { return version_table_; }
  const std::map<uint64_t, ResourceGroup*>& resource_groups() const { return resource_groups_; }
  // Bytes received from the network since Init.
  uint64_t bytes_received();
  // Packages that matched the signed manifest since Init, and those refused.
  uint64_t packages_verified() const { return packages_verified_.load(); }
  uint64_t packages_refused() const { return packages_refused_.load(); }
  // A publisher's key is configured.
  bool verifies_packages() override { return verify_; }
  DigestWorker* digest_worker() override { return digest_worker_.running() ? &digest_worker_ : nullptr; }
  // With a key: the signed manifest of this run checked out and the file is
  // current at the version its verified version file names, so what the
  // store holds of it came through checked packages. False without a key.
  bool IsFileVerified(uint64_t id);
  // The base URL that served the most bytes of this run's finished
  // downloads; false before any finished.
  bool BusiestBaseUrl(std::string& url);

  // Test seams, unset in the loader. The writer thread calls `hook` before
  // each batch it writes, with the batch's bytes and the pipeline's bytes
  // then (a hook that sleeps makes a slow disk).
  using WriteHook = std::function<void(uint64_t batch_bytes, uint64_t pipeline_bytes)>;
  void SetWriteHook(WriteHook hook);
  void SetPipelineLimit(uint64_t bytes);
  // Delivered bytes waiting to be prepared and written.
  uint64_t pipeline_bytes();

  // ---- disk space (update_manager_space.cpp) ----
  // What fetching `ids` (files or resource groups; none: the full update)
  // needs on the store's volume against what it has. True when it fits, the
  // check is off, or the system cannot tell; a fit clears an earlier
  // disk-full state.
  bool CheckDiskSpace(const std::vector<uint64_t>& ids, DiskSpace* out);
  // A write failed for want of space during the update: no new download
  // starts (reads on demand still do) and what could not be stored fails.
  bool IsDiskFull(DiskSpace* out);

  // ---- repair (update_manager_repair.cpp) ----
  // Checks every stored file of the release against its CRC-32 (and with a
  // key its SHA-256 against the ledger of checked content) on a thread of
  // its own, drops what is damaged, then runs the full update, which fetches
  // exactly what is missing. False before stage 3 or while a repair runs.
  bool StartRepair();
  RepairReport GetRepairReport();
  // IReceiveGate: the bandwidth limits, on the main thread.
  bool MayReceive(uint64_t id) override;
  int ReceiveBufferSize() override;

  // IDownloadHost
  SharedString PickBaseUrl() override;
  void AdjustBaseUrlScore(const SharedString& url, float amount) override;
  void CountServedBytes(const SharedString& url, uint64_t bytes) override;
  bool StartRange(const DownloadRange& range, const char* url) override;
  void StopRange(const DownloadRange& range) override;
  bool MergeFile(const PackageEntry& record, const void* data, uint32_t size) override;
  bool MergeBuffer(const PackageEntry& record, unsigned char* buffer, uint32_t offset) override;
  GroupEntryUse UseOfGroupEntry(uint64_t group_id, const PackageEntry& entry) override;
  uint32_t download_unit() override { return download_unit_; }
  const Signing::PackageDigest* ExpectedDigest(uint64_t id, uint16_t from_version, uint16_t to_version) override;
  void OnPackageChecked(uint64_t id, uint16_t from_version, uint16_t to_version, bool matched) override;
  bool MayStartBlock(uint64_t id) override;

 private:
  struct Task {
    DownloadingFile* downloading = nullptr;
    MergingFile* merging = nullptr;
    uint32_t retries_left = 0;
    uint16_t from_version = 0;
    uint16_t to_version = 0;
    uint32_t index_size = 0;
    uint32_t size = 0;
    bool resource_group = false;
    bool undivided = false;
    uint32_t merge_start = 0;
    uint32_t check_failures = 0;  // of downloads with these parameters
    bool requested = false;
    bool delivered = false;
    // Started by background work and not asked for by the game since.
    bool background = false;
    int download_result = 0;
    int write_result = 0;
  };
  // A piece of data or the end of a request, as a downloader handed it over.
  struct DataRecord {
    DownloadRange range;
    uint32_t position = 0;
    uint32_t size = 0;
    size_t data = 0;  // offset into the record bytes
    bool stop = false;
    bool success = false;
  };

  static int MainStep(void* self);
  static int WriterStep(void* self);
  static int RecompressStep(void* self);
  int MainThreadStep();
  int WriterThreadStep();
  int RecompressThreadStep();
  bool StartRecompressThreads(uint32_t count);
  void StopRecompressThreads();

  void SetStage(int stage);
  // Stage 2 before the version file, with a key: fetches and verifies the
  // manifest. True once it is there.
  bool ManifestStep();
  void StartManifestRange(uint32_t offset, uint32_t length, uint32_t total);
  void OnManifestRecord(const DataRecord& record, const unsigned char* data);
  void ManifestAttemptFailed(const char* reason);
  void ProductInformationStep();
  void VersionFileStep();
  // Loads the version file the store holds and records the deletions it
  // names that the store does not hold yet.
  bool LoadVersionFile();
  void FinishVersionFileLoad(bool loaded);
  void DeletedFileCheck(uint64_t id, uint16_t version);
  void ProcessUpdatingTasks();
  void ApplyRecord(const DataRecord& record, const unsigned char* data);
  void AttachRemoteFiles();
  void VisitTask(std::map<uint64_t, Task>::iterator it);
  bool Plan();
  // The full update, idle tasks and background groups.
  bool PlanBackground();
  bool OnDemandStep(uint32_t extra_room);
  bool GroupWalk();
  bool FileWalk();
  // The idle tasks' turn: true when one started a download.
  bool IdleStep();
  // Background work starts nothing while the game runs and it has a
  // download going already.
  bool BackgroundBusy();
  // A downloader was held back by the limits and nothing arrived since
  // `before`: the main thread sleeps instead of spinning.
  bool HeldBackIdle(uint64_t before) { return held_back_ && bytes_received() == before; }
  void FreeIdleTasks();
  // The queued task of `path`, or null; the caller holds idle_lock_.
  IdleUpdateTask* FindIdleTask(const SharedString& path);
  void SpeedSample();
  void FailFile(uint64_t id);
  void FailRemoteFiles(uint64_t id);
  Task& TaskOf(uint64_t id);  // under lock_; made when missing
  // Whether the task of `id` is background work; main thread, or under lock_.
  bool IsBackgroundTask(uint64_t id);
  // Attaches a delivered file to its task and queues it for preparation.
  void QueueMerging(MergingFile* file);
  void FreeDownloadingFile(DownloadingFile* file);

  static int RepairStep(void* self);
  void RunRepairCheck();
  // Under no lock: the writer could not store `left` records of `bytes`.
  void OnWriteRefused(uint64_t bytes);

  // Remaining bytes of one file with or without partial progress.
  ProgressRecord FileProgress(const VersionRecord& record, bool partial);
  bool OverallStatistics(ProgressRecord* out, bool partial);

  StoreContext context_;
  IUpdateHost* host_;
  PackageManager* packages_;
  IDownloadDataSink* sink_;
  UpdateServer server_;
  DownloadManager downloads_;
  // Bytes of finished downloads per base URL, kept across queries (a new
  // query forgets the server's list of base URLs).
  std::mutex served_lock_;
  std::map<std::string, uint64_t> served_bytes_;
  HttpFileDownloadSystem* own_download_system_ = nullptr;
  IFileContentConverter* converter_ = nullptr;
  IUpdateListener* listener_ = nullptr;
  RemoteFileList* remote_files_ = nullptr;
  SharedString product_name_;
  const uint64_t version_file_id_;

  // Settings.
  uint32_t download_unit_ = 0x200000;
  uint32_t retry_budget_ = 100;
  bool run_time_update_ = false;
  bool on_demand_undivided_ = false;
  uint32_t min_release_ = 0;  // the release floor; 0: none
  DownloadThrottle throttle_;
  uint32_t max_bytes_per_second_ = 0;
  // Main thread: downloads started now are background work; a downloader
  // was held back during this step.
  bool planning_background_ = false;
  bool held_back_ = false;

  WorkerThread main_thread_;
  WorkerThread writer_thread_;
  DigestWorker digest_worker_;                     // with a publisher key
  std::vector<WorkerThread*> recompress_threads_;  // guarded by recompress_lock_
  std::mutex recompress_lock_;
  CountingSemaphore merge_semaphore_;
  CountingSemaphore written_semaphore_;

  std::mutex lock_;
  int stage_ = kUpdateStageNone;
  bool stop_ = false;
  bool recompress_stop_ = false;
  bool request_running_ = false;
  uint32_t attempts_ = 0;
  uint32_t next_attempt_ = 0;
  uint32_t announced_version_ = 0;
  uint32_t announced_size_ = 0;
  uint32_t announced_further_ = 0;
  uint32_t recompress_count_ = 1;

  std::vector<VersionRecord> version_table_;
  std::map<uint64_t, ResourceGroup*> resource_groups_;
  uint64_t current_group_ = 0;
  size_t cursor_ = 0;
  std::set<uint64_t> failed_files_;
  std::set<uint64_t> failed_groups_;
  std::map<uint64_t, Task> tasks_;
  std::vector<DataRecord> records_;
  std::vector<unsigned char> record_bytes_;
  std::deque<MergingFile*> merge_queue_;
  std::vector<MergingFile*> written_queue_;
  std::map<const MergingFile*, uint32_t> pipeline_sizes_;  // as delivered
  uint64_t pipeline_bytes_ = 0;
  uint64_t pipeline_limit_ = kPipelineLimit;
  // Downloads readers wait for that have blocks to start (or are still to
  // start): while there are any, no other download starts a block.
  std::vector<uint64_t> waiting_reads_;
  WriteHook write_hook_;
  std::vector<UpdateGroup*> groups_;
  std::mutex idle_lock_;  // guards idle_tasks_; taken before lock_
  std::vector<IdleUpdateTask*> idle_tasks_;
  bool full_update_ = false;
  bool idle_update_ = false;
  bool groups_done_ = false;
  bool files_done_ = false;
  bool restart_walk_ = false;
  uint64_t speed_counter_ = 0;
  uint64_t bytes_received_ = 0;
  uint32_t last_sample_ = 0;
  float speed_ = 0.0f;
  uint64_t largest_remaining_ = 0;

  // The signed manifest (main thread; `manifest_ready_` read anywhere).
  bool verify_ = false;
  Signing::PublicKey publisher_key_{};
  Signing::Manifest manifest_;
  std::atomic<bool> manifest_ready_{false};
  struct ManifestFetch {
    bool running = false;
    bool ended = false;
    bool success = false;
    uint32_t total = 0;  // 0 while the head is fetched
    DownloadRange range;
    SharedString url;
    SharedString base_url;
    std::string bytes;
  };
  ManifestFetch manifest_fetch_;
  uint32_t manifest_attempts_ = 0;
  std::atomic<uint64_t> packages_verified_{0};
  std::atomic<uint64_t> packages_refused_{0};
  CheckedContent checked_{context_, packages_};  // with a key

  // Disk space (guarded by lock_ but for the settings).
  bool check_disk_space_ = true;
  uint64_t disk_space_reserve_ = 0;
  bool disk_full_ = false;
  DiskSpace disk_full_space_;

  // Repair (guarded by lock_).
  WorkerThread repair_thread_;
  RepairReport repair_;
};

}  // namespace FileSystem
