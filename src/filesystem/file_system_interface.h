// IFileSystem: the one way into the resource store. Its operations keep a
// fixed order (callers and the update engine rely on the slots), so this is an
// abstract class whose virtual functions follow that order; the unused slots
// stay as operations that do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/shared_string.h"
#include "store/file_interfaces.h"
#include "store/file_system_init.h"
#include "store/package_format.h"
#include "update/update_progress.h"

namespace FileSystem {

enum FileSystemState : unsigned {
  kStateLoading = 1,
  kStateVerifying = 2,
  kStateReserved = 3,
  kStateCheckingOut = 4,
  kStateUpdatePreparing = 5,
  kStateUpdateVersionFile = 6,
  kStateReady = 7,
  kStateFailed = 8,
};

// Where OpenReadFile looks for a file; the numbers are part of the interface.
enum ReadSource : int {
  kReadPackageThenLoose = 0,
  kReadLooseThenPackage = 1,
  kReadPackageOnly = 2,
  kReadLooseOnly = 3,
  kReadLooseAnyState = 4,  // the loose file even when it is not current
};

class IFileSystem {
 public:
  virtual void Unused0() = 0;
  virtual uint64_t GetFileId(const SharedString& path) = 0;
  virtual bool NormalizeFilePath(SharedString* path) = 0;
  // `source` is a ReadSource.
  virtual IReadFile* OpenReadFile(const SharedString& path, int source, bool allow_remote, bool asynchronous) = 0;
  virtual IWriteFile* OpenWriteFile(const SharedString& path, bool append) = 0;
  virtual bool IsFileValid(const SharedString& path) = 0;
  virtual bool IsFileUpToDate(const SharedString& path) = 0;
  virtual bool AddFileToGroup(const SharedString& path, const SharedString& group_name) = 0;
  virtual bool IsFileUpdateFailed(const SharedString& path) = 0;
  virtual bool IsResourceGroup(const SharedString& path) = 0;
  virtual bool IsResourceGroupReady(const SharedString& path) = 0;
  virtual bool AddGroupToGroup(const SharedString& path, const SharedString& group_name) = 0;
  virtual bool IsResourceGroupFailed(const SharedString& path) = 0;
  virtual bool IsUpdateDone() = 0;
  virtual bool RequestFullUpdate() = 0;
  virtual bool HasUpdateFailures() = 0;
  virtual uint32_t GetRemainingFileCount() = 0;
  // KiB per second, smoothed.
  virtual float GetDownloadSpeed() = 0;
  virtual bool GetFileDownloadState(const SharedString& path, ProgressRecord* out) = 0;
  virtual bool GetFileDownloadStateById(const SharedString& path, ProgressRecord* out) = 0;
  virtual bool GetDownloadStatistics(ProgressRecord* out) = 0;
  virtual bool GetSelfUpdateState(ProgressRecord* out) = 0;
  virtual bool GetTaskState(const SharedString& path, ProgressRecord* out) = 0;
  virtual bool GetGroupStatistics(ProgressRecord* out) = 0;
  virtual bool GetUpdateStatistics(ProgressRecord* out) = 0;
  virtual bool GetFileState(const SharedString& path, ProgressRecord* out) = 0;
  virtual bool GetFileStateById(const SharedString& path, ProgressRecord* out) = 0;
  virtual bool GetTaskProgress(const SharedString& path, ProgressRecord* out) = 0;
  // The same query in a second slot.
  virtual bool GetSelfUpdateStateAgain(ProgressRecord* out) = 0;
  virtual bool GetTotalTaskProgress(ProgressRecord* out) = 0;
  virtual float GetVerifyProgress() = 0;
  virtual float GetCheckOutProgress() = 0;
  virtual float GetReservedStageProgress() = 0;
  virtual bool ClearGroupFiles() = 0;
  virtual bool ClearGroupFilesAgain() = 0;
  virtual bool ResetGroup(const SharedString& group_name) = 0;
  virtual unsigned GetState() = 0;
  virtual void SetIdleUpdate(bool enabled) = 0;
  virtual bool GetIdleUpdate() = 0;
  virtual bool IsIdleUpdateQueueEmpty() = 0;
  virtual void ClearIdleUpdateTasks() = 0;
  virtual bool AddIdleUpdateTask(const SharedString& path) = 0;
  virtual bool GetFileVersions(const SharedString& path, uint16_t* packaged, uint16_t* wanted) = 0;
  virtual bool GetFileVersionsById(const SharedString& path, uint16_t* packaged, uint16_t* wanted) = 0;
  // Scrambles or unscrambles with the key of the path's file id.
  virtual bool ScrambleBuffer(const SharedString& path, void* buffer, uint32_t length) = 0;
  virtual bool ScrambleBufferAgain(const SharedString& path, void* buffer, uint32_t length) = 0;
  virtual bool GetPackagedFileAttributeAndTime(const SharedString& path, uint32_t* attributes, uint64_t* file_time) = 0;
  virtual bool CheckOutFile(const SharedString& path, const SharedString& destination) = 0;
  virtual void FreeUpdateLists() = 0;
  // What a downloader fetched (the download-data sink of the downloaders),
  // queued for the update engine without a state check.
  virtual void SetDownloadingFileData(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                      uint32_t range_start, uint32_t range_length, const void* data, uint32_t position,
                                      uint32_t size) = 0;
  virtual void StopDownloadingFile(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                   uint32_t range_start, uint32_t range_length, int success) = 0;
  virtual bool WritePackagedFile(const PackageEntry& record, const unsigned char* data) = 0;
  virtual bool CheckPackagedFile(const SharedString& path) = 0;
  virtual void ResetProgressCounter() = 0;
  virtual void SetRecompressThreadCount(uint32_t count) = 0;
  virtual uint32_t GetRecompressThreadCount() = 0;
  virtual void Release() = 0;
  virtual bool Reinit(const FileSystemInitParams* params) = 0;
  virtual bool GetResourceVersion(uint32_t* version) = 0;
  virtual void Unused1() = 0;
  virtual bool IsFileUpToDateByPath(const char* path) = 0;
  virtual void Unused2(void* argument) = 0;
  virtual ~IFileSystem() = default;
  // Behind the fixed slots. With the publisher's key configured: whether
  // what the store holds of the file came through packages that matched this
  // run's signed manifest (false until the version file is loaded, and for
  // a file not current). Without a key always false: callers that start or
  // load code ask VerifiesDownloads first.
  virtual bool IsFileVerified(const SharedString& path) = 0;
  virtual bool VerifiesDownloads() = 0;
  // The base URL that served the most bytes of this run's finished
  // downloads; false before any finished.
  virtual bool GetBusiestBaseUrl(std::string& url) = 0;
  // Whether fetching what `paths` (files and resource groups; none: the
  // full update) still lack fits on the store's volume, with both figures.
  // True when it fits, the check is off, or the system cannot tell.
  virtual bool CheckDiskSpace(const std::vector<SharedString>& paths, DiskSpace* out) = 0;
  // A write failed for want of space during the update (no download starts).
  virtual bool IsDiskFull(DiskSpace* out) = 0;
  // Checks every stored file of the release and fetches what is missing or
  // damaged; false when the store is not ready or a check already runs.
  virtual bool StartRepair() = 0;
  // False while no update engine runs.
  virtual bool GetRepairReport(RepairReport* out) = 0;
  // The game runs (or no longer does): the update engine's background work
  // keeps to one connection and the playing rate meanwhile.
  virtual void SetGameRunning(bool running) = 0;
};

// Makes a store and runs its Init; null without a record or allocator, or when
// Init fails.
IFileSystem* CreateFileSystem(const FileSystemInitParams* params);

}  // namespace FileSystem
