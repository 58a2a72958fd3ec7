// Process entry of loader.exe: the command line becomes a run mode, the
// process-wide services come up in a fixed order, and every start-up failure
// ends the process silently with exit code 0.
#include <windows.h>

#include "app/run_modes.h"
#include "base/shared_string.h"
#include "config/command_line.h"
#include "config/config_mgr.h"
#include "config/resource_mgr.h"
#include "gamehost/game_host_win32.h"
#include "install/embedded_files.h"
#include "install/install_ui_win32.h"
#include "os/clock.h"
#include "os/process.h"
#include "platform/qq_bridge_win32.h"
#include "user/user_environment_win32.h"

#ifdef LOADER_STARTUP_PROBE
#include "app/startup_probe.h"
#else
#include "browser/player_hook_win32.h"
#include "browser/web_browser_win32.h"
#include "launcher/game_event_routing_win32.h"
#include "launcher/launcher_thread_win32.h"
#include "launcher/stage_driver_win32.h"
#include "launcher/web_launcher_browser_win32.h"
#endif

namespace {
StartupState g_startup;  // written before any other thread exists, read-only after

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR command_line, int) {
  g_startup = ParseCommandLine(command_line);
  g_startup.start_tick = os::TickCount();
  TakeIdentityFromPath(g_startup, os::ExecutablePath());
  if (!g_startup.remove_install_file.empty()) os::DeleteFileAt(g_startup.remove_install_file);

  // 1: the shared-string table, before any other thread exists.
  FileSystem::CreateSharedStringTable();
  // 2-5: the embedded package, config.xml, the login URL, string.xml.
  ResourceMgr& resources = ResourceMgr::Instance();
  if (!LoadStartupConfiguration(resources, g_startup.login_url)) return 0;

#ifdef LOADER_STARTUP_PROBE
  WriteStartupProbe(g_startup);
#endif
  // With a publisher key configured the game DLL loads only when the store
  // that installed it vouches for it: the update stage says so when it ends;
  // until then nothing counts as verified.
  GameDll::Instance().SetModuleCheck(VerifiedGameModuleCheck(ConfigMgr::Instance(), nullptr));

  int exit_code;
  {
    WindowsUserEnvironment env;
    WindowsInstallUi ui(instance);
    const std::wstring line = command_line ? command_line : L"";
    // The QQ platform bridge writes its message DLL out of the embedded
    // package and hands the platform's replies to the game.
    // Its show, hide and raise requests act on the launcher window while it
    // shows, then on the game window.
    QQBridgeSystem qq_system = SystemQQBridge(
        env,
        [&resources](const std::string& name, const std::wstring& destination) {
          return EmbeddedPackageFiles(resources).CheckOut(name, destination);
        },
        [](const wchar_t* name, const wchar_t* parameter) { GameDll::Instance().PostEvent(name, parameter); });
#ifndef LOADER_STARTUP_PROBE
    qq_system.current_window = []() -> void* {
      void* launcher = ThreadGameUpdater::Instance().LauncherWindow();
      return launcher != nullptr ? launcher : GameInitializer::Instance().game_window();
    };
#endif
    QQGameProcMsgHelper::Instance().SetSystem(std::move(qq_system));
    WindowedRun windowed_run;
#ifndef LOADER_STARTUP_PROBE
    // The game window, the player-control hook, the launcher with its stage
    // driver and browser and then the game, with the game host's own pre-game
    // pass and game loop, and the routing of the game's events.
    windowed_run = [&](bool first_run, const std::function<void()>& mark_run) {
      WebBrowser::SetQuickLoginIdentity(g_startup.identity);
      // The game's platform requests go to the QQ bridge; what it refuses is
      // answered with "-1".
      InstallGameEventRouting(GameHostRoutes(
          instance, [] { return static_cast<HWND>(GameInitializer::Instance().game_window()); },
          ThreadGameUpdater::Instance(), SendCharge, SendRealNameVerify));
      LauncherStart start;
      start.instance = instance;
      start.command_line = line;
      start.relogin = g_startup.switches.relogin;
      start.first_run = first_run;
      LauncherServices services = LauncherServices::Defaults(env);
      services.make_stages = StageDriverFactory(env, g_startup);
      services.make_browser = [] { return std::make_unique<WebLauncherBrowser>(); };
      GameHostHooks hooks;
      hooks.set_app_user_model_id = [] { QQGameProcMsgHelper::Instance().SetAppUserModelId(); };
      hooks.install_plugin_hook = [] { return InstallPlayerHook() == 1; };
      const int code = RunLauncherAndGame(start, services, hooks, mark_run);
      RemoveGameEventRouting();
      return code;
    };
#else
    (void)instance;  // the probes stop after the run mark, without windows
#endif
    exit_code = RunConfiguredStartup(env, ui, line, g_startup, windowed_run);
  }
  resources.Release();
  return exit_code;
}
