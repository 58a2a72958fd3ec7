// Process entry of loader.exe: the command line becomes a run mode, the
// process-wide services come up in a fixed order, and every start-up failure
// ends the process silently with exit code 0.
#include <windows.h>

#include <vector>

#include "app/command_line.h"
#include "app/run_modes.h"
#include "app/user_environment_win32.h"
#include "filesystem/shared_string.h"
#include "os/clock.h"
#include "os/process.h"
#include "os/resource.h"
#include "resource_ids.h"

namespace {

StartupState g_startup;  // written before any other thread exists, read-only after

// The embedded configuration package: resource "CONFIG" 133.
bool OpenEmbeddedPackage(std::vector<char>& package) {
  if (!os::ReadExecutableResource(L"CONFIG", IDR_CONFIG_PACKAGE, package)) return false;
  // The resource store that opens the package in memory comes next; without
  // it there is no configuration, and the loader cannot go on.
  return false;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
  g_startup = ParseCommandLine(command_line);
  g_startup.start_tick = os::TickCount();
  TakeIdentityFromPath(g_startup, os::ExecutablePath());
  if (!g_startup.remove_install_file.empty()) os::DeleteFileAt(g_startup.remove_install_file);

  FileSystem::CreateSharedStringTable();

  std::vector<char> package;
  if (!OpenEmbeddedPackage(package)) return 0;

  WindowsUserEnvironment env;
  return RunConfiguredStartup(env, command_line ? command_line : L"", g_startup);
}
