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
#include "install/install_ui_win32.h"
#include "os/clock.h"
#include "os/process.h"
#include "user/user_environment_win32.h"

#ifdef LOADER_STARTUP_PROBE
#include "app/startup_probe.h"
#else
#include "browser/game_event_router.h"
#include "browser/thread_web_browser_win32.h"
#include "browser/web_browser_win32.h"
#include "launcher/launcher_thread_win32.h"
#include "launcher/stage_driver_win32.h"
#include "launcher/web_launcher_browser_win32.h"
#endif

namespace {
StartupState g_startup;  // written before any other thread exists, read-only after

#ifndef LOADER_STARTUP_PROBE
// Where the game's events go in a normal run: pop-ups over the game window,
// the platform bridge, and the launcher's queue for the page.
GameEventRoutes NormalRunRoutes(HINSTANCE instance) {
  GameEventRoutes routes;
  routes.game_client_size = [](int& width, int& height) {
    RECT client = {0, 0, 0, 0};
    GetClientRect(static_cast<HWND>(GameInitializer::Instance().game_window()), &client);
    width = client.right - client.left;
    height = client.bottom - client.top;
  };
  routes.open_popup = [instance](const MiniWebBrowserRequest& request, int x, int y) {
    ThreadWebBrowser::Instance().OpenPopup(instance, static_cast<HWND>(GameInitializer::Instance().game_window()),
                                           request.url.c_str(), request.title.c_str(), request.close_function.c_str(),
                                           x, y, request.width, request.height);
  };
  // The platform bridge does not take requests yet: the game gets its "-1".
  routes.send_charge = [](const std::string&) { return false; };
  routes.send_real_name_verify = [](const std::string&) { return false; };
  routes.post_to_game = [](const wchar_t* name, const wchar_t* parameter) {
    GameDll::Instance().PostEvent(name, parameter);
  };
  routes.push_page_event = [](std::wstring name, std::wstring parameter) {
    ThreadGameUpdater::Instance().PushPageEvent(std::move(name), std::move(parameter));
  };
  return routes;
}
#endif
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
    WindowedRun windowed_run;
#ifndef LOADER_STARTUP_PROBE
    // The game window, the launcher with its stage driver and then the game,
    // with the game host's own pre-game pass and game loop, the launcher's
    // browser and the routing of the game's events. No plug-in hook or
    // application id yet.
    windowed_run = [&](bool first_run, const std::function<void()>& mark_run) {
      WebBrowser::SetQuickLoginIdentity(g_startup.identity);
      const GameEventRouter router(NormalRunRoutes(instance));
      SetGameEventHandler([&router](const wchar_t* name, const wchar_t* parameter) { router.Route(name, parameter); });
      SetGamePopupVisibilityHandler([](bool visible) { ThreadWebBrowser::Instance().SetVisible(visible ? 1 : 0); });
      LauncherStart start;
      start.instance = instance;
      start.command_line = line;
      start.relogin = g_startup.switches.relogin;
      start.first_run = first_run;
      LauncherServices services = LauncherServices::Defaults(env);
      services.make_stages = StageDriverFactory(env, g_startup);
      services.make_browser = [] { return std::make_unique<WebLauncherBrowser>(); };
      const int code = RunLauncherAndGame(start, services, GameHostHooks(), mark_run);
      ThreadWebBrowser::Instance().ClosePopup();
      SetGamePopupVisibilityHandler(nullptr);
      SetGameEventHandler(nullptr);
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
