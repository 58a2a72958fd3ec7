/*
 * Fronts the resource store: it owns the log, link, package and update managers and passes calls
 * on to them, often after turning a path into a file id and following its link. Init builds the
 * managers in order of dependency and Exit takes them down in reverse. OnStageChanged folds the
 * stages of the package and update managers into one state under state_lock_, and many calls are
 * refused until that state is ready. With run-time updates on, reads also compare the packaged
 * version with the one the update manager wants.
 */
#include "filesystem/file_system.h"

#include <cstdio>
#include <string>

#include "os/directory.h"
#include "os/file_map.h"
#include "store/file_id.h"
#include "store/loose_files.h"
#include "store/record_preparation.h"
#include "store/scrambler.h"
#include "update/update_manager.h"

namespace FileSystem {

namespace {
constexpr const char* kInitTag = "FileSystem::FileSystem::Init";
constexpr uint32_t kCopyPiece = 4096;

ProgressRecord EmptyRecord() { return ProgressRecord{}; }
}  // namespace

// Returns a store whose Init succeeded, or null. The store may still be working through its stages
// then, so callers watch GetState before reading. The owner gives it back with Release.
IFileSystem* CreateFileSystem(const FileSystemInitParams* params) {
  if (params == nullptr || params->allocator == nullptr) return nullptr;
  auto* file_system = NewObject<FileSystem>(params->allocator, "FileSystem::CreateFileSystem", __LINE__);
  if (file_system == nullptr) return nullptr;
  if (!file_system->Init(params)) {
    // Release needs allocator_, which Init sets right after its null checks; those cannot fail
    // here because the same checks were made above.
    file_system->Release();
    return nullptr;
  }
  return file_system;
}

FileSystem::FileSystem()
    : version_file_name_(SharedString::Constant("version.pcfg")),
      idle_update_suffix_(SharedString::Constant(".idleupdate.pcfg")) {}

// Exit nulls the managers it deletes, so running it again after an explicit Exit or a failed Init
// does no harm.
FileSystem::~FileSystem() { Exit(); }

// Destroys the object through the allocator that made it; the pointer is dead after this call.
void FileSystem::Release() { DeleteObject(allocator_, this); }

// ---- start and stop ----

bool FileSystem::Init(const FileSystemInitParams* params) {
  if (params == nullptr || params->allocator == nullptr) return false;
  init_thread_ = std::this_thread::get_id();
  allocator_ = params->allocator;
  run_time_update_ = params->run_time_update != 0;
  extern_file_hook_ = params->extern_file_hook;
  content_converter_ = params->content_converter;
  verify_stage_ = params->verify_stage != 0;
  reserved_stage_ = params->reserved_stage != 0;
  check_out_stage_ = params->check_out_stage != 0;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    // Stays 0 until a stage change derives a real state, so Ready() is false throughout the set-up
    // below.
    state_ = 0;
  }

  // The log manager comes first because context_ carries it to the objects made below. A failure
  // at any step just returns false and leaves the clean-up to Exit.
  log_manager_ = LogManager::Create(allocator_, kInitTag, __LINE__);
  if (log_manager_ == nullptr) return false;
  context_.allocator = allocator_;
  context_.log = log_manager_;
  link_manager_ = NewObject<FileLinkManager>(allocator_, kInitTag, __LINE__);
  if (link_manager_ == nullptr) return false;
  package_manager_ =
      NewObject<PackageManager>(allocator_, kInitTag, __LINE__, context_, static_cast<IStageObserver*>(this));
  if (package_manager_ == nullptr) return false;
  // Made last, as it is handed the package manager; it also gets this object as its host and as
  // the sink for downloaded data.
  update_manager_ = NewObject<UpdateManager>(allocator_, kInitTag, __LINE__, context_, static_cast<IUpdateHost*>(this),
                                             package_manager_, static_cast<IDownloadDataSink*>(this));
  if (update_manager_ == nullptr) return false;

  log_manager_->Attach(params->log_system);
  log_manager_->Log(kLogInfo, "Init Log System...");
  log_manager_->Log(kLogInfo, "Init Log System success.");

  log_manager_->Log(kLogInfo, "Init File Link Manager...");
  link_manager_->Clear();
  log_manager_->Log(kLogInfo, "Init File Link Manager success.");

  log_manager_->Log(kLogInfo, "Init Package Manager...");
  // Started before the update manager, which works on top of the packages.
  if (!package_manager_->Init(*params)) {
    log_manager_->Log(kLogInfo, "Init Package Manager failed.");
    return false;
  }
  log_manager_->Log(kLogInfo, "Init Package Manager success.");

  log_manager_->Log(kLogInfo, "Init Update Manager...");
  if (!update_manager_->Init(*params)) {
    log_manager_->Log(kLogInfo, "Init Update failed.");
    return false;
  }
  log_manager_->Log(kLogInfo, "Init Update success.");
  log_manager_->Log(kLogInfo, "Init File System success.");
  return true;
}

void FileSystem::Exit() {
  if (update_manager_ != nullptr) {
    log_manager_->Log(kLogInfo, "Exit Update Manager.");
    // Both managers are stopped while the log manager is still there to take their lines, and the
    // update manager goes first because it uses the package manager.
    update_manager_->Exit();
  }
  if (package_manager_ != nullptr) {
    log_manager_->Log(kLogInfo, "Exit Package manager.");
    package_manager_->Exit();
  }
  if (link_manager_ != nullptr) {
    if (log_manager_ != nullptr) log_manager_->Log(kLogInfo, "Exit File Link manager.");
    link_manager_->Clear();
  }
  if (log_manager_ != nullptr) {
    log_manager_->Log(kLogInfo, "Exit Log manager.");
    log_manager_->Log(kLogInfo, "Exit Log System.");
    log_manager_->Detach();
  }
  // allocator_ is null when Init never got past its argument checks, and then nothing was made
  // that would need deleting.
  if (allocator_ != nullptr) {
    DeleteObject(allocator_, update_manager_);
    DeleteObject(allocator_, package_manager_);
    DeleteObject(allocator_, link_manager_);
    // Readers still alive may hold the log manager; it goes with the last.
    if (log_manager_ != nullptr) log_manager_->Release();
  }
  update_manager_ = nullptr;
  package_manager_ = nullptr;
  link_manager_ = nullptr;
  log_manager_ = nullptr;
  // context_ outlives the managers, and loose files can still be opened with it, so it must not
  // keep a pointer to the released log manager.
  context_.log = nullptr;
  std::lock_guard<std::mutex> guard(state_lock_);
  state_ = 0;
}

// With null parameters nothing is touched. Otherwise the running store is stopped first, so a
// false result after that means that the old one is gone as well.
bool FileSystem::Reinit(const FileSystemInitParams* params) {
  if (params == nullptr) return false;
  IMemoryAllocator* previous = allocator_;
  Exit();
  // The allocator has to stay the same because Release later frees this very object through
  // allocator_.
  if (params->allocator != previous) return false;
  return Init(params);
}

// ---- state ----

void FileSystem::OnStageChanged() {
  // Covers a stage change reported while Init is still building the managers or after Exit has
  // dropped them.
  if (package_manager_ == nullptr || update_manager_ == nullptr) return;
  // The stages are read under the state lock: two threads deriving at once
  // (the loader thread and the update manager's start) must not store a
  // state from stages that have already moved on.
  std::lock_guard<std::mutex> guard(state_lock_);
  const int package_stage = package_manager_->stage();
  const int update_stage = update_manager_->stage();
  unsigned state;
  // The package stages in this range double as state values, so the two sets of constants must
  // keep the same numbers.
  if (package_stage >= kStageLoading && package_stage <= kStageCheckingOut) {
    state = static_cast<unsigned>(package_stage);
  } else if (package_stage == kStageReady) {
    // Without run-time updates ready packages are enough. With them the update stage decides: 0
    // and 1 are preparing, 2 is the version file, 3 is ready and any other value is a failure.
    if (!run_time_update_)
      state = kStateReady;
    else if (update_stage == 0 || update_stage == 1)
      state = kStateUpdatePreparing;
    else if (update_stage == 2)
      state = kStateUpdateVersionFile;
    else if (update_stage == 3)
      state = kStateReady;
    else
      state = kStateFailed;
  } else {
    state = kStateFailed;
  }
  // Runs just on the step into ready, so a repeated ready report does not reload the links.
  // state_lock_ is held here, so nothing called from this block may use GetState or Ready, which
  // would lock it again. If the links fail, state_ becomes failed and a later change to ready
  // tries once more.
  if (state != state_ && state == kStateReady) {
    if (!LoadFileLinks()) {
      log_manager_->Log(kLogError, "Load file link information failed.");
      state = kStateFailed;
    } else {
      update_manager_->CheckResourceGroupsReady();
      log_manager_->Log(kLogInfo, "file system is ready.");
    }
  }
  state_ = state;
}

bool FileSystem::LoadFileLinks() {
  // Needed because Load keeps the old table when it fails and is not called at all when there is
  // no version file.
  link_manager_->Clear();
  // Asks the package manager directly: the public OpenReadFile calls Ready and would deadlock on
  // the state lock that OnStageChanged holds.
  Held<IReadFile> file(package_manager_->OpenReadFile(GetFileId(version_file_name_), false));
  if (!file) return true;  // no version file, no links
  return link_manager_->Load(file.get());
}

unsigned FileSystem::GetState() {
  std::lock_guard<std::mutex> guard(state_lock_);
  return state_;
}

// The ready state is set only after OnStageChanged has found both managers present, which is why
// methods that test Ready first use them without a null check.
bool FileSystem::Ready() { return GetState() == kStateReady; }

// ---- paths ----

uint64_t FileSystem::GetFileId(const SharedString& path) { return ComputeFileId(path.view()); }

bool FileSystem::NormalizeFilePath(SharedString* path) {
  if (path == nullptr) return false;
  // NormalizePathByte works on single bytes, so the length of the path never changes.
  std::string text(path->view());
  for (char& c : text) c = NormalizePathByte(c);
  *path = SharedString(text);
  return true;
}

// Gives the id that holds the content: the link target if there is one, else the path's own id.
// Methods that call GetFileId instead see the linked file itself.
uint64_t FileSystem::Resolve(const SharedString& path) { return ResolveLink(GetFileId(path)); }

// Before Init and after Exit there is no link table, and an id then stands for itself.
uint64_t FileSystem::ResolveLink(uint64_t id) { return link_manager_ != nullptr ? link_manager_->Resolve(id) : id; }

// ---- reading and writing ----

IReadFile* FileSystem::OpenLooseFile(const SharedString& path, bool asynchronous) {
  // A hook replaces the file system entirely: a null from it is final, and it is not told about
  // the asynchronous flag.
  if (extern_file_hook_ != nullptr) return extern_file_hook_->OpenReadFile(path);
  FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return nullptr;
  const char* tag = "FileSystem::FileSystem::OpenExternFile";
  if (asynchronous) {
    auto* file = NewObject<AsynchronismReadUnPackagedFile>(allocator_, tag, __LINE__, context_, stream);
    if (file == nullptr) {
      // The reader takes over the stream once it exists; until then the stream has to be closed
      // here or it would leak.
      std::fclose(stream);
      return nullptr;
    }
    file->Start();
    return file;
  }
  auto* file = NewObject<UnPackagedFile>(allocator_, tag, __LINE__, context_, stream);
  if (file == nullptr) std::fclose(stream);
  return file;
}

IReadFile* FileSystem::OpenReadFile(const SharedString& path, int source, bool allow_remote, bool asynchronous) {
  // Answered before the ready test, so loose files can be read in any state, also without
  // managers.
  if (source == kReadLooseAnyState) return OpenLooseFile(path, asynchronous);
  if (!Ready()) return nullptr;
  const uint64_t id = Resolve(path);
  if (run_time_update_) {
    uint16_t wanted = update_manager_->WantedVersion(id);
    // Wanted version 0 ends the call for the remaining sources too, so a loose file of that name
    // is not tried.
    if (wanted == 0) return nullptr;
    // With version 3 packaged and 4 wanted, the caller gets the update manager's reader if it
    // allows remote reads, and null otherwise. Outdated packaged content is never returned here.
    if (package_manager_->GetVersion(id) != wanted) return allow_remote ? update_manager_->OpenReadFile(id) : nullptr;
  }
  IReadFile* file = nullptr;
  switch (source) {
    case kReadPackageThenLoose:
      file = package_manager_->OpenReadFile(id, asynchronous);
      if (file == nullptr) file = OpenLooseFile(path, asynchronous);
      return file;
    case kReadLooseThenPackage:
      file = OpenLooseFile(path, asynchronous);
      if (file == nullptr) file = package_manager_->OpenReadFile(id, asynchronous);
      return file;
    case kReadPackageOnly: return package_manager_->OpenReadFile(id, asynchronous);
    case kReadLooseOnly: return OpenLooseFile(path, asynchronous);
    default: return nullptr;
  }
}

IWriteFile* FileSystem::OpenWriteFile(const SharedString& path, bool append) {
  if (extern_file_hook_ != nullptr) return extern_file_hook_->OpenWriteFile(path, append);
  // "ab" keeps the existing content and writes at its end, while "wb" empties the file on opening.
  FILE* stream = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (stream == nullptr) return nullptr;
  auto* file = NewObject<WriteFile>(allocator_, "FileSystem::FileSystem::OpenWriteFile", __LINE__, context_, stream);
  if (file == nullptr) std::fclose(stream);
  return file;
}

bool FileSystem::CheckOutFile(const SharedString& path, const SharedString& destination) {
  // Remote reads are off, so under run-time updates a file whose packaged version is not the
  // wanted one makes the check-out fail instead of waiting for a download.
  Held<IReadFile> source(OpenReadFile(path, kReadPackageThenLoose, false, false));
  if (!source) return false;
  // fopen does not create missing directories, so they must exist before the next line.
  CreateDirectoriesAlong(destination.c_str());
  FILE* out = std::fopen(destination.c_str(), "wb");
  if (out == nullptr) return false;
  // A read that ends early (a streamed entry whose bytes cannot be mapped)
  // or a failed write leaves no partial file that could pass for the whole.
  const uint32_t size = source->GetSize();
  uint32_t copied = 0;
  bool written = true;
  unsigned char piece[kCopyPiece];
  uint32_t n;
  // A file of 10000 bytes is copied in pieces of 4096, 4096 and 1808. A read that returns 0 too
  // early ends the loop with copied below size, which the test after it catches.
  while (written && copied < size && (n = source->Read(piece, sizeof(piece))) > 0) {
    written = std::fwrite(piece, 1, n, out) == n;
    copied += n;
  }
  // Forces buffered bytes out while an error can still be noticed, since the result of fclose is
  // not looked at.
  bool flushed = std::fflush(out) == 0;
  std::fclose(out);
  if (!written || !flushed || copied != size) {
    os::RemoveFile(destination.c_str());
    return false;
  }
  source.reset();
  uint32_t attributes = 0;
  uint64_t file_time = 0;
  // A file that came from a loose source may have no packaged record; the copy then keeps the
  // attributes and time it got on creation.
  if (GetPackagedFileAttributeAndTime(path, &attributes, &file_time)) {
    os::SetFileAttributesAndTime(destination.c_str(), attributes, file_time);
  }
  return true;
}

bool FileSystem::GetPackagedFileAttributeAndTime(const SharedString& path, uint32_t* attributes, uint64_t* file_time) {
  if (!Ready()) return false;
  return package_manager_->GetPackagedFileAttributeAndTime(Resolve(path), attributes, file_time);
}

bool FileSystem::WritePackagedFile(const PackageEntry& record, const unsigned char* data) {
  if (package_manager_ == nullptr) return false;
  // Preparation changes a copy, so the caller's record is still intact for the fallback at the
  // end, which writes it as it was delivered.
  PackageEntry prepared = record;
  unsigned char* prepared_data = nullptr;
  if (PrepareDeliveredRecord(context_, content_converter_, &prepared, data, record.stored_size, &prepared_data)) {
    bool written = package_manager_->WriteRecord(prepared, prepared_data);
    // The prepared bytes belong to this method and are freed whether or not the write succeeded.
    context_.Free(prepared_data);
    return written;
  }
  return package_manager_->WriteRecord(record, data);
}

bool FileSystem::CheckPackagedFile(const SharedString& path) {
  // Tests for the manager and not for Ready, so a check can also be asked for while the store is
  // still starting or has failed.
  if (package_manager_ == nullptr) return false;
  return package_manager_->CheckPackagedFile(Resolve(path));
}

bool FileSystem::ScrambleBuffer(const SharedString& path, void* buffer, uint32_t length) {
  // The path's own id is used and links are not followed, so a linked file and its target give
  // different ids here. The leading :: in the call below is needed because the member of the same
  // name hides the free function.
  if (buffer == nullptr || length == 0) return false;
  ::FileSystem::ScrambleBuffer(GetFileId(path), buffer, length);
  return true;
}

// ---- what the packages hold ----

bool FileSystem::IsFileValid(const SharedString& path) {
  if (!Ready()) return false;
  uint64_t id = Resolve(path);
  if (run_time_update_) return update_manager_->IsFileValid(id);
  RegistryEntry entry;
  // Without run-time updates a file is valid when it is registered and its entry is not flagged as
  // deleted.
  return package_manager_->Lookup(id, &entry) && (entry.entry.flags & kEntryDeleted) == 0;
}

// Callers must test Ready first, since the managers are used unchecked. Version 0 means none:
// packaged 5 and wanted 5 is up to date, but 0 and 0 is not, although they are equal.
bool FileSystem::IsIdUpToDate(uint64_t id) {
  uint16_t packaged = package_manager_->GetVersion(id);
  if (!run_time_update_) return packaged != 0;
  uint16_t wanted = update_manager_->WantedVersion(id);
  return wanted != 0 && wanted == packaged;
}

bool FileSystem::IsFileUpToDate(const SharedString& path) {
  if (!Ready()) return false;
  return IsIdUpToDate(Resolve(path));
}

bool FileSystem::IsFileVerified(const SharedString& path) {
  // Without run-time updates the answer is false, even for files that are present in the packages.
  return Ready() && run_time_update_ && update_manager_->IsFileVerified(Resolve(path));
}

bool FileSystem::VerifiesDownloads() { return update_manager_ != nullptr && update_manager_->verifies_packages(); }

bool FileSystem::GetBusiestBaseUrl(std::string& url) {
  return update_manager_ != nullptr && update_manager_->BusiestBaseUrl(url);
}

bool FileSystem::CheckDiskSpace(const std::vector<SharedString>& paths, DiskSpace* out) {
  // Cleared first, so the early return below reports success with an empty record and not with the
  // caller's old numbers.
  if (out != nullptr) *out = DiskSpace();
  if (!Ready() || !run_time_update_) return true;
  std::vector<uint64_t> ids;
  // The paths' own ids are passed on, with links left unresolved.
  for (const SharedString& path : paths) ids.push_back(GetFileId(path));
  return update_manager_->CheckDiskSpace(ids, out);
}

bool FileSystem::IsDiskFull(DiskSpace* out) {
  if (out != nullptr) *out = DiskSpace();
  // Does not wait for the ready state, so a full disk can be reported while the store is still
  // updating its version file.
  return update_manager_ != nullptr && run_time_update_ && update_manager_->IsDiskFull(out);
}

bool FileSystem::StartRepair() { return Ready() && run_time_update_ && update_manager_->StartRepair(); }

bool FileSystem::GetRepairReport(RepairReport* out) {
  // The report is reset even when the call then fails, so old figures never pass for new ones.
  if (out != nullptr) *out = RepairReport();
  if (update_manager_ == nullptr || !run_time_update_ || out == nullptr) return false;
  *out = update_manager_->GetRepairReport();
  return true;
}

void FileSystem::SetGameRunning(bool running) {
  if (update_manager_ != nullptr) update_manager_->SetGameRunning(running);
}

bool FileSystem::IsFileUpToDateByPath(const char* path) {
  if (path == nullptr) return false;
  return IsFileUpToDate(SharedString(path));
}

bool FileSystem::GetFileVersions(const SharedString& path, uint16_t* packaged, uint16_t* wanted) {
  if (packaged == nullptr || wanted == nullptr || !Ready()) return false;
  // Follows links: if a is linked to b, asking for a gives the versions of b, whereas
  // GetFileVersionsById gives those recorded for a itself.
  uint64_t id = Resolve(path);
  *packaged = package_manager_->GetVersion(id);
  *wanted = update_manager_->WantedVersion(id);
  return true;
}

bool FileSystem::GetFileVersionsById(const SharedString& path, uint16_t* packaged, uint16_t* wanted) {
  if (packaged == nullptr || wanted == nullptr || !Ready()) return false;
  uint64_t id = GetFileId(path);
  *packaged = package_manager_->GetVersion(id);
  *wanted = update_manager_->WantedVersion(id);
  return true;
}

bool FileSystem::GetResourceVersion(uint32_t* version) {
  if (version == nullptr) return false;
  if (!Ready()) {
    *version = 0;
    return false;
  }
  *version = update_manager_->announced_version();
  return true;
}

// ---- start-up stage progress ----

float FileSystem::GetVerifyProgress() {
  // A stage that was not asked for counts as finished, so a progress bar does not hang on it; the
  // same goes for a store without a package manager.
  if (!verify_stage_ || package_manager_ == nullptr) return 1.0f;
  return package_manager_->verify_progress();
}

float FileSystem::GetCheckOutProgress() {
  if (!check_out_stage_ || package_manager_ == nullptr) return 1.0f;
  return package_manager_->check_out_progress();
}

float FileSystem::GetReservedStageProgress() {
  if (!reserved_stage_ || package_manager_ == nullptr) return 1.0f;
  return package_manager_->reserved_progress();
}

// ---- relayed to the update manager ----

bool FileSystem::AddFileToGroup(const SharedString& path, const SharedString& group_name) {
  if (!Ready()) return false;
  return update_manager_->AddFileToGroup(path, group_name);
}

bool FileSystem::AddGroupToGroup(const SharedString& path, const SharedString& group_name) {
  if (!Ready()) return false;
  return update_manager_->AddGroupToGroup(path, group_name);
}

bool FileSystem::IsFileUpdateFailed(const SharedString& path) {
  // False also covers a store that is not ready or does not update, so it does not prove that the
  // update succeeded.
  return Ready() && run_time_update_ && update_manager_->IsFileUpdateFailed(Resolve(path));
}

bool FileSystem::IsResourceGroup(const SharedString& path) {
  // Groups are looked up by the id of their own path; links are not followed.
  return Ready() && update_manager_->IsResourceGroup(GetFileId(path));
}

bool FileSystem::IsResourceGroupReady(const SharedString& path) {
  return Ready() && update_manager_->IsResourceGroupReady(GetFileId(path));
}

bool FileSystem::IsResourceGroupFailed(const SharedString& path) {
  return Ready() && update_manager_->IsResourceGroupFailed(GetFileId(path));
}

// While the store is not ready both this and HasUpdateFailures return false, meaning not known
// yet.
bool FileSystem::IsUpdateDone() { return Ready() && update_manager_->IsUpdateDone(); }
bool FileSystem::HasUpdateFailures() { return Ready() && update_manager_->HasUpdateFailures(); }

bool FileSystem::RequestFullUpdate() {
  if (!Ready()) return false;
  update_manager_->RequestFullUpdate();
  // True says that the request was passed on, not that the update has finished.
  return true;
}

// 0 is also the answer before the store is ready, so it must not be read as a finished update
// without asking IsUpdateDone.
uint32_t FileSystem::GetRemainingFileCount() { return Ready() ? update_manager_->GetRemainingFileCount() : 0; }
float FileSystem::GetDownloadSpeed() { return Ready() ? update_manager_->GetDownloadSpeed() : 0.0f; }

namespace {
// A query that cannot be answered: an empty record marked failed.
bool Unanswered(ProgressRecord* out) {
  // The task queries pass their pointer on without checking it, so null has to be accepted here.
  if (out != nullptr) {
    *out = EmptyRecord();
    out->failed = 1;
  }
  return false;
}
}  // namespace

bool FileSystem::GetFileDownloadState(const SharedString& path, ProgressRecord* out) {
  if (out == nullptr) return false;
  if (!Ready()) return Unanswered(out);
  // Reports on the link target, whereas GetFileDownloadStateById reports on the path's own id.
  return update_manager_->GetFileDownloadState(Resolve(path), out);
}

bool FileSystem::GetFileDownloadStateById(const SharedString& path, ProgressRecord* out) {
  if (out == nullptr) return false;
  if (!Ready()) return Unanswered(out);
  return update_manager_->GetFileDownloadStateById(GetFileId(path), out);
}

bool FileSystem::GetFileState(const SharedString& path, ProgressRecord* out) {
  if (out == nullptr) return false;
  if (!Ready()) return Unanswered(out);
  return update_manager_->GetFileState(Resolve(path), out);
}

bool FileSystem::GetFileStateById(const SharedString& path, ProgressRecord* out) {
  if (out == nullptr) return false;
  if (!Ready()) return Unanswered(out);
  // Uses the same update manager call as GetFileState; the two differ just in whether the link is
  // followed first.
  return update_manager_->GetFileState(GetFileId(path), out);
}

bool FileSystem::GetDownloadStatistics(ProgressRecord* out) {
  // Unlike the queries for a single file, this leaves the record untouched when the store is not
  // ready, so callers must look at the result before using it.
  if (out == nullptr || !Ready()) return false;
  return update_manager_->GetDownloadStatistics(out);
}

bool FileSystem::GetUpdateStatistics(ProgressRecord* out) {
  if (out == nullptr || !Ready()) return false;
  return update_manager_->GetUpdateStatistics(out);
}

// The version file's state is what the launcher shows before the store is
// ready, so it answers in every state.
bool FileSystem::GetSelfUpdateState(ProgressRecord* out) {
  if (out == nullptr || update_manager_ == nullptr) return false;
  return update_manager_->GetSelfUpdateState(out);
}

// The idle task queue only holds requests; it answers in every state (the
// planner gives the tasks their turn once the store is ready).
bool FileSystem::GetTaskState(const SharedString& path, ProgressRecord* out) {
  if (update_manager_ == nullptr) return Unanswered(out);
  return update_manager_->GetTaskState(path, out);
}

bool FileSystem::GetGroupStatistics(ProgressRecord* out) {
  return update_manager_ != nullptr && update_manager_->GetGroupStatistics(out);
}

bool FileSystem::GetTaskProgress(const SharedString& path, ProgressRecord* out) {
  if (update_manager_ == nullptr) return Unanswered(out);
  return update_manager_->GetTaskProgress(path, out);
}

bool FileSystem::GetTotalTaskProgress(ProgressRecord* out) {
  return update_manager_ != nullptr && update_manager_->GetTotalTaskProgress(out);
}

bool FileSystem::ClearGroupFiles() { return Ready() && update_manager_->ClearGroupFiles(); }

bool FileSystem::ResetGroup(const SharedString& group_name) {
  return Ready() && update_manager_->ResetGroup(group_name);
}

void FileSystem::SetIdleUpdate(bool enabled) {
  // A call before the store is ready is dropped without a sign and not remembered, so it has to be
  // repeated later.
  if (Ready()) update_manager_->SetIdleUpdate(enabled);
}

bool FileSystem::GetIdleUpdate() { return Ready() && update_manager_->idle_update(); }
bool FileSystem::IsIdleUpdateQueueEmpty() {
  // No update manager means no queue, which counts as empty so that a caller waiting for it to
  // drain can go on.
  return update_manager_ == nullptr || update_manager_->IsIdleUpdateQueueEmpty();
}

void FileSystem::ClearIdleUpdateTasks() {
  if (update_manager_ != nullptr) update_manager_->ClearIdleUpdateTasks();
}

bool FileSystem::AddIdleUpdateTask(const SharedString& path) {
  if (update_manager_ == nullptr || path.empty()) return false;
  // The task's id comes from the path with the suffix added: "maps/a" is looked up as
  // "maps/a.idleupdate.pcfg". An empty path is refused above, as it would leave the bare suffix.
  return update_manager_->AddIdleUpdateTask(path, GetFileId(path.Concat(idle_update_suffix_.view())));
}

void FileSystem::FreeUpdateLists() {
  if (Ready()) update_manager_->FreeUpdateLists();
}

void FileSystem::ResetProgressCounter() {
  if (Ready()) update_manager_->ResetProgressCounter();
}

void FileSystem::SetDownloadingFileData(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                        uint32_t range_start, uint32_t range_length, const void* data,
                                        uint32_t position, uint32_t size) {
  // Not held back until the store is ready: the version file is updated before that, and a Ready
  // test would throw away data arriving in that state.
  if (update_manager_ != nullptr)
    update_manager_->SetDownloadingFileData(id_low, id_high, from_version, to_version, range_start, range_length, data,
                                            position, size);
}

void FileSystem::StopDownloadingFile(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                     uint32_t range_start, uint32_t range_length, int success) {
  // Passed on in any state for the same reason as the data, so that a download which ends before
  // the store is ready is still closed.
  if (update_manager_ != nullptr)
    update_manager_->StopDownloadingFile(id_low, id_high, from_version, to_version, range_start, range_length, success);
}

void FileSystem::SetRecompressThreadCount(uint32_t count) {
  if (update_manager_ != nullptr) update_manager_->SetRecompressThreadCount(count);
}

uint32_t FileSystem::GetRecompressThreadCount() {
  // 0 stands for a store without an update manager.
  return update_manager_ != nullptr ? update_manager_->recompress_thread_count() : 0;
}

}  // namespace FileSystem
