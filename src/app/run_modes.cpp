#include "app/run_modes.h"

#include <optional>

#include "base/text_convert.h"
#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "config/resource_mgr.h"
#include "install/embedded_files.h"
#include "install/installer.h"
#include "install/uninstaller.h"
#include "os/socket.h"
#include "platform/http_client.h"
#include "platform/qq_bridge.h"
#include "platform/stat_manager.h"
#include "user/work_directory.h"

namespace {

StatSettings ReadStatSettings(const ConfigMgr& config) {
  StatSettings settings;
  uint8_t enabled = 0;
  config.GetBool("Config.Stat.Enable", enabled);
  settings.enabled = enabled != 0;
  config.GetString("Config.Stat.Url", settings.url);
  uint8_t detail = 0;
  config.GetBool("Config.Stat.Detail", detail);
  settings.detail = detail != 0;
  return settings;
}

// Brings the socket layer up and proves it with one socket made and closed.
void StartNetworking() {
  os::NetStartup();
  os::SocketHandle probe = os::OpenTcpSocket(os::FamilyInet());
  if (probe != os::kNoSocket) os::CloseSocket(probe);
}

// Step 12: "/install;" installs; a first run or "/checkinstall;" installs
// when the installation is not current. Its log lines wait for the loader log.
bool RunInstaller(IUserEnvironment& env, IInstallUi& ui, const CommandLineSwitches& switches,
                  std::vector<InstallLogLine>& lines) {
  EmbeddedPackageFiles packaged(ResourceMgr::Instance());
  InstallOptions options;
  options.no_file_shortcuts = switches.no_file_shortcuts;
  options.no_internet_shortcuts = switches.no_internet_shortcuts;
  options.silent = switches.silent;
  options.force_show_dialog = switches.force_show_dialog;
  Installer installer(env, ConfigMgr::Instance(), StringMgr::Instance(), packaged, ui, options);
  bool ok = RunInstallStep(installer, switches.install);
  lines = installer.log();
  return ok;
}

void PrintLines(LogMgr& log, const std::vector<InstallLogLine>& lines) {
  for (const InstallLogLine& line : lines) log.Print(line.level, "%s", line.text.c_str());
}

// The normal run: shortcuts at a first run, the loader log in the work
// folder, then the launcher and the game when the entry point gives them.
int NormalRun(WorkDirectory& work, const std::wstring& command_line, bool first_run,
              const CommandLineSwitches& switches, const std::vector<InstallLogLine>& install_lines,
              const WindowedRun& windowed_run) {
  if (first_run && !switches.no_file_shortcuts) work.CreateUpdaterShortcuts(StringMgr::Instance());
  LogMgr& log = LogMgr::Instance();
  log.Open();
  std::string ansi;
  ToAnsi(command_line, ansi);
  log.Print(INF, "Command Line:%s", ansi.c_str());
  PrintLines(log, install_lines);
  // The run is recorded only once the installer check of a first run has
  // been made: by the launcher when it runs, otherwise here.
  int exit_code = 0;
  if (windowed_run) {
    exit_code = windowed_run(first_run, [&work] { work.MarkRun(); });
  } else {
    work.MarkRun();
  }
  log.Close();
  return exit_code;
}

}  // namespace

int RunConfiguredStartup(IUserEnvironment& env, IInstallUi& ui, const std::wstring& command_line,
                         const StartupState& startup, const WindowedRun& windowed_run) {
  const CommandLineSwitches& switches = startup.switches;
  StartNetworking();

  PlatformLogSink to_loader_log = [](const std::string& line) { LogMgr::Instance().Print(INF, "%s", line.c_str()); };
  HttpClient& http = HttpClient::Instance();
  http.StopWorker();
  http.SetLogSink(to_loader_log);
  http.StartWorker();
  StatManager::Instance().Configure(ReadStatSettings(ConfigMgr::Instance()), to_loader_log);

  WorkDirectory work(env, ConfigMgr::Instance());
  bool first_run = switches.first_run || work.IsFirstRun();

  std::wstring client_id = work.GetClientId();
  std::string client_id_ansi;
  ToAnsi(client_id, client_id_ansi);
  if (StatManager::Instance().Detailed()) {
    const std::optional<uint64_t> file_version = env.FileVersion(env.ExecutablePath());
    std::string product;
    ConfigMgr::Instance().GetString("Config.ProductName", product);
    StatManager::Instance().UpdateDetail([&](StatDetail& d) {
      d.client_id = client_id_ansi;
      d.product = product;
      if (file_version) d.loader_version = FormatFileVersion(*file_version);
      d.stage = "start";
      d.result = "ok";
    });
  }
  StatManager::Instance().ReportStart(client_id.empty() ? nullptr : client_id_ansi.c_str());

  QQGameProcMsgHelper& qq = QQGameProcMsgHelper::Instance();
  qq.InitBridge(command_line, ConfigMgr::Instance());

  int exit_code = 0;
  if (switches.qqgame) {
    LaunchQQGame(env, ConfigMgr::Instance());  // hands over to the platform client, found or not
  } else if (switches.qzone) {
    LaunchMicroGameBox(env, ConfigMgr::Instance());
  } else if (switches.uninstall) {
    Uninstaller uninstaller(env, ConfigMgr::Instance(), StringMgr::Instance(), ui);
    exit_code = uninstaller.Run(switches.silent, switches.plugin) ? 0 : -1;
  } else {
    std::vector<InstallLogLine> install_lines;
    bool installed = true;
    if (switches.install || switches.check_install || first_run) {
      installed = RunInstaller(env, ui, switches, install_lines);
    }
    if (switches.install) {
      // A failed install is not reported as success; the log (in the current
      // directory, as always) is written only then.
      if (!installed) {
        LogMgr::Instance().Open();
        PrintLines(LogMgr::Instance(), install_lines);
        LogMgr::Instance().Close();
      }
      exit_code = installed ? 0 : -1;
    } else if (work.CheckWorkDirectory(command_line, first_run, startup)) {
      // A loader for the QQ platform runs only when the platform started it.
      if (!qq.IsEnabled() || qq.HasParameters()) {
        exit_code = NormalRun(work, command_line, first_run, switches, install_lines, windowed_run);
      }
    }
  }

  http.StopWorker();  // every queued report is sent first
  return exit_code;
}
