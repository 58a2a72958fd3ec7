/*
 * Keeps a list of open package files and a registry that maps a file id to the newest entry
 * registered for it, and serves reads, writes and loose-file check-outs from them. Init opens the
 * packages, then the index load and the optional stages run inside the call or on the loader
 * thread; lookups for readers succeed only once the stage is ready. A lookup reloads a package
 * that has changed before it hands out an entry. lock_ guards registry, stage and progress,
 * packages_lock_ the package list, and the code here never holds one while taking the other.
 */
#include "store/package_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "os/directory.h"
#include "os/file_map.h"
#include "store/compresser.h"
#include "store/entry_reader.h"
#include "store/file_id.h"
#include "store/scrambler.h"

namespace FileSystem {

namespace {

constexpr uint32_t kCheckOutPiece = 4096;

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Deletes a file, clearing a read-only attribute that would keep Windows
// from deleting it.
bool DeleteFileForcefully(const char* path) {
  if (os::RemoveFile(path)) return true;
  uint32_t attributes = 0;
  uint64_t time = 0;
  if (os::GetFileAttributesAndWriteTime(path, &attributes, &time) && (attributes & os::kFileAttributeReadOnly) != 0) {
    os::SetFileAttributesAndTime(path, os::kFileAttributeNormal, time);
    return os::RemoveFile(path);
  }
  return false;
}

// CRC-32 and length of a file on disk match the expected ones.
bool FileOnDiskMatches(const char* path, uint32_t length, uint32_t check) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  unsigned char piece[kCheckOutPiece];
  uint64_t total = 0;
  uint32_t crc = 0;
  size_t n;
  while ((n = std::fread(piece, 1, sizeof(piece), file)) > 0) {
    total += n;
    // Stops at the first piece beyond the expected length, so a far larger file is not read whole;
    // total then differs from length and the result is false.
    if (total > length) break;
    crc = Crc32Update(crc, piece, n);
  }
  std::fclose(file);
  return total == length && crc == check;
}

}  // namespace

// Creates the directories a path passes through, outermost first: "a/b/c.txt" makes "a" and "a/b",
// and with `whole` set the last component too. Results are not looked at, because a directory that
// already exists is the usual case; a real failure shows when a file is opened there.
void CreateDirectoriesAlong(const char* path, bool whole) {
  std::string text(path);
  // Starting at 1 skips a leading separator, in front of which there is no name to create.
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '/' || text[i] == '\\') {
      if (text[i - 1] == ':') continue;  // a drive, not a directory
      os::CreateDirectoryAt(text.substr(0, i).c_str());
    }
  }
  if (whole && !text.empty()) os::CreateDirectoryAt(text.c_str());
}

PackageManager::PackageManager(const StoreContext& context, IStageObserver* owner)
    : context_(context), owner_(owner), builtin_mapping_(context) {}

PackageManager::~PackageManager() { Exit(); }

// ---- start and stop ----

bool PackageManager::Init(const FileSystemInitParams& params) {
  // Init may follow an earlier Init, so the old loader and packages go before the settings below
  // change.
  Exit();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
    verify_progress_ = reserved_progress_ = check_out_progress_ = 0.0f;
    verify_stage_ = params.verify_stage != 0;
    reserved_stage_ = params.reserved_stage != 0;
    check_out_stage_ = params.check_out_stage != 0;
    writable_ = params.run_time_update != 0;
  }
  // These members are read without lock_ later on, so they have to be in place before the loader
  // starts. Sizes below kMinimumPackageSize are raised to it.
  max_package_size_ = params.max_package_size < kMinimumPackageSize ? kMinimumPackageSize : params.max_package_size;
  max_delta_package_size_ =
      params.max_delta_package_size < kMinimumPackageSize ? kMinimumPackageSize : params.max_delta_package_size;
  // An empty root means the current directory; it never becomes "/".
  root_ = params.root_directory;
  if (!root_.empty() && !EndsWith(root_.view(), "/") && !EndsWith(root_.view(), "\\")) root_ = root_.Concat("/");
  base_name_ = params.update_package_base_name;
  extension_ = params.update_package_extension;
  mapping_system_ = params.file_mapping_system;
  converter_ = params.content_converter;
  listener_ = params.update_listener;

  // A base package "data.pak" brings in "data1.pak", "data2.pak" and so on, up to the first that
  // cannot be loaded, so a gap in the numbers ends the series. A name without a dot has no such
  // companions.
  for (const SharedString& base : params.base_packages) {
    if (!LoadPackage(base)) continue;
    size_t dot = base.view().rfind('.');
    if (dot == std::string_view::npos) continue;
    for (int n = 1;; ++n) {
      char number[16];
      std::snprintf(number, sizeof(number), "%d", n);
      if (!LoadPackage(base.Insert(dot, number))) break;
    }
  }
  // The root's own housekeeping; a store without a root has none.
  if (!root_.empty()) {
    // The order matters: discarding moves old update packages into the removed-files directory,
    // emptying that directory deletes what is left there, and only then does LoadUpdatePackages
    // look for packages to open.
    if (params.discard_stage != 0) DiscardUpdatePackages();
    EmptyRemovedFiles();
  }
  LoadUpdatePackages();

  // In this mode the owner hears of kStageReady only; the stages in between run without being
  // announced.
  if (params.synchronous != 0) {
    LoadAllIndexes();
    if (verify_stage_) VerifyStage();
    if (check_out_stage_) CheckOutStage();
    SetStage(kStageReady);
    return true;
  }
  // Set before the loader starts, so that the loader's own stage changes cannot be overwritten
  // from here.
  SetStage(kStageLoading);
  // A second loader would work on the same registry and packages as one still running, so Init
  // fails instead.
  if (loader_.running() || !loader_.Start(&PackageManager::LoaderStep, this)) {
    STORE_LOG(context_, kLogError, "Create thread of package manager failed.");
    return false;
  }
  return true;
}

// Shuts down in an order that keeps the loader away from released packages: the stop flag first,
// which the verify and check-out stages test before each entry, then the loader, the registry and
// the packages. A second call finds the containers empty.
void PackageManager::Exit() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  loader_.Stop();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Registry entries hold bare package pointers, so they have to go before the packages are
    // released below.
    loose_files_.clear();
    registry_.clear();
    registered_from_.clear();
    pending_check_outs_.clear();
    // Set directly rather than through SetStage, so the owner is not notified of this change.
    stage_ = kStageConstructed;
  }
  std::vector<PackageFile*> packages;
  {
    std::lock_guard<std::mutex> guard(packages_lock_);
    // The list is emptied under the lock but released outside it: packages hold a pointer to this
    // manager, and a call back into it could need the same lock.
    packages.swap(packages_);
    packages_by_id_.clear();
  }
  for (PackageFile* package : packages) package->Release();
  mapping_system_ = nullptr;
}

// Entry point of the loader thread; `self` is the manager that Init passed to Start, and one call
// runs through all the stages.
int PackageManager::LoaderStep(void* self) {
  static_cast<PackageManager*>(self)->RunStages();
  return -1;
}

// Goes through the stages in order, leaving out those Init was not asked for. The stop flag is
// tested between them, and a stop noticed there ends the run without reaching kStageReady, so
// readers still get nothing.
void PackageManager::RunStages() {
  if (StopRequested()) return;
  SetStage(kStageLoading);
  LoadAllIndexes();
  if (StopRequested()) return;
  if (verify_stage_) {
    SetStage(kStageVerifying);
    VerifyStage();
  }
  if (StopRequested()) return;
  // No work is done here for this stage; it is only announced to the owner.
  if (reserved_stage_) SetStage(kStageReserved);
  if (StopRequested()) return;
  if (check_out_stage_) {
    SetStage(kStageCheckingOut);
    CheckOutStage();
  }
  if (StopRequested()) return;
  SetStage(kStageReady);
}

void PackageManager::SetStage(int stage) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stage_ = stage;
  }
  // Called after lock_ is released, so that the observer can ask stage() or the progress getters,
  // which take the same lock.
  if (owner_ != nullptr) owner_->OnStageChanged();
}

bool PackageManager::StopRequested() {
  std::lock_guard<std::mutex> guard(lock_);
  return stop_;
}

// The getters from here on lock because the loader thread changes these values while other threads
// ask for them.
int PackageManager::stage() {
  std::lock_guard<std::mutex> guard(lock_);
  return stage_;
}
float PackageManager::verify_progress() {
  std::lock_guard<std::mutex> guard(lock_);
  return verify_progress_;
}
float PackageManager::reserved_progress() {
  std::lock_guard<std::mutex> guard(lock_);
  return reserved_progress_;
}
float PackageManager::check_out_progress() {
  std::lock_guard<std::mutex> guard(lock_);
  return check_out_progress_;
}
size_t PackageManager::package_count() {
  std::lock_guard<std::mutex> guard(packages_lock_);
  return packages_.size();
}
size_t PackageManager::registered_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return registry_.size();
}

// ---- opening packages ----

bool PackageManager::OpenPackage(PackageFile* package, const SharedString& path, uint32_t size, bool writable) {
  IFileMapping* mapping = nullptr;
  // The mapping system given to Init gets the first try; the built-in mapping takes over when
  // there is none or it returns null. Callers that open an existing package pass a size of 0.
  if (mapping_system_ != nullptr) mapping = mapping_system_->CreateFileMapping(path, max_package_size_, writable);
  if (mapping == nullptr) mapping = builtin_mapping_.CreateFileMapping(path, size, writable);
  if (mapping == nullptr) {
    STORE_LOG(context_, kLogInfo, "Create file mapping failed when open package file \"%s\", write is %s.",
              path.c_str(), writable ? "enabled" : "not enabled");
    return false;
  }
  package->Attach(mapping, path, writable);
  STORE_LOG(context_, kLogInfo, "Open package file \"%s\" success, write is %s.", path.c_str(),
            package->writable() ? "enabled" : "not enabled");
  return true;
}

void PackageManager::AddPackage(PackageFile* package) {
  std::lock_guard<std::mutex> guard(packages_lock_);
  packages_.push_back(package);
  packages_by_id_[ComputeFileId(package->path().view())] = package;
}

// Packages are known by the id computed from their path, so two paths that give the same id count
// as one package. That is the second case the callers' log message allows for.
bool PackageManager::IsPackageLoaded(const SharedString& path) {
  std::lock_guard<std::mutex> guard(packages_lock_);
  return packages_by_id_.count(ComputeFileId(path.view())) != 0;
}

// Returns a copy, so that callers can append and rewrite without holding packages_lock_. The
// pointers stay good until Exit releases the packages.
std::vector<PackageFile*> PackageManager::WritablePackages() {
  std::lock_guard<std::mutex> guard(packages_lock_);
  std::vector<PackageFile*> writable;
  for (PackageFile* package : packages_)
    if (package->writable()) writable.push_back(package);
  return writable;
}

// Tells how much disk new packages would take to hold `bytes` more: 0 while the free room of the
// writable packages is enough, otherwise the size of whole packages, chosen by the same rule as in
// CreateUpdatePackage.
uint64_t PackageManager::DiskBytesToStore(uint64_t bytes) {
  if (bytes == 0) return 0;
  uint64_t room = 0;
  for (PackageFile* package : WritablePackages()) room += package->FreeRoom();
  if (bytes <= room) return 0;
  uint64_t left = bytes - room;
  uint64_t disk = 0;
  if (package_count() == 0) {
    disk = max_package_size_;
    // The minimum keeps `left` from wrapping below zero when the first package has room to spare.
    left -= std::min<uint64_t>(left, max_package_size_);
  }
  const uint64_t each = max_delta_package_size_;
  // Rounds up to whole delta packages: with each = 100 and left = 250, (250 + 99) / 100 * 100
  // gives 300.
  return disk + (left + each - 1) / each * each;
}

// Opens a package read-only and adds it to the list; its index is not read before LoadAllIndexes.
// False for a package already loaded also ends the numbered series in Init.
bool PackageManager::LoadPackage(const SharedString& path) {
  if (IsPackageLoaded(path)) {
    STORE_LOG(context_, kLogWarning, "Package file \"%s\" is already loaded or file hash corrupt.", path.c_str());
    return false;
  }
  auto* package =
      NewObject<PackageFile>(context_.allocator, "FileSystem::PackageManager::LoadPackage", __LINE__, context_, this);
  if (package == nullptr) return false;
  if (!OpenPackage(package, path, 0, false)) {
    package->Release();
    return false;
  }
  AddPackage(package);
  return true;
}

// With root "game/", base name "update" and extension "pak", number 3 gives "game/update_3.pak".
SharedString PackageManager::UpdatePackagePath(uint32_t number) const {
  char middle[24];
  std::snprintf(middle, sizeof(middle), "_%u.", number);
  String<260> path(root_.view());
  path.Append(base_name_.view()).Append(middle).Append(extension_.view());
  return SharedString(path.view());
}

bool PackageManager::LoadUpdatePackages() {
  if (base_name_.empty() || extension_.empty()) return false;
  for (uint32_t n = 1; n <= kMaxUpdatePackages; ++n) {
    SharedString path = UpdatePackagePath(n);
    // Numbers are expected without gaps: when package 4 is missing, package 5 is not looked for.
    if (!os::FileExists(path.c_str())) break;
    if (IsPackageLoaded(path)) {
      STORE_LOG(context_, kLogWarning, "Package file \"%s\" is already loaded or file hash corrupt.", path.c_str());
      continue;
    }
    auto* package = NewObject<PackageFile>(context_.allocator, "FileSystem::PackageManager::LoadUpdatePackages",
                                           __LINE__, context_, this);
    if (package == nullptr) return false;
    // With updates enabled a writable open is tried first; when that fails the same object is
    // opened read-only, so its entries can still be read.
    if (!(writable_ && OpenPackage(package, path, 0, true)) && !OpenPackage(package, path, 0, false)) {
      STORE_LOG(context_, kLogError, "Open package file \"%s\" failed.", path.c_str());
      package->Release();
      return false;
    }
    AddPackage(package);
  }
  return true;
}

// Opens a package under the first number not yet loaded, adds it to the list and loads its index.
// *reset is true when the package was reset to empty; false can also mean that nothing was opened,
// so callers look at the returned pointer first.
PackageFile* PackageManager::CreateUpdatePackage(uint32_t minimum_size, bool* reset) {
  if (reset != nullptr) *reset = false;
  if (!writable_ || base_name_.empty() || extension_.empty()) return nullptr;
  if (!root_.empty()) CreateDirectoriesAlong(root_.c_str(), true);
  SharedString path;
  uint32_t n = 1;
  for (; n <= kMaxUpdatePackages; ++n) {
    path = UpdatePackagePath(n);
    if (!IsPackageLoaded(path)) break;
  }
  if (n > kMaxUpdatePackages) return nullptr;
  // The first package of a store gets the full size and later ones the delta size; either is
  // raised to minimum_size so that the record which needs the package can fit.
  uint32_t size = package_count() > 0 ? max_delta_package_size_ : max_package_size_;
  if (minimum_size > size) size = minimum_size;
  auto* package = NewObject<PackageFile>(context_.allocator, "FileSystem::PackageManager::CreateUpdatePackage",
                                         __LINE__, context_, this);
  if (package == nullptr) return nullptr;
  // An open can succeed and still leave the package unable to take writes, which would make it
  // useless here.
  if (!OpenPackage(package, path, size, true) || !package->writable()) {
    STORE_LOG(context_, kLogError, "Open package file \"%s\" failed.", path.c_str());
    package->Release();
    return nullptr;
  }
  AddPackage(package);
  // A new file reads as dirty and is reset to an empty package.
  bool was_reset = package->LoadFileList() == PackageLoad::kReset;
  if (reset != nullptr) *reset = was_reset;
  return package;
}

PackageFile* PackageManager::CreateUpdatePackageWithRetry(uint32_t minimum_size, bool* reset) {
  PackageFile* package = CreateUpdatePackage(minimum_size, reset);
  if (package == nullptr && listener_ != nullptr) {
    // The listener gets one chance to make room, and the result of the second attempt stands.
    // Without a listener the first failure is final.
    listener_->FreeDiskSpace();
    package = CreateUpdatePackage(minimum_size, reset);
  }
  return package;
}

void PackageManager::LoadAllIndexes() {
  std::vector<PackageFile*> packages;
  {
    std::lock_guard<std::mutex> guard(packages_lock_);
    // Works on a copy, so packages_lock_ is not held during the loads, which read from disk.
    packages = packages_;
  }
  for (PackageFile* package : packages) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // While this flag is up, RegisterLocked queues no loose files, because CheckOutStage takes
      // them from loose_files_ instead. lock_ is let go before the load, since registering entries
      // takes it.
      bulk_loading_ = true;
    }
    bool loaded = Usable(package->LoadFileList());
    {
      std::lock_guard<std::mutex> guard(lock_);
      bulk_loading_ = false;
    }
    // A failure is only logged, so one bad package does not keep the others from loading.
    if (!loaded) STORE_LOG(context_, kLogWarning, "Load file list of \"%s\" failed", package->path().c_str());
  }
}

// ---- the registry ----

bool PackageManager::Register(PackageFile* package, uint32_t slot_offset, const PackageEntry& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  // The result is true even when the entry was passed over for a version already registered.
  RegisterLocked(package, slot_offset, entry, nullptr);
  return true;
}

// The caller holds lock_. `previous` is what the same package had registered before a reload, or
// null outside one; it serves to recognise loose files that have not changed.
void PackageManager::RegisterLocked(PackageFile* package, uint32_t slot_offset, const PackageEntry& entry,
                                    const std::map<uint64_t, RegistryEntry>* previous) {
  auto it = registry_.find(entry.file_id);
  // The higher version wins and a tie keeps what came first: 7 replaces 6, but a second 7 is
  // turned away. Between equal versions the order of registration decides.
  if (it != registry_.end() && entry.version <= it->second.entry.version) return;
  RegistryEntry registered;
  registered.package = package;
  registered.slot = slot_offset;
  registered.entry = entry;
  // The high four bits are cleared in the registered copy: in flags they belong to delivered
  // records only, in compress_type they name a target codec, and neither describes the stored
  // bytes. entry_check is not recomputed, so it may no longer match this copy.
  registered.entry.flags = entry.flags & 0x0F;
  registered.entry.compress_type = entry.compress_type & 0x0F;
  registry_[entry.file_id] = registered;
  // Records that the package has had entries here, which lets ForgetPackageLocked skip its walk
  // for others. It stays set when newer entries elsewhere replace them all.
  registered_from_.insert(package);
  if ((registered.entry.flags & kEntryLooseFile) != 0) {
    loose_files_[entry.file_id] = entry.stored_size;
    // Writers register while they hold the package; the file is written out
    // once they let go of it. A reload that finds the entry where it was has
    // nothing new to write out.
    bool known = false;
    if (previous != nullptr) {
      auto old = previous->find(entry.file_id);
      known = old != previous->end() && old->second.slot == slot_offset && old->second.entry.offset == entry.offset &&
              old->second.entry.version == entry.version;
    }
    // Only queued, because CheckOutPackagedFile takes lock_, which is held here;
    // RunPendingCheckOuts does the writing.
    if (!bulk_loading_ && !known) pending_check_outs_.push_back(entry.file_id);
  } else {
    // The newest entry is no longer a loose file, so CheckOutStage must not find the id in this
    // list.
    loose_files_.erase(entry.file_id);
  }
}

// Gives 0 for an unknown id. Unlike GetVersion it neither requires the ready stage nor refreshes a
// package, so it also answers while indexes are loading.
uint16_t PackageManager::RegisteredVersion(uint64_t file_id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registry_.find(file_id);
  return it == registry_.end() ? 0 : it->second.entry.version;
}

// Changes memory only; the slot in the package stays as it is. An older version in another package
// does not step in until that package registers it again.
void PackageManager::Forget(uint64_t file_id) {
  std::lock_guard<std::mutex> guard(lock_);
  registry_.erase(file_id);
  loose_files_.erase(file_id);
}

// The caller holds lock_. Takes out what is registered from one package and, if `forgotten` is
// given, hands those entries back for comparison during a reload.
void PackageManager::ForgetPackageLocked(PackageFile* package, std::map<uint64_t, RegistryEntry>* forgotten) {
  if (registered_from_.erase(package) == 0) return;  // nothing of it was ever registered
  for (auto it = registry_.begin(); it != registry_.end();) {
    if (it->second.package == package) {
      loose_files_.erase(it->first);
      // Copied before the erase below, which makes the iterator unusable.
      if (forgotten != nullptr) forgotten->insert(*it);
      it = registry_.erase(it);
    } else {
      ++it;
    }
  }
}

void PackageManager::ForgetPackage(PackageFile* package) {
  std::lock_guard<std::mutex> guard(lock_);
  ForgetPackageLocked(package, nullptr);
}

// Forgetting and registering happen under one hold of lock_, so no lookup sees the package half
// replaced.
bool PackageManager::ReplacePackage(PackageFile* package, const std::vector<SlotEntry>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<uint64_t, RegistryEntry> previous;
  ForgetPackageLocked(package, &previous);
  for (const SlotEntry& e : entries) RegisterLocked(package, e.slot, e.entry, &previous);
  return true;
}

bool PackageManager::FindRegistered(uint64_t id, RegistryEntry* out, bool ready_only) {
  // A package another holder changed is loaded again before its entries are
  // trusted; the reload may move the id to another package, so look again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Readers come through Lookup and get nothing before start-up has ended. Check-outs leave
      // this argument out, because they also run during start-up.
      if (ready_only && stage_ != kStageReady) return false;
      auto it = registry_.find(id);
      if (it == registry_.end()) return false;
      *out = it->second;
    }
    // Asked after lock_ is released, because a reload registers entries again and that takes the
    // lock.
    if (out->package->IsCurrent()) return true;
    out->package->Refresh();
  }
  // After three reloads without a current entry the id counts as not found. *out may have been
  // filled by then and must not be used.
  return false;
}

bool PackageManager::Lookup(uint64_t id, RegistryEntry* out) { return FindRegistered(id, out, true); }

uint16_t PackageManager::GetVersion(uint64_t id) {
  RegistryEntry entry;
  // 0 stands both for an unknown id and for a store that is not ready yet.
  return Lookup(id, &entry) ? entry.entry.version : 0;
}

// ---- reading ----

IReadFile* PackageManager::OpenReadFile(uint64_t id, bool asynchronous) {
  RegistryEntry registered;
  if (!Lookup(id, &registered)) return nullptr;
  // A deleted entry stays registered with its version, which keeps older versions from being
  // registered again, but it opens like a missing file.
  if ((registered.entry.flags & kEntryDeleted) != 0) return nullptr;
  OpenedEntry opened = OpenPackagedEntry(context_, registered.package->mapping(), registered.entry, asynchronous);
  // Damage the content check confirms condemns the package.
  if (opened.status == EntryOpen::kDamaged) registered.package->Condemn(registered.slot, id);
  return opened.file;
}

// Attributes and time stand in the prefix of the stored bytes, not in the entry, so the record has
// to be mapped to answer. Either output pointer may be null.
bool PackageManager::GetPackagedFileAttributeAndTime(uint64_t id, uint32_t* attributes, uint64_t* file_time) {
  RegistryEntry registered;
  if (!Lookup(id, &registered) || !registered.entry.IsLooseFile()) return false;
  StoredEntryBytes stored(context_, "FileSystem::PackageManager::GetPackagedFileAttributeAndTime");
  if (!stored.Map(registered.package->mapping(), registered.entry)) return false;
  LooseFilePrefix prefix;
  if (!LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix)) return false;
  if (attributes != nullptr) *attributes = prefix.attributes;
  if (file_time != nullptr) *file_time = prefix.file_time;
  return true;
}

bool PackageManager::CheckPackagedFile(uint64_t id) {
  RegistryEntry registered;
  if (!FindRegistered(id, &registered)) return true;
  // A true result from Condemn means the damage was confirmed, so it is turned round here. An
  // unknown id counts as right above, as there is nothing to check.
  return !registered.package->Condemn(registered.slot, id);
}

// ---- loose files ----

std::string PackageManager::LooseFilePath(uint64_t id) {
  // An empty string stands for each case without a usable path: unknown id, deleted or ordinary
  // entry, bytes that cannot be mapped or parsed, or a path that leaves the root.
  RegistryEntry registered;
  if (!FindRegistered(id, &registered)) return std::string();
  const PackageEntry& entry = registered.entry;
  if ((entry.flags & kEntryDeleted) != 0 || !entry.IsLooseFile()) return std::string();
  StoredEntryBytes stored(context_, "FileSystem::PackageManager::LooseFilePath");
  LooseFilePrefix prefix;
  if (!stored.Map(registered.package->mapping(), entry) ||
      !LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix) || !IsContainedRelativePath(prefix.path)) {
    return std::string();
  }
  String<260> target(root_.view());
  // Appended without a separator, because Init leaves root_ either empty or ending in one.
  target.Append(prefix.path);
  return target.c_str();
}

bool PackageManager::RewriteLooseFile(uint64_t id) {
  const std::string path = LooseFilePath(id);
  // With the old file out of the way, CheckOutPackagedFile finds nothing at the path to compare
  // and writes the file anew.
  if (path.empty() || !MoveAside(path.c_str())) return false;
  return CheckOutPackagedFile(id);
}

// The slot is cleared only in a writable package, but the id is forgotten in either case. A
// read-only package therefore still holds the entry on disk.
void PackageManager::DropEntry(uint64_t id) {
  RegistryEntry registered;
  if (FindRegistered(id, &registered) && registered.package->writable())
    registered.package->ClearEntry(registered.slot, id);
  Forget(id);
}

StoredCheck PackageManager::CheckStoredFile(uint64_t id, uint64_t* checked) {
  // Views of at most this much at a time: the 32-bit build's address space
  // holds no large entry whole next to the game.
  constexpr uint32_t kPiece = 8u << 20;
  // Checks the stored bytes first and then, for a loose file, its copy on disk. `checked` grows
  // along the way by the stored size and, for a loose file with a usable prefix, by the
  // uncompressed size, so a caller can show progress.
  RegistryEntry registered;
  if (!Lookup(id, &registered)) return StoredCheck::kMissing;
  const PackageEntry& entry = registered.entry;
  IFileMapping* mapping = registered.package->mapping();
  // Added in 64 bits so that the sum cannot wrap. An entry that reaches past the end of its
  // package counts as damaged without being read.
  bool right = uint64_t(entry.offset) + entry.stored_size <= mapping->GetSize();
  uint32_t crc = 0;
  // Read like any file where the package is one on disk: through views
  // every page costs a fault of its own, which made the check half as fast
  // as reading the same bytes.
  uint32_t done = 0;
  // fseek takes a long, which has 32 bits on Windows, so larger offsets go through the views
  // below, as does a package that cannot be opened by its path.
  FILE* file = right && entry.stored_size != 0 && entry.offset <= 0x7FFFFFFFu
                   ? std::fopen(registered.package->path().c_str(), "rb")
                   : nullptr;
  if (file != nullptr) {
    std::vector<unsigned char> piece(std::min<uint32_t>(entry.stored_size, 1u << 20));
    if (std::fseek(file, static_cast<long>(entry.offset), SEEK_SET) == 0) {
      while (done < entry.stored_size) {
        const size_t n = std::fread(piece.data(), 1, std::min<size_t>(piece.size(), entry.stored_size - done), file);
        if (n == 0) break;
        crc = Crc32Update(crc, piece.data(), n);
        done += static_cast<uint32_t>(n);
        if (checked != nullptr) *checked += n;
      }
    }
    std::fclose(file);
    // A failed seek or a short read leaves `done` below stored_size and is treated like a wrong
    // CRC.
    right = done == entry.stored_size;
  }
  // Takes over where no file was opened: an entry of 20 MiB goes through views of 8, 8 and 4 MiB.
  // An entry without stored bytes skips both loops and keeps CRC 0, which content_check then has
  // to equal.
  for (; file == nullptr && right && done < entry.stored_size;) {
    const uint32_t length = std::min(kPiece, entry.stored_size - done);
    Held<IFileMappingBuffer> view(mapping->MapView(entry.offset + done, length, true, false));
    if (!view) {
      right = false;
      break;
    }
    crc = Crc32Update(crc, view->GetBuffer(), length);
    done += length;
    if (checked != nullptr) *checked += length;
  }
  if (!right || crc != entry.content_check) {
    STORE_LOG(context_, kLogWarning, "the content of file %016llx.pak is not correct: it is fetched again.",
              static_cast<unsigned long long>(id));
    // Once dropped, the id has version 0 for GetVersion until a package registers it again, so it
    // counts as absent.
    DropEntry(id);
    return StoredCheck::kDamaged;
  }
  if ((entry.flags & kEntryDeleted) != 0 || !entry.IsLooseFile()) return StoredCheck::kGood;
  StoredEntryBytes stored(context_, "FileSystem::PackageManager::CheckStoredFile");
  LooseFilePrefix prefix;
  if (!stored.Map(mapping, entry) || !LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix) ||
      !IsContainedRelativePath(prefix.path)) {
    return StoredCheck::kGood;  // check-out never writes such a file either
  }
  String<260> target(root_.view());
  target.Append(prefix.path);
  if (checked != nullptr) *checked += entry.uncompressed_size;
  if (FileOnDiskMatches(target.c_str(), entry.uncompressed_size, prefix.content_check)) return StoredCheck::kGood;
  STORE_LOG(context_, kLogWarning, "Unpackaged file %s is missing or damaged: it is written again from the store.",
            target.c_str());
  // The stored bytes have just passed their check, so the copy on disk can be made again from them
  // without fetching anything.
  return RewriteLooseFile(id) ? StoredCheck::kLooseRewritten : StoredCheck::kLooseFailed;
}

bool PackageManager::CheckOutPackagedFile(uint64_t id) {
  static const char* kTag = "FileSystem::PackageManager::CheckOutPackagedFile";
  // Writes a loose file below the root from its stored bytes. True also covers the cases with
  // nothing to do: unknown id, deleted or ordinary entry, or a right copy already on disk. The
  // checks come before the old file is touched, so a bad record costs nothing on disk.
  RegistryEntry registered;
  if (!FindRegistered(id, &registered)) return true;
  const PackageEntry& entry = registered.entry;
  if ((entry.flags & kEntryDeleted) != 0 || !entry.IsLooseFile()) return true;

  StoredEntryBytes stored(context_, kTag);
  if (!stored.Map(registered.package->mapping(), entry)) return false;
  LooseFilePrefix prefix;
  if (!LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix)) return false;
  // The path comes from downloaded data: it may only name a place below the root.
  if (!IsContainedRelativePath(prefix.path)) {
    STORE_LOG(context_, kLogError, "Refused to write unpackaged file %016llx.pak: path \"%.*s\" is outside the root.",
              static_cast<unsigned long long>(id), static_cast<int>(prefix.path.size()), prefix.path.data());
    return false;
  }
  String<260> target(root_.view());
  target.Append(prefix.path);
  // A matching file is left alone, which spares the uncompressing and works even while the file is
  // in use for reading. Its attributes and time are not compared or changed.
  if (os::FileExists(target.c_str()) &&
      FileOnDiskMatches(target.c_str(), entry.uncompressed_size, prefix.content_check))
    return true;

  const unsigned char* content = stored.bytes() + prefix.length;
  const uint32_t content_length = stored.size() - prefix.length;
  unsigned char* plain = nullptr;
  if (entry.Codec() != kCompressNone) {
    Compresser compresser(context_);
    if (!compresser.Uncompress(content, content_length, entry.Codec(), &plain, entry.uncompressed_size, 0))
      return false;
    content = plain;
  } else if (content_length != entry.uncompressed_size) {
    // fwrite below takes uncompressed_size bytes from `content`; a shorter record would be read
    // past its end and a longer one cut off.
    return false;
  }
  // Frees the uncompressed copy on each return from here on. It has to outlive the fwrite, because
  // `content` points into it.
  struct FreeLater {
    const StoreContext& context;
    unsigned char* p;
    ~FreeLater() { context.Free(p); }
  } free_later{context_, plain};

  // fopen creates no directories, so those on the way to the file have to exist first.
  CreateDirectoriesAlong(target.c_str());
  if (!MoveAside(target.c_str())) {
    STORE_LOG(context_, kLogError, "Remove unpackaged file failed when write unpackaged file %s.", target.c_str());
    return false;
  }
  FILE* file = std::fopen(target.c_str(), "wb");
  if (file == nullptr) {
    STORE_LOG(context_, kLogError, "Open write file failed when process downloaded unpackaged file %s.",
              target.c_str());
    return false;
  }
  // For an empty file the fopen alone creates what is needed.
  size_t written = entry.uncompressed_size == 0 ? 0 : std::fwrite(content, 1, entry.uncompressed_size, file);
  // A full disk may show only when the buffered bytes go out, so the flush counts as well as the
  // number written.
  bool flushed = std::fflush(file) == 0;
  std::fclose(file);
  if (written != entry.uncompressed_size || !flushed) {
    STORE_LOG(context_, kLogError, "Write file failed when process downloaded unpackaged file %s.", target.c_str());
    // A short copy (a full disk) is not left for the game to find.
    os::RemoveFile(target.c_str());
    return false;
  }
  // Comes after the file is closed, since a later write would change the time again.
  os::SetFileAttributesAndTime(target.c_str(), prefix.attributes, prefix.file_time);
  return true;
}

// The file is renamed into removed_files first and deleted there: a deletion
// that Windows only marks pending (a file mapped by another process with
// shared deletion) would otherwise keep the new file from being created at
// its path. What cannot be deleted yet goes at the next start.
bool PackageManager::MoveAside(const char* path) {
  // A free path is what the caller needs, so a missing file is success.
  if (!os::FileExists(path)) return true;
  std::string directory = std::string(root_.view()) + kRemovedFilesDirectory;
  os::CreateDirectoryAt(directory.c_str());
  std::string name(path);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string aside = directory + "/" + name;
  // Tries "name", then "name0" up to "name999", and moves on only while a file that cannot be
  // deleted holds the name.
  for (int i = -1; i <= 999; ++i) {
    std::string target = i < 0 ? aside : aside + std::to_string(i);
    DeleteFileForcefully(target.c_str());
    if (os::FileExists(target.c_str())) continue;
    // The old path is looked at again after the rename, because the new file can be created only
    // if it is really free.
    if (os::MoveFileTo(path, target.c_str()) && !os::FileExists(path)) {
      DeleteFileForcefully(target.c_str());
      return true;
    }
    break;  // the file cannot be renamed at all
  }
  // When renaming did not work, the file is deleted in place; true means that the path is free in
  // the end.
  return DeleteFileForcefully(path) || !os::FileExists(path);
}

void PackageManager::EmptyRemovedFiles() {
  std::string directory = std::string(root_.view()) + kRemovedFilesDirectory;
  std::vector<std::string> files;
  os::ListDirectory(directory.c_str(), [&](const char* name, bool is_directory) {
    // Names are gathered first and deleted after the walk, so the directory does not change while
    // it is being listed. Subdirectories are left alone.
    if (!is_directory) files.push_back(directory + "/" + name);
  });
  for (const std::string& file : files) DeleteFileForcefully(file.c_str());  // files in use stay
}

void PackageManager::DiscardUpdatePackages() {
  // With either part empty the pattern below would be too wide and could match files that are not
  // update packages.
  if (base_name_.empty() || extension_.empty()) return;
  std::string head = std::string(base_name_.view()) + "_";
  std::string tail(1, '.');
  tail.append(extension_.view());
  std::vector<std::string> files;
  os::ListDirectory(root_.c_str(), [&](const char* name, bool is_directory) {
    std::string_view n(name);
    // With base name "update" and extension "pak", "update_3.pak" matches. "update_.pak" does not,
    // as something has to stand in between, but what stands there is not tested, so
    // "update_old.pak" matches as well.
    if (!is_directory && n.size() > head.size() + tail.size() && n.substr(0, head.size()) == head && EndsWith(n, tail))
      files.push_back(std::string(root_.view()) + name);
  });
  for (const std::string& file : files) MoveAside(file.c_str());
}

void PackageManager::RunPendingCheckOuts() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The queue is taken in one swap, so the files are written without lock_. Ids queued meanwhile
    // wait for the next call, and a check-out that fails is not queued again.
    ids.swap(pending_check_outs_);
  }
  for (uint64_t id : ids) CheckOutPackagedFile(id);
}

// ---- start-up stages ----

void PackageManager::VerifyStage() {
  // Works on a copy of the registry, so that lock_ is free during the reads and Forget can change
  // the registry inside the loop.
  std::vector<RegistryEntry> entries;
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& item : registry_) {
      entries.push_back(item.second);
      total += item.second.entry.stored_size;
    }
  }
  uint64_t done = 0;
  for (const RegistryEntry& registered : entries) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stop_) return;
      // Progress goes by bytes, not files: 300 of 1200 bytes done gives 0.25. The test avoids
      // dividing by zero when no entry has stored bytes.
      verify_progress_ = total == 0 ? 0.0f : static_cast<float>(double(done) / double(total));
    }
    const PackageEntry& entry = registered.entry;
    bool right;
    if (entry.stored_size == 0) {
      // The CRC-32 of no bytes is 0, so an entry without content must carry that value.
      right = entry.content_check == 0;
    } else {
      IFileMapping* mapping = registered.package->mapping();
      // A null view stands both for an entry that reaches past the end of the package and for a
      // mapping that failed; either counts as not correct.
      Held<IFileMappingBuffer> view(uint64_t(entry.offset) + entry.stored_size <= mapping->GetSize()
                                        ? mapping->MapView(entry.offset, entry.stored_size, true, false)
                                        : nullptr);
      right = view && Crc32(view->GetBuffer(), entry.stored_size) == entry.content_check;
    }
    if (!right) {
      STORE_LOG(context_, kLogWarning, "the content of file %016llx.pak is not correct.",
                static_cast<unsigned long long>(entry.file_id));
      registered.package->ClearEntry(registered.slot, entry.file_id);
      Forget(entry.file_id);
    }
    done += entry.stored_size;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Set outright, so that a run with a total of 0 also ends at 1. A stopped run returns earlier
  // and keeps its last value.
  verify_progress_ = 1.0f;
}

void PackageManager::CheckOutStage() {
  // Copies the list so that lock_, which CheckOutPackagedFile takes for its lookup, is free during
  // the loop. The second value of each pair is the stored size.
  std::vector<std::pair<uint64_t, uint32_t>> files;
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& item : loose_files_) {
      files.push_back(item);
      total += item.second;
    }
  }
  uint64_t done = 0;
  for (const auto& file : files) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stop_) return;
      check_out_progress_ = total == 0 ? 0.0f : static_cast<float>(double(done) / double(total));
    }
    CheckOutPackagedFile(file.first);
    // Counted whether or not the check-out worked: one file that cannot be written does not hold
    // up the rest.
    done += file.second;
  }
  std::lock_guard<std::mutex> guard(lock_);
  check_out_progress_ = 1.0f;
}

// ---- writing ----

bool PackageManager::WriteRecord(const PackageEntry& record, const unsigned char* data) {
  // Tries the cheapest place first: the slot the id already has, then room in a writable package,
  // then a new update package. Refused before the ready stage, when the registry may not know the
  // newest versions yet.
  if (stage() != kStageReady) return false;
  bool written = false;
  auto try_in_place = [&](bool* done) {
    RegistryEntry registered;
    *done = false;
    if (!FindRegistered(record.file_id, &registered)) return;
    // The same or a newer version is already there, so the record counts as written and its data
    // is not used.
    if (registered.entry.version >= record.version) {
      *done = true;
      return;
    }
    // A read-only package (a base package) cannot take the new version; it
    // goes to an update package instead.
    if (registered.package->writable() && registered.package->RewriteRecord(registered.slot, record, data))
      *done = true;
  };

  try_in_place(&written);
  if (!written) {
    for (PackageFile* package : WritablePackages()) {
      if (package->AppendRecord(record, data)) {
        written = true;
        break;
      }
    }
  }
  // Goes round again when a new package turned out to hold entries already and had no room left;
  // the bound keeps this from going on for ever.
  for (uint32_t attempt = 0; !written && attempt < kMaxUpdatePackages; ++attempt) {
    bool reset = false;
    PackageFile* package = CreateUpdatePackageWithRetry(record.stored_size + kNewPackageSpare, &reset);
    if (package == nullptr) break;
    // Another process may have written it meanwhile.
    try_in_place(&written);
    if (!written) written = package->AppendRecord(record, data);
    // A package that started out empty and still refused the record shows that another new one
    // would not help.
    if (!written && reset) break;
  }
  // Runs after a failed write too, because lookups on the way may have reloaded packages and
  // queued loose files.
  RunPendingCheckOuts();
  return written;
}

// Writes a list of records by the same steps as WriteRecord and puts those that found no place
// into *left; true means none is left. The two vectors must not be the same object, because *left
// is cleared before *records is read.
bool PackageManager::WriteRecordList(std::vector<PendingRecord>* records, std::vector<PendingRecord>* left) {
  if (records == nullptr || left == nullptr) return false;
  left->clear();
  if (stage() != kStageReady) {
    *left = *records;
    // Nothing is written before the ready stage: the whole list goes back, and the result is true
    // only if it was empty.
    return left->empty();
  }
  std::vector<PendingRecord> rest;
  std::vector<PendingRecord> finished;
  // Splits the list: records rewritten in their slot, or already registered in the same or a newer
  // version, count as finished, and the others stay pending in their order.
  auto rewrite_in_place = [&](std::vector<PendingRecord>* pending) {
    std::vector<PendingRecord> remaining;
    for (PendingRecord& r : *pending) {
      RegistryEntry registered;
      bool done = false;
      if (FindRegistered(r.record.file_id, &registered)) {
        if (registered.entry.version >= r.record.version)
          done = true;
        else if (registered.package->writable())
          done = registered.package->RewriteRecord(registered.slot, r.record, r.data);
      }
      if (done)
        finished.push_back(r);
      else
        remaining.push_back(r);
    }
    pending->swap(remaining);
  };

  rest = *records;
  rewrite_in_place(&rest);
  for (PackageFile* package : WritablePackages()) {
    if (rest.empty()) break;
    package->AppendRecordList(&rest, &finished);
  }
  for (uint32_t attempt = 0; !rest.empty() && attempt < kMaxUpdatePackages; ++attempt) {
    const PackageEntry& first = rest.front().record;
    // Sized for the first pending record only; others go in as far as there is room, and later
    // rounds make more packages. The sum is formed in 64 bits and held to 0xFFFFFFFF in the call
    // below.
    uint64_t minimum = uint64_t(BatchRuleAllocation(first.allocated_size, MinimalAllocation(first))) + kNewPackageSpare;
    bool reset = false;
    PackageFile* package =
        CreateUpdatePackageWithRetry(minimum > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(minimum), &reset);
    if (package == nullptr) break;
    size_t before = rest.size();
    if (reset) {
      package->AppendRecordList(&rest, &finished);
      if (rest.size() == before) break;  // none of them fit even an empty package
    } else {
      // A package that was not reset may have brought newer entries for pending ids, so these are
      // settled before anything is appended.
      rewrite_in_place(&rest);
      package->AppendRecordList(&rest, &finished);
    }
  }
  RunPendingCheckOuts();
  *left = rest;
  return left->empty();
}

}  // namespace FileSystem
