// The stage driver: what the launcher's self-update (1), update (2) and
// loading (4) states do on entry and on every tick, with the real resource
// store and update engine behind them, the statistics events of the stages,
// the loader's restart after a self update and the clean-cache button.
//
// Portable: the launcher window hands it the view (ILauncherView) and the
// services below; everything that touches the system goes through them.
// Runs on the launcher thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gamehost/game_dll.h"
#include "gamehost/game_initializer.h"
#include "launcher/launcher_stages.h"
#include "platform/qq_protocol.h"
#include "store/file_system_init.h"
#include "update/update_progress.h"

class ConfigMgr;
class StringMgr;
class StatManager;
class IUserEnvironment;

namespace FileSystem {
class IFileSystem;
}

// The calls a stage makes into its resource store.
class IStageStore {
 public:
  virtual ~IStageStore() = default;
  virtual unsigned GetState() = 0;
  // Both -1 (0xFFFF) when the store does not report them.
  virtual void GetFileVersions(const std::string& path, uint16_t& packaged, uint16_t& wanted) = 0;
  virtual bool IsFileUpToDate(const std::string& path) = 0;
  virtual bool IsFileUpdateFailed(const std::string& path) = 0;
  virtual bool AddFileToGroup(const std::string& path, const std::string& group) = 0;
  virtual bool IsResourceGroup(const std::string& path) = 0;
  virtual bool IsResourceGroupReady(const std::string& path) = 0;
  virtual bool IsResourceGroupFailed(const std::string& path) = 0;
  virtual bool AddGroupToGroup(const std::string& path, const std::string& group) = 0;
  virtual uint32_t GetRemainingFileCount() = 0;
  // False when no statistics are available.
  virtual bool GetDownloadStatistics(uint64_t& total, uint64_t& done) = 0;
  // Whether the store checks downloads against a signed manifest, and whether
  // a file is current through packages that passed that check.
  virtual bool VerifiesDownloads() = 0;
  virtual bool IsFileVerified(const std::string& path) = 0;
  // The release the update server announced; false while unknown.
  virtual bool GetAnnouncedRelease(uint32_t& release) { return false; }
  // The base URL that served the most bytes so far; false while none did.
  virtual bool GetBusiestBaseUrl(std::string& url) { return false; }
  // Whether what `paths` still lack fits on the store's volume (need and
  // available in bytes); true when it fits or cannot be told.
  virtual bool CheckDiskSpace(const std::vector<std::string>& paths, uint64_t& need, uint64_t& available) {
    return true;
  }
  // A write failed for want of space during the update.
  virtual bool IsDiskFull(uint64_t& need, uint64_t& available) { return false; }
  // Checks every stored file and fetches what is missing or damaged.
  virtual bool StartRepair() { return false; }
  virtual bool GetRepairReport(FileSystem::RepairReport& report) { return false; }
};

// A stage store over a facade; releases it when destroyed.
std::unique_ptr<IStageStore> WrapFileSystem(FileSystem::IFileSystem* file_system);

// Everything the driver reaches outside itself.
struct StageServices {
  const ConfigMgr* config = nullptr;
  const StringMgr* strings = nullptr;
  IUserEnvironment* user = nullptr;
  StatManager* stats = nullptr;

  // Makes the resource store of a stage (null when it cannot be made).
  std::function<std::unique_ptr<IStageStore>(const FileSystem::FileSystemInitParams&)> open_store;
  // What the store is made with.
  FileSystem::ILogSystem* store_log = nullptr;
  FileSystem::IMemoryAllocator* allocator = nullptr;
  FileSystem::IFileContentConverter* converter = nullptr;

  // The game loading on the main thread (GameInitializer).
  std::function<bool(const std::wstring& product, const std::wstring& work_dir, const std::wstring& login_result,
                     const LauncherRect& launcher, bool maximise)>
      request_load;
  std::function<GameLoadStatus()> load_status;
  // Which game modules the game host may load (set only with a publisher key).
  std::function<void(GameModuleCheck check)> set_game_module_check;

  // Starts the loader that a self update brought (or the running one again).
  std::function<bool(const std::wstring& program, const std::wstring& arguments, const std::wstring& work_dir)>
      start_loader;

  std::function<uint32_t()> now;              // millisecond tick
  std::function<int()> random;                // 0..32767, as the C runtime's rand
  std::function<bool()> windows_xp_or_older;  // the game host's test
  std::function<bool(const std::wstring& name)> system_dll_loads;
  uint32_t process_start_tick = 0;

  // From the start-up: the identity and the path the loader was started as.
  std::wstring identity;
  std::wstring own_path;

  // The login page: the URL the command line named (used as it stands), and
  // the one the start-up built from the login ini when it named none.
  std::wstring command_line_login_url;
  std::wstring startup_login_url;
  // What the QQ platform bridge tells the login page.
  QQLoginValues qq;
  // Opens the QQ platform's channel (its result is not used).
  std::function<void()> connect_platform;
};

// --- Pure pieces -------------------------------------------------------------

// The progress shown for a target that creeps on while it stands still.
class ProgressAnimation {
 public:
  void Reset(float value, uint32_t now) {
    last_real_ = value;
    changed_at_ = now;
  }
  // The shown value for `target` at `now` with creep rate `rate` per second.
  float Shown(float target, float rate, uint32_t now);

 private:
  float last_real_ = 0.0f;
  uint32_t changed_at_ = 0;
};

// The sub bar's endless sweep from 0 to 1.
class SubBarSweep {
 public:
  void Restart(uint32_t now, int random);
  // The sub progress at `now`; starts a new sweep when the old one is over.
  float Step(uint32_t now, int random);

 private:
  uint32_t start_ = 0;
  uint32_t end_ = 0;
};

// The update product from a command line's "ProductName=" entry: the text up
// to the first ',', '/', ';' or the end; empty when absent.
std::wstring ProductFromCommandLine(const std::wstring& command_line);

// The login result handed to the game: the command line with the first-run
// flag, the statistics' HaveClient and Client values and the client id
// inserted. Null values are absent.
std::wstring BuildLoginResult(const std::wstring& command_line, bool first_run, const wchar_t* have_client,
                              const wchar_t* client, const std::wstring& client_id);

// The arguments of the restarted loader.
std::wstring RestartArguments(const std::wstring& command_line, bool first_run, bool after_self_update,
                              const std::wstring& identity, const std::wstring& own_path);

// The store's state as the status-line text key; null for a state that is an
// update error.
const char* StoreStateText(unsigned state);

// --- The driver ---------------------------------------------------------------

class StageDriver : public IdleLauncherStages {
 public:
  StageDriver(ILauncherView& view, StageServices services);
  ~StageDriver() override;

  void ReportLoginFromCommandLine() override;
  bool BeginSelfUpdate() override;
  bool SelfUpdateStep() override;
  void EndSelfUpdate() override;
  bool LoaderReplaced() const override { return loader_replaced_; }
  void RestartLoader() override;
  bool BeginUpdate() override;
  bool UpdateStep() override;
  void EndUpdate() override;
  bool BeginLoading() override;
  bool LoadingStep() override;
  bool EnterLogin() override;
  void ConnectPlatform() override;
  void CleanCaches() override;
  void RepairFiles() override;
  bool Repairing() const override { return repair_wanted_ || repairing_; }

  // The login page's URL; false when there is none.
  bool BuildLoginUrl(std::wstring& url) const;

  // Seen by tests.
  const std::wstring& update_product() const { return update_product_; }
  const std::vector<std::string>& requested() const { return requested_; }

 private:
  std::unique_ptr<IStageStore> CreateUpdateStore(const std::wstring& product);
  void ShowUpdateError();
  // Not enough space for the update (or the disk filled up during it): the
  // "disk_full" text with both figures in MiB, then as the update error.
  void ShowDiskFull(uint64_t need, uint64_t available);
  // The repair's part of an update step: true while it runs.
  bool RepairStep();
  void ShowStoreState(unsigned state);
  // Sets the main progress to max(main, shown); true when it changed.
  bool Advance(float target, float rate, float cap);
  void Sweep();
  void Report(unsigned event);
  void ReportOnce(unsigned event);
  // What the detailed statistics know of the stage when it reports.
  void FillStatDetail(const char* stage, const char* result, int64_t error);
  void ReportFailure(const char* stage, int64_t error);
  bool UpdateFinished();
  // With a publisher key: only files that came through verified packages run.
  bool MayRun(const std::string& path);
  // With a publisher key: false (logged) for a loader whose file version is
  // lower than the running one's.
  bool MayStartLoader(const std::wstring& program);
  void PutBackRunningLoader(const std::wstring& delivered);
  void GateGameModules();
  bool CleanProduct(const std::wstring& product);
  // The quick-login page for a new identity; empty when it is not due.
  std::wstring QuickLoginUrl();
  uint32_t Now() const { return services_.now(); }
  const std::wstring& WorkDir() const;

  ILauncherView& view_;
  StageServices services_;
  std::wstring work_directory_;
  std::wstring update_product_;
  std::unique_ptr<IStageStore> store_;
  std::vector<std::string> requested_;
  std::string loader_name_;  // the self update's file
  // The running loader's file version, read before a self update's store
  // can put another file at its path.
  std::optional<uint64_t> own_file_version_;
  bool own_file_version_read_ = false;

  bool stage_done_ = false;
  bool files_requested_ = false;
  bool requests_made_ = false;
  bool loader_replaced_ = false;
  bool game_loaded_ = false;
  bool repair_wanted_ = false;  // the repair button was pressed; the update stage starts it
  bool repairing_ = false;      // the store's repair runs

  ProgressAnimation animation_;
  SubBarSweep sweep_;
  uint32_t update_start_ = 0;
  uint32_t stage_start_ = 0;  // for the detailed statistics
  const char* stage_name_ = "login";
  uint32_t peak_remaining_ = 0;
  uint32_t remaining_ = 0;
  std::set<unsigned> reported_;
};
