// Process entry of loader.exe: the command line becomes a run mode, the
// process-wide services come up in a fixed order, and every start-up failure
// ends the process silently with exit code 0.
#include <windows.h>

#include "config/command_line.h"
#include "config/resource_mgr.h"
#include "app/run_modes.h"
#include "install/install_ui_win32.h"
#include "user/user_environment_win32.h"
#include "base/shared_string.h"
#include "os/clock.h"
#include "os/process.h"

#ifdef LOADER_STARTUP_PROBE
#include "app/startup_probe.h"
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

  int exit_code;
  {
    WindowsUserEnvironment env;
    WindowsInstallUi ui(instance);
    exit_code = RunConfiguredStartup(env, ui, command_line ? command_line : L"", g_startup);
  }
  resources.Release();
  return exit_code;
}
