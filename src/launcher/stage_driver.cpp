/*
 * Runs the launcher's stages as steps that are meant to be called again and again: a Begin method
 * resets the bars, the flags and the store, and the matching step method does a little work and
 * returns true once its stage is done. Self update and resource update each open a store through
 * CreateUpdateStore, request what is out of date, and turn the store's figures into bar positions
 * and messages. Loading hands the product, the work folder and the login result to the callbacks
 * in services_ and then follows their status. The stages share store_, animation_, sweep_ and the
 * done and request flags, so a Begin method has to run before its step. A step also returns false
 * after a failure, which shows as kLauncherError in the view's state.
 */
#include "launcher/stage_driver.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/path_names.h"
#include "base/text_convert.h"
#include "config/command_line.h"
#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "config/publisher_key.h"
#include "filesystem/file_system_interface.h"
#include "launcher/login_flow.h"
#include "launcher/text_format.h"
#include "platform/stat_manager.h"
#include "user/user_environment.h"
#include "user/work_directory.h"

using FileSystem::SharedString;

namespace {

// CreateUpdateStore declares the group under this name and the file and group requests name it
// again, so both sides have to use this constant.
constexpr char kDefaultGroup[] = "default";
constexpr uint32_t kDownloadUnit = 0x500000;
constexpr uint32_t kRecompressThreads = 5;
constexpr uint32_t kRetryBudget = 100;
// Stands for "no version known". It is put into the outputs before a lookup, and FillStatDetail
// leaves a held release with this value out of the report.
constexpr uint16_t kNoVersion = 0xFFFF;
constexpr char kVersionFileName[] = "version.pcfg";

// The statistics events of the stages.
enum StageEvent : unsigned {
  kEventLoginSuccess = 5,
  kEventUpdateBegun = 6,
  // The 30 and 60 marks are sent when the main bar passes 0.3 and 0.6, or at the latest just
  // before kEventUpdateDone, so a finished update has reported both.
  kEventPast30 = 7,
  kEventPast60 = 8,
  kEventUpdateDone = 9,
  kEventLoadingBegun = 10,
  kEventGameLoaded = 11,
};

// What the statistics report for an update the disk cannot hold
// (ERROR_DISK_FULL's number).
constexpr int64_t kDiskFullError = 112;

// Adapts the file system interface to the store interface the driver works with. It takes over the
// caller's reference: the constructor adds none, and the destructor releases the one it was given.
class FileSystemStageStore final : public IStageStore {
 public:
  explicit FileSystemStageStore(FileSystem::IFileSystem* fs) : fs_(fs) {}
  ~FileSystemStageStore() override { fs_->Release(); }

  unsigned GetState() override { return fs_->GetState(); }
  void GetFileVersions(const std::string& path, uint16_t& packaged, uint16_t& wanted) override {
    packaged = wanted = kNoVersion;
    // The outputs are set again after a failed call, so a value written before the failure cannot
    // pass for a version.
    if (!fs_->GetFileVersions(SharedString(path), &packaged, &wanted)) packaged = wanted = kNoVersion;
  }
  bool IsFileUpToDate(const std::string& path) override { return fs_->IsFileUpToDate(SharedString(path)); }
  bool VerifiesDownloads() override { return fs_->VerifiesDownloads(); }
  bool IsFileVerified(const std::string& path) override { return fs_->IsFileVerified(SharedString(path)); }
  // An announced release of 0 counts as none, so callers may print the number whenever this
  // returns true.
  bool GetAnnouncedRelease(uint32_t& release) override { return fs_->GetResourceVersion(&release) && release != 0; }
  bool GetBusiestBaseUrl(std::string& url) override { return fs_->GetBusiestBaseUrl(url); }
  bool IsFileUpdateFailed(const std::string& path) override { return fs_->IsFileUpdateFailed(SharedString(path)); }
  bool AddFileToGroup(const std::string& path, const std::string& group) override {
    return fs_->AddFileToGroup(SharedString(path), SharedString(group));
  }
  bool IsResourceGroup(const std::string& path) override { return fs_->IsResourceGroup(SharedString(path)); }
  bool IsResourceGroupReady(const std::string& path) override { return fs_->IsResourceGroupReady(SharedString(path)); }
  bool IsResourceGroupFailed(const std::string& path) override {
    return fs_->IsResourceGroupFailed(SharedString(path));
  }
  bool AddGroupToGroup(const std::string& path, const std::string& group) override {
    return fs_->AddGroupToGroup(SharedString(path), SharedString(group));
  }
  uint32_t GetRemainingFileCount() override { return fs_->GetRemainingFileCount(); }
  // The outputs stay untouched when there are no figures, which is why callers start both from 0
  // and also test the total before dividing by it.
  bool GetDownloadStatistics(uint64_t& total, uint64_t& done) override {
    FileSystem::ProgressRecord record{};
    if (!fs_->GetDownloadStatistics(&record)) return false;
    total = record.total;
    done = record.done;
    return true;
  }
  // Unlike IsDiskFull, this fills both figures whether or not the files fit, because the caller
  // needs them for the message when the answer is false.
  bool CheckDiskSpace(const std::vector<std::string>& paths, uint64_t& need, uint64_t& available) override {
    std::vector<SharedString> names;
    for (const std::string& path : paths) names.emplace_back(path);
    FileSystem::DiskSpace space;
    const bool fits = fs_->CheckDiskSpace(names, &space);
    need = space.need;
    available = space.available;
    return fits;
  }
  bool IsDiskFull(uint64_t& need, uint64_t& available) override {
    FileSystem::DiskSpace space;
    if (!fs_->IsDiskFull(&space)) return false;
    need = space.need;
    available = space.available;
    return true;
  }
  bool StartRepair() override { return fs_->StartRepair(); }
  bool GetRepairReport(FileSystem::RepairReport& report) override { return fs_->GetRepairReport(&report); }

 private:
  FileSystem::IFileSystem* fs_;
};

// The value starts at 0, so a key for which GetBool stores nothing reads as false.
bool Flag(const ConfigMgr& config, const std::string& key) {
  uint8_t value = 0;
  config.GetBool(key.c_str(), value);
  return value != 0;
}

// Callers take an empty result as "not configured". The numbered lists of servers, files and
// groups end at the first entry whose text is empty.
std::string Text(const ConfigMgr& config, const std::string& key) {
  std::string value;
  config.GetString(key.c_str(), value);
  return value;
}

std::wstring Wide(const ConfigMgr& config, const std::string& text) {
  std::wstring out;
  ToWide(text, config.CodePage(), out);
  return out;
}

std::string Ansi(const std::wstring& text) {
  std::string out;
  ToAnsi(text, out);
  return out;
}

// A fixed file version (most significant half first) as "a.b.c.d".
std::string VersionText(uint64_t version) {
  return std::to_string(version >> 48) + "." + std::to_string(version >> 32 & 0xFFFF) + "." +
         std::to_string(version >> 16 & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

std::wstring WithBackslash(std::wstring path) {
  // An empty path stays empty. A lone backslash would turn a file name appended to it into a path
  // from the root of the drive.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path;
}

// Inserts `text` right behind the first `after` in `line`; false when absent.
bool InsertAfter(std::wstring& line, const std::wstring& after, const std::wstring& text) {
  const size_t at = line.find(after);
  if (at == std::wstring::npos) return false;
  line.insert(at + after.size(), text);
  return true;
}

// The statistics value `name` for the login result: behind its own entry
// when the line has one, otherwise behind "Login=success;".
void InsertStatValue(std::wstring& line, const std::wstring& name, const wchar_t* value) {
  // Null means that there is no value and leaves the line alone, while an empty text is a value
  // and is written as "Client=;".
  if (value == nullptr) return;
  const std::wstring entry = name + L"=" + value + L";";
  // The leading semicolon keeps a search for Client from matching inside HaveClient. With the
  // value 2, "Login=success;Client=1;" becomes "Login=success;Client=1;Client=2;": the old entry
  // stays and the new one follows it.
  const size_t at = line.find(L";" + name + L"=");
  if (at != std::wstring::npos) {
    const size_t end = line.find(L';', at + 1);
    if (end == std::wstring::npos) {
      line += entry;
    } else {
      line.insert(end + 1, entry);
    }
    return;
  }
  InsertAfter(line, L"Login=success;", entry);
}

}  // namespace

// The returned store owns the pointer's reference from here on. Null is passed through as null, so
// a failed open can be tested on the result.
std::unique_ptr<IStageStore> WrapFileSystem(FileSystem::IFileSystem* file_system) {
  if (file_system == nullptr) return nullptr;
  return std::make_unique<FileSystemStageStore>(file_system);
}

// --- Pure pieces -------------------------------------------------------------

float ProgressAnimation::Shown(float target, float rate, uint32_t now) {
  // While the target stands still, the shown value creeps on by `rate` per second, at most 0.1
  // above the last real target. With target 0.4 and rate 0.005 it shows 0.45 after 10 seconds and
  // stops at 0.5 after 20. A changed target is returned as it is and may lie below what had been
  // crept to, so callers take the maximum with the bar's present position.
  if (std::fabs(target - last_real_) <= 0.0001f) {
    const float crept = target + static_cast<float>(now - changed_at_) * rate / 1000.0f;
    return std::min(last_real_ + 0.1f, crept);
  }
  last_real_ = target;
  changed_at_ = now;
  return target;
}

// For `random` between 0 and 32767 a sweep lasts 300 to 3000 ms: 16384 gives 1500 ms, and small
// values are raised to 300 so that the bar does not flicker.
void SubBarSweep::Restart(uint32_t now, int random) {
  start_ = now;
  end_ = now + static_cast<uint32_t>(std::max(300, random * 3000 / 32767));
}

float SubBarSweep::Step(uint32_t now, int random) {
  // The signed difference keeps the comparison right when the millisecond counter wraps around
  // between start and end. Equal ends mean that no sweep has been started, and catching them here
  // also keeps the division below from dividing by zero. The step that finds the sweep over shows
  // a full bar and starts the next one.
  if (end_ == start_ || static_cast<int32_t>(now - end_) > 0) {
    Restart(now, random);
    return 1.0f;
  }
  return static_cast<float>(now - start_) / static_cast<float>(end_ - start_);
}

// The value runs up to the next comma, slash or semicolon, or to the end of the line:
// "ProductName=abc;x=1" gives "abc". The result is empty when the key is absent, and BeginUpdate
// then takes the configured product.
std::wstring ProductFromCommandLine(const std::wstring& command_line) {
  static const std::wstring kKey = L"ProductName=";
  const size_t at = command_line.find(kKey);
  if (at == std::wstring::npos) return L"";
  const size_t begin = at + kKey.size();
  const size_t end = command_line.find_first_of(L",/;", begin);
  return command_line.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
}

// The first-run and client id entries go directly behind "Login=success;", so what is inserted
// later stands further left. A bare "Login=success;" on a first run with client id 7 becomes
// "Login=success;ClientID=7;FirstRun=true;". Without that marker these two entries are left out.
std::wstring BuildLoginResult(const std::wstring& command_line, bool first_run, const wchar_t* have_client,
                              const wchar_t* client, const std::wstring& client_id) {
  std::wstring line = command_line;
  if (first_run) InsertAfter(line, L"Login=success;", L"FirstRun=true;");
  InsertStatValue(line, L"HaveClient", have_client);
  InsertStatValue(line, L"Client", client);
  if (!client_id.empty()) InsertAfter(line, L"Login=success;", L"ClientID=" + client_id + L";");
  return line;
}

std::wstring RestartArguments(const std::wstring& command_line, bool first_run, bool after_self_update,
                              const std::wstring& identity, const std::wstring& own_path) {
  // Read the line the way the restarted loader will: a switch it already
  // carries in any letter case is not added again.
  const CommandLineSwitches given = ParseCommandLine(command_line.c_str()).switches;
  // A first run after a self update with identity "a" collects
  // "/firstrun;/checkinstall;/identify=a;". The last two switches carry values, and they are added
  // whenever their value is not empty, whatever the line already holds.
  std::wstring switches;
  if (first_run && !given.first_run) switches += L"/firstrun;";
  if (after_self_update && !given.check_install) switches += L"/checkinstall;";
  if (!identity.empty()) switches += L"/identify=" + identity + L";";
  if (!own_path.empty()) switches += L"/removeinstallfile=" + own_path + L";";
  return InsertSwitches(command_line, switches);
}

// The results are keys for ShowMessage, not the text the player reads. Null marks a state without
// a message, which ShowStoreState treats as a failed update.
const char* StoreStateText(unsigned state) {
  switch (state) {
    case FileSystem::kStateLoading: return "load_local_file_list";
    case FileSystem::kStateVerifying: return "check_file_content";
    case FileSystem::kStateReserved: return "collect_file_garbage";
    case FileSystem::kStateCheckingOut: return "check_out_package_files";
    case FileSystem::kStateUpdatePreparing: return "sync_update_infomation";
    case FileSystem::kStateUpdateVersionFile: return "updating_version_file";
    case FileSystem::kStateReady: return "ready_for_update";
    default: return nullptr;
  }
}

// --- The driver ---------------------------------------------------------------

StageDriver::StageDriver(ILauncherView& view, StageServices services)
    : IdleLauncherStages(view), view_(view), services_(std::move(services)) {}

// Once CreateUpdateStore has set work_directory_ it ends in a separator, and callers append file
// names to the result directly. The reference is to a member, so its content changes when another
// product's store is created.
const std::wstring& StageDriver::WorkDir() const {
  // Before a stage has prepared its product's folder, the launcher's.
  return work_directory_.empty() ? view_.WorkDirectory() : work_directory_;
}

StageDriver::~StageDriver() {
  // A launcher that ends in the middle of a stage releases its store.
  store_.reset();
}

// Collects the figures for a detailed report from the configuration, the user environment and,
// when one is open, the store. It sends nothing itself: Report, ReportFailure and their like call
// it first and then trigger the sending.
void StageDriver::FillStatDetail(const char* stage, const char* result, int64_t error) {
  StatManager* stats = services_.stats;
  if (stats == nullptr || !stats->Detailed()) return;
  const std::string product =
      update_product_.empty() ? Text(*services_.config, "Config.ProductName") : Ansi(update_product_);
  const uint32_t now = Now();
  // -1 stands for "not known" in these three and is what gets reported when no store is open or it
  // has no figures yet.
  int64_t bytes = -1, speed = -1;
  int manifest = -1;
  uint32_t announced = 0;
  bool has_announced = false;
  uint16_t held = kNoVersion;
  std::string base_url;
  if (store_) {
    store_->GetBusiestBaseUrl(base_url);
    uint64_t total = 0, done = 0;
    if (store_->GetDownloadStatistics(total, done)) {
      bytes = static_cast<int64_t>(done);
      const uint32_t elapsed = now - stage_start_;
      // Bytes per second over the time since the stage began: 5,000,000 bytes after 2,000 ms give
      // 2,500,000. In the very millisecond the stage starts the speed stays -1, which also avoids
      // a division by zero.
      if (elapsed > 0 && done > 0) speed = static_cast<int64_t>(done * 1000 / elapsed);
    }
    manifest = store_->VerifiesDownloads() ? 1 : 0;
    has_announced = store_->GetAnnouncedRelease(announced);
    // The release the work folder holds is the version of its version file.
    uint16_t wanted = kNoVersion;
    store_->GetFileVersions(kVersionFileName, held, wanted);
  }
  const std::optional<uint64_t> file_version = services_.user->FileVersion(services_.user->ExecutablePath());
  const std::string loader = file_version ? FormatFileVersion(*file_version) : std::string();
  const uint32_t stage_ms = now - stage_start_, run_ms = now - services_.process_start_tick;
  // The product, stage, result, times and byte figures are overwritten on each call. The loader
  // version, the releases and the base URL are written only when known, so a call without a store
  // does not wipe what an earlier one found.
  stats->UpdateDetail([&](StatDetail& d) {
    d.client_id = Ansi(WorkDirectory(*services_.user, *services_.config).GetClientId());
    d.product = product;
    if (!loader.empty()) d.loader_version = loader;
    if (has_announced) d.release_announced = std::to_string(announced);
    if (held != kNoVersion && held != 0) d.release_held = std::to_string(held);
    if (!base_url.empty()) d.base_url = base_url;
    d.stage = stage;
    d.result = result;
    d.error_code = error;
    d.stage_ms = stage_ms;
    d.run_ms = run_ms;
    d.bytes = bytes;
    d.base_url_speed = speed;
    d.manifest_checked = manifest;
  });
}

// The event is remembered even when no statistics service is present, so ReportOnce behaves the
// same either way. The details are filled in before the event goes out, using the current stage
// name and start time.
void StageDriver::Report(unsigned event) {
  reported_.insert(event);
  FillStatDetail(stage_name_, "ok", 0);
  if (services_.stats != nullptr) services_.stats->ReportStage(event);
}

// Failures have no number among the stage events. They travel as a detail record, so without
// detailed statistics nothing is sent.
void StageDriver::ReportFailure(const char* stage, int64_t error) {
  if (services_.stats == nullptr || !services_.stats->Detailed()) return;
  FillStatDetail(stage, "failed", error);
  services_.stats->ReportDetailOnly(kStatStageFailed);
}

// The stages never clear reported_, so an update that is run again, for instance for a repair,
// does not send these events a second time. Events sent through Report do go out again.
void StageDriver::ReportOnce(unsigned event) {
  if (reported_.count(event) == 0) Report(event);
}

void StageDriver::ReportLoginFromCommandLine() {
  WorkDirectory work(*services_.user, *services_.config);
  // The client id is fetched before MarkNewClientId is called, so the start report carries the id
  // as it stood beforehand. An empty id is passed on as null.
  const std::string id = Ansi(work.GetClientId());
  FillStatDetail("login", "ok", 0);
  if (services_.stats != nullptr) services_.stats->ReportStart(id.empty() ? nullptr : id.c_str());
  work.MarkNewClientId();
  Report(kEventLoginSuccess);
}

// Builds the store's settings for one product and opens it. Null comes back when the name is empty
// or cannot be converted, when the work folder cannot be prepared, or when no opener is set. As a
// side effect work_directory_ moves to this product's folder, and it stays there even if opening
// fails afterwards.
std::unique_ptr<IStageStore> StageDriver::CreateUpdateStore(const std::wstring& product_w) {
  if (product_w.empty()) return nullptr;
  const ConfigMgr& config = *services_.config;
  // The registry and the folders take the name as it is; the update servers
  // get it in the configuration's code page, as the configuration holds it,
  // so the self update and the update stage ask for the same product.
  std::string product;
  if (!FromWide(product_w, config.CodePage(), product) || product.empty()) return nullptr;

  std::wstring game_dir;
  // With a registered game folder "D:\Game" the base package is "D:\Game\data.pak". Without one,
  // or with an empty entry, the bare file name is used.
  std::wstring base_package = L"data.pak";
  if (services_.user->ReadRegistryString(RegistryRoot::kCurrentUser, kGamePathKey, product_w, game_dir)) {
    base_package = WithBackslash(game_dir) + L"data.pak";
  }

  WorkDirectory work(*services_.user, config);
  std::wstring work_directory;
  if (!work.PrepareWorkDirectory(product_w, work_directory)) return nullptr;
  work_directory_ = WithBackslash(work_directory);

  FileSystem::FileSystemInitParams params;
  params.product_name = SharedString(product);
  params.root_directory = SharedString(Ansi(work_directory_));
  params.update_package_base_name = SharedString("data");
  params.update_package_extension = SharedString("pak");
  params.base_packages.push_back(SharedString(Ansi(base_package)));
  // Servers are numbered from 1 without gaps: the first number that has no address ends the list,
  // so a Server4 behind a missing Server3 is not read.
  for (int n = 1;; ++n) {
    const std::string prefix = "Config.Update.UpdateServers.Server" + std::to_string(n);
    const std::string address = Text(config, prefix + ".Address");
    if (address.empty()) break;
    // Declared inside the loop so that a server without a port of its own gets 9009 rather than
    // the port of the server before it.
    uint32_t port = 9009;
    config.GetUnsigned((prefix + ".Port").c_str(), port);
    FileSystem::UpdateServerAddress server;
    server.name = SharedString(address);
    server.port = static_cast<uint16_t>(port);
    params.update_servers.push_back(server);
  }
  FileSystem::UpdateGroupDescription group;
  group.name = SharedString(kDefaultGroup);
  group.queue_at_back = true;
  group.background = false;
  params.update_groups.push_back(group);
  params.log_system = services_.store_log;
  params.allocator = services_.allocator;
  params.content_converter = services_.converter;
  params.download_unit = kDownloadUnit;
  // The one variable serves the settings that follow. Its default is assigned before each read;
  // without that, a setting absent from the configuration would take over the previous setting's
  // number.
  uint32_t value = 5;
  config.GetUnsigned("Config.Update.MaxUpdateThreadCount", value);
  params.update_thread_count = value;
  // The defaults are 20,971,520 here and 104,857,600 for delta packages below.
  value = 0x1400000;
  config.GetUnsigned("Config.Update.MaxPackageSize", value);
  params.max_package_size = value;
  value = 0x6400000;
  config.GetUnsigned("Config.Update.MaxDeltaPackageSize", value);
  params.max_delta_package_size = value;
  // Operators may lower the attempts a failing file gets (never below one);
  // 100 unless configured.
  value = kRetryBudget;
  config.GetUnsigned("Config.Update.RetryBudget", value);
  params.retry_budget = std::max<uint32_t>(value, 1);
  // Bandwidth: 0 sets no cap; the playing rate holds background work back
  // while the game runs.
  value = 0;
  config.GetUnsigned("Config.Update.MaxBytesPerSecond", value);
  params.max_bytes_per_second = value;
  value = FileSystem::kDefaultPlayingBytesPerSecond;
  config.GetUnsigned("Config.Update.PlayingBytesPerSecond", value);
  params.playing_bytes_per_second = value;
  params.recompress_thread_count = kRecompressThreads;
  params.run_time_update = 1;
  params.check_out_stage = 1;
  // Empty without "Config.Update.PublisherKey": downloads then go unchecked.
  params.publisher_key = SharedString(PublisherKey(config));
  params.min_release = MinRelease(config);
  // The space check before the update: on unless switched off; the reserve
  // is what the player keeps free beyond what the update needs.
  uint8_t check_space = 1;
  config.GetBool("Config.Update.CheckDiskSpace", check_space);
  params.check_disk_space = check_space;
  value = 0;
  config.GetUnsigned("Config.Update.DiskSpaceReserve", value);
  params.disk_space_reserve = value;
  // An unset opener gives null, which the Begin methods handle like any other failure to open.
  return services_.open_store ? services_.open_store(params) : nullptr;
}

// Moves the main bar forward towards the target, at most to `cap`, and never back. It returns
// whether the bar really moved, reading the position back from the view, so that callers refresh
// the percentage message only when there is something new.
bool StageDriver::Advance(float target, float rate, float cap) {
  float shown = animation_.Shown(target, rate, Now());
  shown = std::min(shown, cap);
  const float before = view_.MainProgress();
  const float main = std::max(before, shown);
  if (main == before) return false;
  view_.SetMainProgress(main);
  return view_.MainProgress() != before;
}

void StageDriver::Sweep() { view_.SetSubProgress(sweep_.Step(Now(), services_.random())); }

// The common end of a failed stage. It reports the failure, drops any repair and puts the view
// into kLauncherError. It does not release the store, and a step that calls it has to return at
// once.
void StageDriver::ShowUpdateError() {
  // The store's state names the update error; a file or group the engine
  // gave up on leaves the store ready, reported as 1.
  const unsigned state = store_ ? store_->GetState() : 0;
  ReportFailure(stage_name_, state == FileSystem::kStateReady ? 1 : state);
  // Both flags have to go, because RepairFiles ignores the button while either is set and the
  // player could then not ask for a repair after this error.
  repairing_ = repair_wanted_ = false;
  view_.ShowMessage("update_error");
  view_.SetState(kLauncherError);
  std::wstring title, text;
  // Closing depends on the box: when either text is missing no box appears, and the launcher stays
  // open with the short message set above.
  if (services_.strings->GetText("update_error_title", title) && services_.strings->GetText("update_error", text)) {
    view_.ShowBox(text, title);
    // With a repair button the player may still repair the files.
    if (!view_.HasRepairButton()) view_.CloseLauncher();
  }
}

namespace {
// Rounds up to whole mebibytes: 1,048,576 bytes give 1 and 1,048,577 give 2. The result is held to
// the largest int because the message functions take ints.
int MiB(uint64_t bytes) { return static_cast<int>(std::min<uint64_t>((bytes + (1u << 20) - 1) >> 20, 0x7FFFFFFF)); }
}  // namespace

// The counterpart of ShowUpdateError for a full disk, with a fixed error number and both figures
// in the message. It too leaves the view in kLauncherError, so the calling step has to return.
void StageDriver::ShowDiskFull(uint64_t need, uint64_t available) {
  ReportFailure(stage_name_, kDiskFullError);
  repairing_ = repair_wanted_ = false;
  // Rounded up for what is needed and down for what is free: the figures
  // never make it look as if it fitted.
  const int need_mib = MiB(need);
  // A need of 10 MiB plus one byte against exactly 10 MiB free reads as 11 and 10, where ordinary
  // rounding would show 10 and 10.
  const int free_mib = static_cast<int>(std::min<uint64_t>(available >> 20, 0x7FFFFFFF));
  // When the message with numbers cannot be shown, the general update error stands in, so the
  // player is not left with the text of the last progress step.
  if (!view_.ShowMessageNumbers("disk_full", need_mib, free_mib)) view_.ShowMessage("update_error");
  view_.SetState(kLauncherError);
  std::wstring title, format;
  if (services_.strings->GetText("update_error_title", title) && services_.strings->GetText("disk_full", format)) {
    // The order has to match the text: the need first, then the free space, as in the call to
    // ShowMessageNumbers above.
    const int numbers[] = {need_mib, free_mib};
    view_.ShowBox(FormatWithNumbers(format, numbers, 2, 2047), title);
    if (!view_.HasRepairButton()) view_.CloseLauncher();
  }
}

// --- Repair -------------------------------------------------------------------

void StageDriver::RepairFiles() {
  // A request is only noted here, and RepairStep carries it out once the store is ready. A second
  // press while one is waiting or running has no effect.
  if (repair_wanted_ || repairing_) return;
  LogMgr::Instance().Print(INF, "Repair files.");
  repair_wanted_ = true;
  const int state = view_.State();
  if (state == kLauncherError) {
    // The update stage runs again and repairs first.
    if (!BeginUpdate()) {
      repair_wanted_ = false;
      view_.SetState(kLauncherError);
    }
  } else if (state == kLauncherLogin) {
    // During login the request stays noted and is carried out when the update stage that follows
    // has a ready store.
    view_.ShowMessage("repair_after_login");
  } else if (state != kLauncherUpdate) {
    // In the remaining states, such as the self update or loading, the request is forgotten
    // instead of surfacing at some later stage.
    repair_wanted_ = false;
  }
}

// Returns true while a repair takes up the step, and UpdateStep then does nothing else. False
// means that no repair runs, that one could not start yet or that it has just ended, and the
// normal update work goes on in the same call.
bool StageDriver::RepairStep() {
  if (!store_) return false;
  if (repair_wanted_ && !repairing_) {
    if (!store_->StartRepair()) return false;  // tried again on the next step
    repair_wanted_ = false;
    repairing_ = true;
    // An update that had already finished counts as open again, so its completion is checked anew
    // after the repair.
    stage_done_ = false;
    view_.SetMainProgress(0.0f);
    view_.SetSubProgress(0.0f);
  }
  if (!repairing_) return false;
  FileSystem::RepairReport report;
  if (!store_->GetRepairReport(report)) {
    repairing_ = false;
    return false;
  }
  // The main bar runs over the whole repair (the check to one half, the
  // fetch to the end); the sub bar over the part that runs.
  float part;
  if (report.checking) {
    // With 50 of 200 checked the part is 0.25: the sub bar stands at 0.25, the main bar at 0.125
    // and the message says 25. A total of 0 means that nothing has been counted yet and shows as
    // 0.
    part = report.check_total == 0 ? 0.0f : static_cast<float>(double(report.check_done) / double(report.check_total));
    view_.SetSubProgress(part);
    view_.SetMainProgress(part * 0.5f);
    view_.ShowMessageNumber("repair_checking", static_cast<int>(part * 100));
    return true;
  }
  if (report.active) {
    uint64_t total = 0, done = 0;
    // Half of the fetch done puts the main bar at 0.75, as the second half of the bar belongs to
    // this phase.
    part = store_->GetDownloadStatistics(total, done) && total != 0 ? static_cast<float>(double(done) / double(total))
                                                                    : 0.0f;
    view_.SetSubProgress(part);
    view_.SetMainProgress(0.5f + part * 0.5f);
    view_.ShowMessageNumber("repair_fetching", static_cast<int>(part * 100));
    return true;
  }
  LogMgr::Instance().Print(INF, "Repair done: %u files checked, %u missing, %u damaged, %u written again.",
                           report.files, report.missing, report.damaged, report.rewritten);
  repairing_ = false;
  // The stage goes on as after any update: the requested files are current
  // now, or their failure shows.
  requests_made_ = false;
  // Since requests_made_ is now clear, the UpdateStep that called this walks the configured files
  // and groups again in the same call.
  return false;
}

void StageDriver::ShowStoreState(unsigned state) {
  const char* key = StoreStateText(state);
  // A state without a text is taken for an error and moves the view to kLauncherError. Callers
  // therefore check the view's state afterwards instead of a return value.
  if (key == nullptr) {
    ShowUpdateError();
  } else {
    view_.ShowMessage(key);
  }
}

// --- Self update ------------------------------------------------------------

bool StageDriver::BeginSelfUpdate() {
  // A store left from an earlier attempt is released before a new one is opened. False from here
  // means that there is no product name or no store, and the view's state has then not been
  // changed.
  EndSelfUpdate();
  LogMgr::Instance().Print(INF, "Begin self update.");
  std::wstring product;
  services_.config->GetWideString("Config.ProductName", product);
  if (product.empty()) return false;
  // The store may move the running loader's file aside and write the new one
  // at its path: the running loader's version is read while it still lies there.
  if (!own_file_version_read_ && services_.user != nullptr) {
    // Read once and kept for the driver's lifetime, since a second self update might find the new
    // file at that path. The separate flag tells "read, but the file has no version" from "not
    // read yet".
    own_file_version_ = services_.user->FileVersion(services_.user->ExecutablePath());
    own_file_version_read_ = true;
  }
  store_ = CreateUpdateStore(product);
  if (!store_) {
    EndSelfUpdate();
    return false;
  }
  const uint32_t now = Now();
  stage_start_ = now;
  stage_name_ = "selfupdate";
  animation_.Reset(0.0f, now);
  // loader_replaced_ says that a new loader was requested in this run. Together with stage_done_
  // it decides whether RestartLoader reports a self update and adds the check-install switch.
  stage_done_ = loader_replaced_ = requests_made_ = false;
  view_.SetMainProgress(0.0f);
  sweep_.Restart(now, services_.random());
  view_.SetSubProgress(0.0f);
  view_.SetState(kLauncherSelfUpdate);
  return true;
}

void StageDriver::EndSelfUpdate() {
  if (!store_) return;
  store_.reset();
  LogMgr::Instance().Print(INF, "End self update.");
}

// The first step that finds the store ready decides whether the loader needs fetching, and later
// ones wait for the file, check it and move the bars. True means that the loader question is
// settled, either way. After a failure the result is false and the view is in kLauncherError.
bool StageDriver::SelfUpdateStep() {
  if (!store_) return false;
  LogMgr& log = LogMgr::Instance();
  unsigned state = store_->GetState();
  if (state == FileSystem::kStateReady && !requests_made_) {
    loader_name_ = Text(*services_.config, "Config.GameLoader.Name");
    if (loader_name_.empty()) {
      ShowUpdateError();
      return false;
    }
    uint32_t own = 0;
    services_.config->GetUnsigned("Config.GameLoader.Version", own);
    uint16_t packaged = kNoVersion, wanted = kNoVersion;
    store_->GetFileVersions(loader_name_, packaged, wanted);
    log.Print(INF, "Self file %s Current version %u, Version %u, Self version %u.", loader_name_.c_str(),
              static_cast<unsigned>(packaged), static_cast<unsigned>(wanted), own);
    // Three numbers meet here: `own` is what the configuration gives as the loader's version,
    // `wanted` is what the store asks for, and `up` says whether the copy in the store's folder is
    // current.
    bool up = store_->IsFileUpToDate(loader_name_);
    if (up && wanted != own && !MayRun(loader_name_)) {
      up = false;  // requested below: it runs only once verified
    } else if (up && wanted != own) {
      // The store already holds the new loader; it runs once it is the work copy.
      WorkDirectory work(*services_.user, *services_.config);
      // The copy has to come before the test below, which asks whether the launcher is running
      // from the work copy.
      work.CopyIntoWorkDirectory(WorkDir() + Wide(*services_.config, loader_name_));
      // Clearing `up` sends a loader that is already current through the request branch. The file
      // then counts as new and passes the same checks as a downloaded one before the stage is
      // done.
      if (work.IsRunningFromWorkCopy()) up = false;
    }
    // A wanted version of 0 or one equal to the configured version needs no fetch. With own 12 and
    // wanted 13 and no current copy the loader is requested; with wanted 12 the stage is done at
    // once.
    if (up || wanted == 0 || wanted == own) {
      log.Print(INF, "Self file %s Is ready not need update.", loader_name_.c_str());
      stage_done_ = true;
    } else {
      store_->AddFileToGroup(loader_name_, kDefaultGroup);
      log.Print(INF, "Update file %s", loader_name_.c_str());
      loader_replaced_ = true;
    }
    // Set for both outcomes, so the decision is made once per self update and the later steps only
    // watch the result.
    requests_made_ = true;
  }
  if (state != FileSystem::kStateReady) {
    // Decided on this step's reading, told from a fresh one: a store that has
    // just become ready says so.
    ShowStoreState(store_->GetState());
    // ShowStoreState may have turned the state into an error. Going on would then move the bars
    // behind the error message.
    if (view_.State() != kLauncherSelfUpdate) return false;
  }
  if (requests_made_ && !stage_done_) {
    remaining_ = store_->GetRemainingFileCount();
    peak_remaining_ = std::max(peak_remaining_, remaining_);
    // An empty queue alone is not enough, because a file the store gave up on may also leave
    // nothing waiting. The file itself has to be current too.
    if (remaining_ == 0 && store_->IsFileUpToDate(loader_name_)) {
      if (!MayRun(loader_name_)) {
        // With a publisher key only a loader that came through verified
        // packages is started; the running one stays.
        log.Print(ERR, "Self file %s was not verified: it is not started.", loader_name_.c_str());
        ShowUpdateError();
        return false;
      }
      const std::wstring delivered = WorkDir() + Wide(*services_.config, loader_name_);
      // The version check comes after the store has written the file. On a refusal the old file is
      // therefore put back first, and the error is shown after that.
      if (!MayStartLoader(delivered)) {
        PutBackRunningLoader(delivered);
        ShowUpdateError();
        return false;
      }
      stage_done_ = true;
    } else if (loader_replaced_ && store_->IsFileUpdateFailed(loader_name_)) {
      // A new loader that cannot be had (a damaged or truncated download
      // among them) never replaces the running one: the update has failed.
      log.Print(ERR, "Update file %s failed.", loader_name_.c_str());
      ShowUpdateError();
      return false;
    }
  }

  float target;
  const uint32_t now = Now();
  // A requested loader takes the bar from 0.05 to 0.90: half the bytes give 0.475, and a finished
  // stage gives 0.90. The total is tested first because it is 0 until the store knows what it will
  // fetch.
  if (state == FileSystem::kStateReady && loader_replaced_) {
    float value = 0.0f;
    uint64_t total = 0, done = 0;
    if (stage_done_) {
      value = 1.0f;
    } else if (store_->GetDownloadStatistics(total, done) && total != 0) {
      value = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    }
    target = 0.85f * value + 0.05f;
  } else {
    // Before any request the bar rises with the time since the process started and reaches 0.05
    // after 3 seconds.
    target = std::min(0.05f, static_cast<float>(now - services_.process_start_tick) * 0.05f / 3000.0f);
  }
  // Without a new loader the bar ends at 0.1 at most, which is where BeginUpdate starts the next
  // stage's bar.
  const bool changed = Advance(target, 0.005f, loader_replaced_ ? 1.0f : 0.1f);
  Sweep();
  if (changed && state == FileSystem::kStateReady) {
    view_.ShowMessageNumber("update_resource_progress", static_cast<int>(view_.MainProgress() * 100));
  }
  return stage_done_;
}

void StageDriver::RestartLoader() {
  const ConfigMgr& config = *services_.config;
  IUserEnvironment& user = *services_.user;
  std::wstring program = WorkDir() + Wide(config, Text(config, "Config.GameLoader.Name"));
  // When the work folder holds no loader, the running executable is started again instead.
  if (!user.FileExists(program)) program = user.ExecutablePath();
  // "After a self update" needs both flags: a loader that was requested but never passed its
  // checks does not count.
  const std::wstring arguments = RestartArguments(
      view_.CommandLine(), view_.FirstRun(), loader_replaced_ && stage_done_, services_.identity, services_.own_path);
  // A loader older than the running one is passed over here as well, because the file in the work
  // folder need not come from this run's self update.
  if (!MayStartLoader(program)) program = user.ExecutablePath();
  WorkDirectory(user, config).CopyIntoWorkDirectory(program);
  if (loader_replaced_ && stage_done_ && services_.stats != nullptr && services_.stats->Detailed()) {
    FillStatDetail("selfupdate", "ok", 0);
    services_.stats->ReportDetailOnly(kStatSelfUpdated);
  }
  // Starting a program may wait up to ten seconds for it to come up: the
  // launcher leaves the screen first instead of standing frozen there.
  view_.HideWindow();
  LogMgr::Instance().Print(INF, "Restart %s.", Ansi(program).c_str());
  if (!services_.start_loader || !services_.start_loader(program, arguments, WorkDir())) {
    // Nothing runs on: the player must learn that the update went wrong.
    LogMgr::Instance().Print(ERR, "Start %s failed.", Ansi(program).c_str());
    // The window comes back before the error is shown, otherwise the message would appear in a
    // hidden launcher.
    view_.ShowWindowAgain();
    ShowUpdateError();
    return;
  }
  // Reached only after the new program was started, so a failed start never leaves the player
  // without a launcher.
  view_.CloseLauncher();
}

// --- Resource update --------------------------------------------------------

bool StageDriver::BeginUpdate() {
  // Any store still open is released before the new one is created. RepairFiles relies on this
  // when it starts the stage again after an error.
  EndUpdate();
  LogMgr::Instance().Print(INF, "begin Update.");
  update_product_ = ProductFromCommandLine(view_.CommandLine());
  // The name becomes a folder of the per-user directory and a registry value
  // name: anything but one plain folder name could move the store, and the
  // game loaded from it, elsewhere.
  if (!update_product_.empty() && !IsPlainName(update_product_)) {
    LogMgr::Instance().Print(WAR, "ProductName %s refused, the configured product is updated.",
                             Ansi(update_product_).c_str());
    update_product_.clear();
  }
  // Covers both an absent name and one refused above. Only when the configuration has none either
  // does the stage fail to begin.
  if (update_product_.empty()) services_.config->GetWideString("Config.ProductName", update_product_);
  if (update_product_.empty()) return false;
  store_ = CreateUpdateStore(update_product_);
  if (!store_) {
    EndUpdate();
    return false;
  }
  const uint32_t now = Now();
  stage_start_ = now;
  stage_name_ = "update";
  files_requested_ = stage_done_ = requests_made_ = false;
  requested_.clear();
  // The animation and the bar have to start from the same value, or the first step would take the
  // difference for a jump of the target.
  animation_.Reset(0.1f, now);
  view_.SetMainProgress(0.1f);
  sweep_.Restart(now, services_.random());
  view_.SetSubProgress(0.0f);
  view_.SetState(kLauncherUpdate);
  if (view_.MaximiseRuleHolds()) view_.SwitchToLoadingSkin();
  // Sent last, because the details use the stage name, start time and product set above.
  Report(kEventUpdateBegun);
  return true;
}

void StageDriver::EndUpdate() {
  if (!store_) return;
  store_.reset();
  LogMgr::Instance().Print(INF, "End Update.");
}

// An empty list counts as finished, so an update with nothing to fetch completes in the step that
// made the requests. The list mixes files and groups, and the store is asked for each name which
// of the two it is.
bool StageDriver::UpdateFinished() {
  for (const std::string& name : requested_) {
    const bool finished =
        store_->IsResourceGroup(name) ? store_->IsResourceGroupReady(name) : store_->IsFileUpToDate(name);
    if (!finished) return false;
  }
  return true;
}

// The order matters: a full disk ends the stage in whatever state the store is, a running repair
// takes the whole step, and only then are requests made and results checked. True is returned once
// everything requested is current, and false while waiting and after a failure.
bool StageDriver::UpdateStep() {
  if (!store_) return false;
  LogMgr& log = LogMgr::Instance();
  const ConfigMgr& config = *services_.config;
  unsigned state = store_->GetState();
  // A write that failed for want of space (the version file's too) ends the
  // update with both figures.
  uint64_t full_need = 0, full_free = 0;
  if (store_->IsDiskFull(full_need, full_free)) {
    log.Print(ERR, "The disk filled up during the update: %" PRIu64 " bytes needed, %" PRIu64 " free.", full_need,
              full_free);
    ShowDiskFull(full_need, full_free);
    return false;
  }
  if (state == FileSystem::kStateReady && RepairStep()) return false;
  if (state == FileSystem::kStateReady) {
    if (!requests_made_) {
      // Without a callback the system counts as a newer one, so entries marked "no_xp" are used
      // and those marked "xp" are passed over.
      const bool old_windows = services_.windows_xp_or_older && services_.windows_xp_or_older();
      for (int n = 1;; ++n) {
        const std::string prefix = "Config.Update.Files.File" + std::to_string(n);
        const std::string name = Text(config, prefix + ".Name");
        if (name.empty()) break;
        const std::string system = Text(config, prefix + ".System");
        // An entry with any other text, or none, applies to every system. Skipping keeps the
        // numbering going; only a missing name ends the list.
        if ((system == "xp" && !old_windows) || (system == "no_xp" && old_windows)) continue;
        // With a key a held copy that did not come through checked packages
        // is dropped by the check and requested again.
        if (store_->IsFileUpToDate(name) && MayRun(name)) continue;
        // A system library that already loads on this machine is not fetched, even though the
        // store holds no current copy.
        if (Flag(config, prefix + ".SystemDll") && services_.system_dll_loads &&
            services_.system_dll_loads(Wide(config, name))) {
          continue;
        }
        requested_.push_back(name);
      }
      const size_t file_count = requested_.size();
      for (int n = 1;; ++n) {
        const std::string name = Text(config, "Config.Update.ResourceGroups.Group" + std::to_string(n) + ".Name");
        if (name.empty()) break;
        if (store_->IsResourceGroupReady(name)) continue;
        requested_.push_back(name);
      }
      // Nothing is fetched for an update the disk cannot hold.
      uint64_t need = 0, available = 0;
      // The whole list is checked at once and before the first request, as single files might fit
      // where their sum does not.
      if (!requested_.empty() && !store_->CheckDiskSpace(requested_, need, available)) {
        log.Print(ERR, "Not enough disk space: the update needs %" PRIu64 " bytes, %" PRIu64 " are free.", need,
                  available);
        // Marks the requests as made although none were, so that another step would not collect
        // the list and show the box again.
        requests_made_ = true;
        ShowDiskFull(need, available);
        return false;
      }
      for (size_t i = 0; i < requested_.size(); ++i) {
        const std::string& name = requested_[i];
        if (i < file_count) {
          store_->AddFileToGroup(name, kDefaultGroup);
          log.Print(INF, "Update file %s", name.c_str());
        } else {
          store_->AddGroupToGroup(name, kDefaultGroup);
          log.Print(INF, "Update Resource group %s", name.c_str());
        }
        // Switches the bar from elapsed time to download figures. It stays false when there was
        // nothing to fetch.
        files_requested_ = true;
      }
      requests_made_ = true;
      // The time allowance in the bar's formula counts from the requests, not from the stage's
      // beginning, which also covers opening the store.
      update_start_ = Now();
    }
    remaining_ = store_->GetRemainingFileCount();
    peak_remaining_ = std::max(peak_remaining_, remaining_);
    if (remaining_ == 0 && !stage_done_ && UpdateFinished()) {
      stage_done_ = true;
      // Has to run while the store is open, since the answers come from it and MayRun says no
      // without a store when a publisher key is set.
      GateGameModules();
      view_.Flash();
      ReportOnce(kEventPast30);
      ReportOnce(kEventPast60);
      Report(kEventUpdateDone);
    }
    if (!stage_done_) {
      // A file or group that the engine gave up on never becomes current:
      // the update has failed rather than waiting for ever.
      for (const std::string& name : requested_) {
        const bool failed =
            store_->IsResourceGroup(name) ? store_->IsResourceGroupFailed(name) : store_->IsFileUpdateFailed(name);
        if (failed) {
          log.Print(ERR, "Update %s failed.", name.c_str());
          ShowUpdateError();
          return false;
        }
      }
    }
  } else {
    // The fresh reading also replaces `state` for the rest of this step, where SelfUpdateStep goes
    // on with its first reading. A store that has just become ready may thus already show a
    // percentage, while its files are requested on the next step.
    state = store_->GetState();
    ShowStoreState(state);
    if (view_.State() != kLauncherUpdate) return false;
  }

  const uint32_t now = Now();
  float target;
  if (state == FileSystem::kStateReady && files_requested_) {
    target = 0.0f;
    uint64_t total = 0, done = 0;
    if (store_->GetDownloadStatistics(total, done) && total != 0) {
      const double t = static_cast<double>(total);
      // Time is worth a third of the bar and bytes two thirds, so it moves even before data
      // arrives. With 500 of 1,000 bytes after 5 seconds the allowance is 250 and the value (250 +
      // 500) / 1,500 = 0.5, which puts the target at 0.525, or at 0.475 with the shared bar. After
      // 10 seconds with all bytes there the value is 1 and the target 0.90 or 0.80.
      const double elapsed = std::min<uint32_t>(now - update_start_, 10000);
      const double allowance = elapsed * (t * 0.5) / 10000.0;
      const double value = (allowance + static_cast<double>(done)) / (t + t * 0.5);
      const bool same_bar = Flag(config, "Config.UseTheSameProgressBarWhenLoading");
      target = static_cast<float>((same_bar ? 0.65 : 0.75) * value + 0.15);
    }
  } else {
    // Rises with the time since the process started and reaches its limit of 0.15 after 9 seconds,
    // which is where the download part begins.
    target = std::min(0.15f, static_cast<float>(now - services_.process_start_tick) * 0.05f / 3000.0f);
  }
  const float before = view_.MainProgress();
  const float shown = animation_.Shown(target, 0.005f, now);
  Sweep();
  // The bar never goes back, even when the target falls because the store adds to its total or has
  // no figures yet and the target is 0.
  const float main = std::max(before, shown);
  if (main != before) {
    if (main > 0.3f) ReportOnce(kEventPast30);
    if (main > 0.6f) ReportOnce(kEventPast60);
    view_.SetMainProgress(main);
    if (state == FileSystem::kStateReady) {
      view_.ShowMessageNumber("update_resource_progress", static_cast<int>(main * 100));
    }
  }
  return stage_done_;
}

// With a publisher key the game host loads only a game module that this
// update's store vouched for; decided here, while the store is open.
void StageDriver::GateGameModules() {
  // Without a publisher key no check is installed at all, and the callback is left as it was.
  if (PublisherKey(*services_.config).empty()) return;
  const bool game = MayRun("game.dll"), game_xp = MayRun("game_xp.dll");
  if (!game) LogMgr::Instance().Print(ERR, "game.dll was not verified: it is not loaded.");
  if (!services_.set_game_module_check) return;
  // The answers are captured by value, so the check still works after the store has been released.
  // Any name other than these two is refused.
  services_.set_game_module_check([game, game_xp](const std::string& name) {
    return name == "game.dll" ? game : name == "game_xp.dll" && game_xp;
  });
}

// With a publisher key a self update never goes back: a loader older than
// the running one may predate the key (or a fix) and accept anything.
bool StageDriver::MayStartLoader(const std::wstring& program) {
  if (PublisherKey(*services_.config).empty()) return true;
  IUserEnvironment& user = *services_.user;
  // The version read in BeginSelfUpdate is preferred, because the file at the executable's path
  // may by now be the new loader, which would then be compared with itself.
  const std::optional<uint64_t> running =
      own_file_version_read_ ? own_file_version_ : user.FileVersion(user.ExecutablePath());
  const uint64_t own = running.value_or(0);
  const uint64_t other = user.FileVersion(program).value_or(0);
  if (other >= own) return true;
  LogMgr::Instance().Print(ERR,
                           "Self file %s has file version %s, older than the running loader's %s: it is not started.",
                           Ansi(program).c_str(), VersionText(other).c_str(), VersionText(own).c_str());
  return false;
}

// A refused loader lies where the store wrote it. At the running loader's own
// path it would be what the player starts next, so the running loader's file,
// which the store moved into removed_files, goes back there.
void StageDriver::PutBackRunningLoader(const std::wstring& delivered) {
  IUserEnvironment& user = *services_.user;
  if (!SamePath(delivered, user.ExecutablePath())) return;
  const std::wstring aside = WorkDir() + L"removed_files\\" + Wide(*services_.config, loader_name_);
  LogMgr& log = LogMgr::Instance();
  // The conditions are tested from left to right, so the move happens only when the file set aside
  // carries exactly the running loader's version. A file that is missing or of another version
  // leaves the delivered one in place and is logged.
  if (own_file_version_ && user.FileVersion(aside) == own_file_version_ && user.MoveFileReplacing(aside, delivered)) {
    log.Print(INF, "Self file %s: the running loader's file is put back.", Ansi(delivered).c_str());
  } else {
    log.Print(ERR, "Self file %s: the running loader's file could not be put back.", Ansi(delivered).c_str());
  }
}

bool StageDriver::MayRun(const std::string& path) {
  // With a key set, all three have to hold: a store is open, it checks its downloads, and it
  // vouches for this file. After the store is released the answer is therefore no for every file.
  if (PublisherKey(*services_.config).empty()) return true;
  return store_ && store_->VerifiesDownloads() && store_->IsFileVerified(path);
}

// --- Loading ----------------------------------------------------------------

bool StageDriver::BeginLoading() {
  // Start time and name come first because the report below uses them. The product and work folder
  // handed over later are those left by the update stage, so that stage has to have run before.
  stage_start_ = Now();
  stage_name_ = "loading";
  Report(kEventLoadingBegun);
  view_.ShowMessage("loading_game");
  view_.SetState(kLauncherLoading);
  const uint32_t now = Now();
  animation_.Reset(0.0f, now);
  game_loaded_ = false;
  view_.SetSubProgress(0.0f);
  sweep_.Restart(now, services_.random());
  view_.SetMainProgress(0.0f);

  auto stat = [this](const char* name) -> std::wstring {
    // A missing parameter is carried as a single NUL character to keep it apart from an empty one.
    // `present` turns it back into null, which makes BuildLoginResult leave the entry out.
    const char* value = services_.stats != nullptr ? services_.stats->GetParam(name) : nullptr;
    return value != nullptr ? Wide(*services_.config, value) : std::wstring(1, L'\0');
  };
  const std::wstring have_client = stat("HaveClient"), client = stat("Client");
  // The pointer returned points into the string passed in, so both strings are named variables
  // that live until the login result is built.
  auto present = [](const std::wstring& v) { return v.size() == 1 && v[0] == L'\0' ? nullptr : v.c_str(); };
  const std::wstring client_id = WorkDirectory(*services_.user, *services_.config).GetClientId();
  const std::wstring login_result =
      BuildLoginResult(view_.CommandLine(), view_.FirstRun(), present(have_client), present(client), client_id);

  const bool maximise = view_.MaximiseRuleHolds() || view_.IsMaximised();
  LauncherRect rect;
  view_.WindowRect(rect.left, rect.top, rect.right, rect.bottom);
  // A missing callback counts as a refused load. The browser and the skin are left alone until the
  // request has been accepted.
  if (!services_.request_load || !services_.request_load(update_product_, WorkDir(), login_result, rect, maximise)) {
    ReportFailure("loading", 1);
    view_.ShowLoadingError(1);
    return false;
  }
  uint8_t browser_visible = 0;
  services_.config->GetBool("Config.WebBrowser.VisibleWhenLoading", browser_visible);
  if (!browser_visible) view_.HideBrowser();
  if (view_.MaximiseRuleHolds()) view_.SwitchToLoadingSkin();
  return true;
}

bool StageDriver::LoadingStep() {
  // Once the game has loaded, later calls return at once, so the flash and the report below happen
  // a single time per loading stage.
  if (game_loaded_) return true;
  // Without a status callback a default status is used for the step.
  const GameLoadStatus status = services_.load_status ? services_.load_status() : GameLoadStatus{};
  if (status.failed) {
    // The game's own code is what the player sees; the second showing for
    // code 1 would only replace it with a less telling one.
    ReportFailure("loading", status.error_code);
    view_.ShowLoadingError(status.error_code);
    view_.SetState(kLauncherError);
    return false;
  }
  Sweep();
  // Between two reports of the game the bar creeps twice as fast as in the update and covers its
  // allowed 0.1 in 10 seconds.
  const float shown = animation_.Shown(status.progress, 0.01f, Now());
  const float main = std::max(view_.MainProgress(), shown);
  if (main != view_.MainProgress()) view_.SetMainProgress(main);
  if (status.finished) {
    view_.Flash();
    game_loaded_ = true;
    Report(kEventGameLoaded);
  }
  return game_loaded_;
}

// --- Clean-cache button -----------------------------------------------------

bool StageDriver::CleanProduct(const std::wstring& product) {
  // Deletes a product's numbered packages and its game.dll so that they are fetched anew. The
  // first file that cannot be deleted ends the work with false, while files that are not there
  // count as cleaned.
  IUserEnvironment& user = *services_.user;
  WorkDirectory work(user, *services_.config);
  std::wstring dir;
  if (!work.PrepareWorkDirectory(product, dir) || dir.empty()) return false;
  dir = WithBackslash(dir);
  // Stops at the first missing number: with data_1.pak and data_2.pak present both are deleted,
  // and the search ends at data_3.pak.
  for (int n = 1;; ++n) {
    const std::wstring package = dir + L"data_" + std::to_wstring(n) + L".pak";
    if (!user.FileExists(package)) break;
    if (!user.DeleteFileAt(package)) return false;
  }
  const std::wstring game = dir + L"game.dll";
  return !user.FileExists(game) || user.DeleteFileAt(game);
}

// --- The login page -------------------------------------------------------------

void StageDriver::ConnectPlatform() {
  if (services_.connect_platform) services_.connect_platform();
}

bool StageDriver::BuildLoginUrl(std::wstring& url) const {
  // A URL from the command line wins and is used exactly as given, without the parameters appended
  // to the others below.
  url = services_.command_line_login_url;
  if (!url.empty()) return true;
  // The page the start-up built from the login ini (the configured URL with
  // its placeholders filled), else the configured URL as written.
  const ConfigMgr& config = *services_.config;
  url = services_.startup_login_url;
  // Config.Login.Enable governs just this last choice. A page prepared at start-up is used without
  // looking at the switch.
  if (url.empty() && Flag(config, "Config.Login.Enable")) config.GetWideString("Config.Login.Url", url);
  if (url.empty()) return false;
  // A parameter is sent only when the fact holds and the configuration asks for it; one without
  // the other adds nothing.
  url = AppendLoginParameters(url, view_.FirstRun() && Flag(config, "Config.Login.SendFirstRunParam"),
                              view_.LoginSuccess() && Flag(config, "Config.Login.SendLoginSuccessParam"), services_.qq);
  return true;
}

std::wstring StageDriver::QuickLoginUrl() {
  const ConfigMgr& config = *services_.config;
  const std::wstring& identity = services_.identity;
  // An empty result tells EnterLogin to use the ordinary login page. That happens when quick login
  // is off, no identity was given, it was offered before, or no URL is configured.
  if (!Flag(config, "Config.QuickLogin.Enable") || identity.empty()) return std::wstring();

  WorkDirectory work(*services_.user, config);
  const std::wstring key =
      QuickLoginMarkKey(work.ProductValueName(), Wide(config, Text(config, "Config.GameLoader.Name")));
  std::wstring mark;
  // Whatever text is stored counts as a mark. The value is named after the identity, so another
  // identity on the same machine still gets its own offer.
  if (services_.user->ReadRegistryString(RegistryRoot::kCurrentUser, key, identity, mark)) return std::wstring();

  const std::string quick_url = Text(config, "Config.QuickLogin.Url");
  // Tested before the mark is written, so a configuration without a URL does not use up the single
  // offer.
  if (quick_url.empty()) return std::wstring();
  // The identity travels as UTF-8 like the rest of the URL, escaped so that
  // it cannot add parameters of its own.
  std::string identity_utf8;
  os::WideToMultiByte(os::kCodePageUtf8, identity.c_str(), identity_utf8);
  const std::string url = BuildQuickLoginUrl(quick_url, identity_utf8, Text(config, "Config.Login.Url"));
  std::wstring wide;
  ToWide(url, os::kCodePageUtf8, wide);
  // Marked before the page shows: the quick login is offered once, finished or not.
  services_.user->WriteRegistryString(RegistryRoot::kCurrentUser, key, identity, L"true");
  LogMgr::Instance().Print(INF, "OnQuickLogin:url:%s,param:%s", url.c_str(), ("IdentifyKey=" + Ansi(identity)).c_str());
  return wide;
}

bool StageDriver::EnterLogin() {
  const ConfigMgr& config = *services_.config;
  // A login already made needs no page. The browser is hidden or, on a first run with a visible
  // browser, sent to the success page if one is configured.
  if (view_.LoginSuccess()) {
    if (!Flag(config, "Config.WebBrowser.VisibleWhenLoginSuccess")) {
      view_.HideBrowser();
    } else if (view_.FirstRun()) {
      std::wstring url;
      config.GetWideString("Config.QuickLogin.LoginSuccessUrl", url);
      if (!url.empty()) view_.NavigateBrowser(url);
    }
    return true;
  }
  // Quick login comes first and is marked as used by the call itself, so the next visit with this
  // identity gets the ordinary page.
  std::wstring url = QuickLoginUrl();
  if (url.empty()) BuildLoginUrl(url);
  // Without a URL the browser stays on its empty page.
  if (!url.empty()) view_.NavigateBrowser(url);
  view_.ShowMessage("please_login");
  // Both bars stand full while the launcher waits for the player, since no progress can be
  // measured here.
  view_.SetSubProgress(1.0f);
  view_.SetMainProgress(1.0f);
  return true;
}

void StageDriver::CleanCaches() {
  const ConfigMgr& config = *services_.config;
  std::wstring list;
  config.GetWideString("Config.CleanCacheButton.CleanProducts", list);
  bool all = true;
  size_t begin = 0;
  // The comparison includes the end of the list so that the last name, which has no semicolon
  // behind it, is handled too. "a;;b" gives "a", an empty piece that is skipped, and "b"; `begin`
  // then lies past the end and the loop stops.
  while (begin <= list.size()) {
    size_t end = list.find(L';', begin);
    if (end == std::wstring::npos) end = list.size();
    const std::wstring name = list.substr(begin, end - begin);
    // A failure is remembered but does not stop the loop, so one locked file does not keep the
    // other products from being cleaned.
    if (!name.empty() && !CleanProduct(name)) all = false;
    begin = end + 1;
  }
  std::wstring product;
  config.GetWideString("Config.ProductName", product);
  // The configured product is cleaned in addition to the list. Naming it there as well does no
  // harm, because files already gone count as success.
  if (!CleanProduct(product)) all = false;
  std::wstring text, title;
  if (services_.strings->GetText(all ? "clean_success" : "clean_failed", text) &&
      services_.strings->GetText("clean_title", title)) {
    view_.ShowBox(text, title);
  }
}
