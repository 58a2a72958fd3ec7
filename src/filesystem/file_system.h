// The resource store's facade: builds its log manager, file link manager,
// package manager and update manager in this order, derives its state from
// the managers' stages, and answers every request for a resource by path.
#pragma once

#include <mutex>
#include <thread>

#include "base/log_manager.h"
#include "filesystem/file_link_manager.h"
#include "filesystem/file_system_interface.h"
#include "store/download_data_sink.h"
#include "store/package_manager.h"
#include "update/update_manager.h"

namespace FileSystem {

// Every operation offered to callers comes from a base interface, and the private helpers and
// manager pointers serve those overrides. The vtable slots follow the declaration order in
// IFileSystem, not the order here: Unused2 stands last in this class but keeps its slot right
// after IsFileUpToDateByPath.
class FileSystem : public IFileSystem, public IStageObserver, public IUpdateHost, public IDownloadDataSink {
 public:
  FileSystem();
  // Overrides the virtual destructor of a base, so deleting the store through an IFileSystem
  // pointer runs this one.
  ~FileSystem() override;

  // A false result makes CreateFileSystem return null instead of a store, so callers of that
  // function never receive a store whose Init failed.
  bool Init(const FileSystemInitParams* params);
  void Exit();

  // IStageObserver and IUpdateHost: a manager's stage changed.
  void OnStageChanged() override;
  // IUpdateHost
  uint64_t ResolveLink(uint64_t id) override;

  // The empty body holds the first slot of the interface; dropping it from IFileSystem would shift
  // GetFileId and every slot after it.
  void Unused0() override {}
  uint64_t GetFileId(const SharedString& path) override;
  bool NormalizeFilePath(SharedString* path) override;
  // source is a plain int carrying a ReadSource: 0 tries the package and then the loose file, 1
  // the reverse, and 4 accepts a loose file even when it is not current.
  IReadFile* OpenReadFile(const SharedString& path, int source, bool allow_remote, bool asynchronous) override;
  IWriteFile* OpenWriteFile(const SharedString& path, bool append) override;
  bool IsFileValid(const SharedString& path) override;
  bool IsFileUpToDate(const SharedString& path) override;
  bool AddFileToGroup(const SharedString& path, const SharedString& group_name) override;
  bool IsFileUpdateFailed(const SharedString& path) override;
  bool IsResourceGroup(const SharedString& path) override;
  bool IsResourceGroupReady(const SharedString& path) override;
  bool AddGroupToGroup(const SharedString& path, const SharedString& group_name) override;
  bool IsResourceGroupFailed(const SharedString& path) override;
  bool IsUpdateDone() override;
  bool RequestFullUpdate() override;
  bool HasUpdateFailures() override;
  uint32_t GetRemainingFileCount() override;
  float GetDownloadSpeed() override;
  bool GetFileDownloadState(const SharedString& path, ProgressRecord* out) override;
  bool GetFileDownloadStateById(const SharedString& path, ProgressRecord* out) override;
  bool GetDownloadStatistics(ProgressRecord* out) override;
  bool GetSelfUpdateState(ProgressRecord* out) override;
  bool GetTaskState(const SharedString& path, ProgressRecord* out) override;
  bool GetGroupStatistics(ProgressRecord* out) override;
  bool GetUpdateStatistics(ProgressRecord* out) override;
  bool GetFileState(const SharedString& path, ProgressRecord* out) override;
  bool GetFileStateById(const SharedString& path, ProgressRecord* out) override;
  bool GetTaskProgress(const SharedString& path, ProgressRecord* out) override;
  // Forwards to the first query, so both slots give the same answer and a change belongs in
  // GetSelfUpdateState alone.
  bool GetSelfUpdateStateAgain(ProgressRecord* out) override { return GetSelfUpdateState(out); }
  bool GetTotalTaskProgress(ProgressRecord* out) override;
  float GetVerifyProgress() override;
  float GetCheckOutProgress() override;
  float GetReservedStageProgress() override;
  bool ClearGroupFiles() override;
  bool ClearGroupFilesAgain() override { return ClearGroupFiles(); }
  bool ResetGroup(const SharedString& group_name) override;
  // The result is a FileSystemState, for example 7 for kStateReady.
  unsigned GetState() override;
  void SetIdleUpdate(bool enabled) override;
  bool GetIdleUpdate() override;
  bool IsIdleUpdateQueueEmpty() override;
  void ClearIdleUpdateTasks() override;
  bool AddIdleUpdateTask(const SharedString& path) override;
  bool GetFileVersions(const SharedString& path, uint16_t* packaged, uint16_t* wanted) override;
  bool GetFileVersionsById(const SharedString& path, uint16_t* packaged, uint16_t* wanted) override;
  bool ScrambleBuffer(const SharedString& path, void* buffer, uint32_t length) override;
  // Makes exactly one pass over the buffer through ScrambleBuffer, with the key taken from the
  // same path.
  bool ScrambleBufferAgain(const SharedString& path, void* buffer, uint32_t length) override {
    return ScrambleBuffer(path, buffer, length);
  }
  bool GetPackagedFileAttributeAndTime(const SharedString& path, uint32_t* attributes, uint64_t* file_time) override;
  bool CheckOutFile(const SharedString& path, const SharedString& destination) override;
  void FreeUpdateLists() override;
  // IFileSystem and IDownloadDataSink.
  void SetDownloadingFileData(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                              uint32_t range_start, uint32_t range_length, const void* data, uint32_t position,
                              uint32_t size) override;
  // Takes the same six leading values as SetDownloadingFileData (two id halves, two versions,
  // range start and length), which tie the end of a download to its data. One override serves both
  // base interfaces.
  void StopDownloadingFile(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                           uint32_t range_start, uint32_t range_length, int success) override;
  bool WritePackagedFile(const PackageEntry& record, const unsigned char* data) override;
  bool CheckPackagedFile(const SharedString& path) override;
  void ResetProgressCounter() override;
  void SetRecompressThreadCount(uint32_t count) override;
  uint32_t GetRecompressThreadCount() override;
  void Release() override;
  bool Reinit(const FileSystemInitParams* params) override;
  bool GetResourceVersion(uint32_t* version) override;
  void Unused1() override {}
  bool IsFileUpToDateByPath(const char* path) override;
  bool IsFileVerified(const SharedString& path) override;
  bool VerifiesDownloads() override;
  bool GetBusiestBaseUrl(std::string& url) override;
  bool CheckDiskSpace(const std::vector<SharedString>& paths, DiskSpace* out) override;
  bool IsDiskFull(DiskSpace* out) override;
  bool StartRepair() override;
  bool GetRepairReport(RepairReport* out) override;
  void SetGameRunning(bool running) override;
  void Unused2(void*) override {}

  // The pointer starts as null, so a caller that may come before the managers are built has to
  // test it.
  PackageManager* package_manager() { return package_manager_; }
  UpdateManager* update_manager() { return update_manager_; }

 private:
  bool Ready();
  // The file id of the path with its link resolved.
  uint64_t Resolve(const SharedString& path);
  bool IsIdUpToDate(uint64_t id);
  IReadFile* OpenLooseFile(const SharedString& path, bool asynchronous);
  bool LoadFileLinks();

  SharedString version_file_name_;
  SharedString idle_update_suffix_;
  IMemoryAllocator* allocator_ = nullptr;
  // Held by value, unlike the managers, so it still exists while the destructor's body runs and is
  // destroyed only afterwards.
  StoreContext context_;
  // The managers are raw pointers: destroying these members frees nothing, so teardown must be
  // explicit. Their declaration order is not the build order, in which the link manager comes
  // second.
  LogManager* log_manager_ = nullptr;
  PackageManager* package_manager_ = nullptr;
  UpdateManager* update_manager_ = nullptr;
  FileLinkManager* link_manager_ = nullptr;
  IExternFileHook* extern_file_hook_ = nullptr;
  IFileContentConverter* content_converter_ = nullptr;
  // A default-constructed id matches no running thread, so comparisons with a current thread fail
  // until one is stored.
  std::thread::id init_thread_;
  // Not recursive: code that holds it must not call anything that locks it again on the same
  // thread.
  std::mutex state_lock_;  // guards state_ and the stage flags below it
  // The initial 0 lies outside FileSystemState, whose values start at 1.
  unsigned state_ = 0;
  bool run_time_update_ = false;
  bool verify_stage_ = false;
  bool reserved_stage_ = false;
  bool check_out_stage_ = false;
};

}  // namespace FileSystem
