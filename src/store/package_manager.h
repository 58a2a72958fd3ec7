// The package manager: owns every package file of one store, keeps the
// registry that maps a file id to the entry currently holding the file,
// loads, verifies and checks out at start-up, opens packaged files, and
// stores delivered files in update packages, making new ones when the open
// ones are full.
//
// Its lock guards the stage, the stop flag, the progress values, the registry
// and the loose-file map, and is never held while a package is mapped, read
// or written.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/path_string.h"
#include "base/worker_thread.h"
#include "store/file_mapping.h"
#include "store/file_system_init.h"
#include "store/package_file.h"

namespace FileSystem {

// Told whenever the stage changes (the facade derives its state from it).
class IStageObserver {
 public:
  virtual void OnStageChanged() = 0;

 protected:
  ~IStageObserver() = default;
};

enum PackageStage : int {
  kStageConstructed = 0,
  kStageLoading = 1,
  kStageVerifying = 2,
  kStageReserved = 3,
  kStageCheckingOut = 4,
  kStageReady = 5,
};

struct RegistryEntry {
  PackageFile* package = nullptr;
  uint32_t slot = 0;
  PackageEntry entry;  // flags and compress type masked to their low 4 bits
};

// What the check of one stored file found.
enum class StoredCheck {
  kMissing,         // not registered (or not at stage 5)
  kGood,            // the stored bytes match their CRC-32 (and a loose file on disk its prefix)
  kDamaged,         // the stored bytes do not: the entry was dropped
  kLooseRewritten,  // the stored bytes hold, the file on disk did not and was written again
  kLooseFailed,     // ... and could not be written again
};

constexpr uint32_t kMinimumPackageSize = 0xA00000;
constexpr uint32_t kMaxUpdatePackages = 999;
constexpr uint32_t kNewPackageSpare = 0x8D00;  // an empty package plus 64 bytes
constexpr const char* kRemovedFilesDirectory = "removed_files";

class PackageManager final : public IPackageRegistry {
 public:
  PackageManager(const StoreContext& context, IStageObserver* owner);
  ~PackageManager();
  PackageManager(const PackageManager&) = delete;
  PackageManager& operator=(const PackageManager&) = delete;

  bool Init(const FileSystemInitParams& params);
  void Exit();

  bool LoadPackage(const SharedString& path);
  bool LoadUpdatePackages();
  // A new (or not yet loaded) update package with the first free number.
  PackageFile* CreateUpdatePackage(uint32_t minimum_size, bool* reset);

  IReadFile* OpenReadFile(uint64_t id, bool asynchronous);
  // 0 when the id is not registered or the manager is not ready.
  uint16_t GetVersion(uint64_t id);
  // The registered entry at stage 5; false otherwise.
  bool Lookup(uint64_t id, RegistryEntry* out);
  bool GetPackagedFileAttributeAndTime(uint64_t id, uint32_t* attributes, uint64_t* file_time);
  bool CheckOutPackagedFile(uint64_t id);
  // False when the entry's content does not hold and its package was condemned.
  bool CheckPackagedFile(uint64_t id);
  // Where a loose file is checked out (below the root); empty for a file
  // that is not a loose file of the store.
  std::string LooseFilePath(uint64_t id);
  // Writes a loose file out of the store again, over whatever lies at its
  // place (CheckOutPackagedFile keeps a file whose size and CRC-32 match).
  bool RewriteLooseFile(uint64_t id);
  // Clears the entry's slot (in a writable package) and forgets it, so that
  // the file counts as missing and is fetched again.
  void DropEntry(uint64_t id);
  // Checks the stored bytes of `id` against their CRC-32 and, for a loose
  // file, the file on disk against the size and CRC-32 its prefix records.
  // A damaged entry is dropped (never its whole package); a damaged loose
  // file whose stored bytes hold is written again. `checked` gets the bytes
  // read.
  StoredCheck CheckStoredFile(uint64_t id, uint64_t* checked);

  bool WriteRecord(const PackageEntry& record, const unsigned char* data);
  // Records that did not fit stay in `left`; true when none are left.
  bool WriteRecordList(std::vector<PendingRecord>* records, std::vector<PendingRecord>* left);

  // IPackageRegistry
  bool Register(PackageFile* package, uint32_t slot_offset, const PackageEntry& entry) override;
  uint16_t RegisteredVersion(uint64_t file_id) override;
  void Forget(uint64_t file_id) override;
  void ForgetPackage(PackageFile* package) override;
  bool ReplacePackage(PackageFile* package, const std::vector<SlotEntry>& entries) override;

  int stage();
  float verify_progress();
  float reserved_progress();
  float check_out_progress();
  size_t package_count();
  size_t registered_count();
  const SharedString& root() const { return root_; }
  // What storing `bytes` more takes of the disk: the unused room of the
  // writable update packages is filled first, then new packages, each made
  // at its whole size (the first of an empty store at the package size, the
  // others at the delta package size).
  uint64_t DiskBytesToStore(uint64_t bytes);

 private:
  static int LoaderStep(void* self);
  // The loader's work: indexes, verify, reserved, check-out, ready.
  void RunStages();
  void SetStage(int stage);
  bool StopRequested();
  bool OpenPackage(PackageFile* package, const SharedString& path, uint32_t size, bool writable);
  void AddPackage(PackageFile* package);
  std::vector<PackageFile*> WritablePackages();
  // The registered entry, once its package has been found current (reloaded
  // when another holder changed it); `ready_only` also wants stage 5.
  bool FindRegistered(uint64_t id, RegistryEntry* out, bool ready_only = false);
  // Under the lock: registers unless a newer version is there; `previous`
  // (when given) tells the entries the package had before a reload.
  void RegisterLocked(PackageFile* package, uint32_t slot_offset, const PackageEntry& entry,
                      const std::map<uint64_t, RegistryEntry>* previous);
  void ForgetPackageLocked(PackageFile* package, std::map<uint64_t, RegistryEntry>* forgotten);
  SharedString UpdatePackagePath(uint32_t number) const;
  bool IsPackageLoaded(const SharedString& path);
  PackageFile* CreateUpdatePackageWithRetry(uint32_t minimum_size, bool* reset);
  void LoadAllIndexes();
  void VerifyStage();
  void CheckOutStage();
  void RunPendingCheckOuts();
  // Deletes `path`, or moves it into removed_files when it cannot be deleted.
  bool MoveAside(const char* path);
  void EmptyRemovedFiles();
  void DiscardUpdatePackages();

  StoreContext context_;
  IStageObserver* owner_;
  std::vector<PackageFile*> packages_;               // load order; guarded by packages_lock_
  std::map<uint64_t, PackageFile*> packages_by_id_;  // guarded by packages_lock_
  FileMappingSystem builtin_mapping_;
  IFileMappingSystem* mapping_system_ = nullptr;
  IFileContentConverter* converter_ = nullptr;
  IUpdateListener* listener_ = nullptr;
  std::map<uint64_t, RegistryEntry> registry_;
  std::set<const PackageFile*> registered_from_;  // packages that may have entries in registry_
  std::map<uint64_t, uint32_t> loose_files_;      // id -> stored size
  std::vector<uint64_t> pending_check_outs_;
  SharedString root_;
  SharedString base_name_;
  SharedString extension_;
  uint32_t max_package_size_ = 0x6400000;
  uint32_t max_delta_package_size_ = kMinimumPackageSize;
  WorkerThread loader_;
  std::mutex lock_;           // guards registry_, loose_files_, pending_check_outs_, the stage and progress
  std::mutex packages_lock_;  // guards packages_ and packages_by_id_
  float verify_progress_ = 0.0f;
  float reserved_progress_ = 0.0f;
  float check_out_progress_ = 0.0f;
  int stage_ = kStageConstructed;
  bool writable_ = false;
  bool verify_stage_ = false;
  bool reserved_stage_ = false;
  bool check_out_stage_ = false;
  bool stop_ = false;
  bool bulk_loading_ = false;
};

// Creates every directory along `path` (up to its last separator); with
// `whole`, the full path too. Failures are ignored.
void CreateDirectoriesAlong(const char* path, bool whole = false);

}  // namespace FileSystem
