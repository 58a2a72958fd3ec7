/*
 * Binds the stage driver to the running system. The factory fills a StageServices with the
 * process-wide singletons, the shared store helpers and small forwarding lambdas, then moves it
 * into a new StageDriver. Most lambdas look up their singleton on each call, while the start tick,
 * identity, paths, login URLs and QQ values are taken once, when the driver is made.
 */
#include <windows.h>

#include "launcher/stage_driver_win32.h"

#include <cstdlib>

#include "base/allocator.h"
#include "config/command_line.h"
#include "config/config_mgr.h"
#include "config/resource_mgr.h"
#include "filesystem/file_system_interface.h"
#include "gamehost/game_host_win32.h"
#include "platform/qq_bridge.h"
#include "platform/stat_manager.h"
#include "store/texture_file_converter.h"
#include "user/user_environment.h"

namespace {

// Shared by every stage store of the process; none of them keeps state.
FileSystem::MallocAllocator g_allocator;
FileSystem::TextureFileConverter g_converter;
ResourceMgrLogSystem g_store_log;  // store lines into the loader log

// Tests by really loading the module, so a DLL that is present but lacks one of its own
// dependencies counts as absent. FreeLibrary gives back the reference taken here; a module already
// in use stays loaded.
bool SystemDllLoads(const std::wstring& name) {
  HMODULE module = LoadLibraryW(name.c_str());
  if (module == nullptr) return false;
  FreeLibrary(module);
  return true;
}

}  // namespace

bool StartUpdatedLoader(IUserEnvironment& user, const std::wstring& program, const std::wstring& arguments,
                        const std::wstring& work_dir) {
  return user.StartProgram(program, arguments, work_dir);
}

std::function<std::unique_ptr<ILauncherStages>(ILauncherView&)> StageDriverFactory(IUserEnvironment& user,
                                                                                   const StartupState& startup) {
  // Both captures are references: `user` and `startup` must outlive the returned function, and
  // `user` also every driver made by it, since start_loader keeps using it.
  return [&user, &startup](ILauncherView& view) -> std::unique_ptr<ILauncherStages> {
    StageServices s;
    s.config = &ConfigMgr::Instance();
    s.strings = &StringMgr::Instance();
    s.user = &user;
    s.stats = &StatManager::Instance();
    s.open_store = [](const FileSystem::FileSystemInitParams& params) {
      // The wrapper owns the new facade and releases it when destroyed, so nothing here frees it.
      return WrapFileSystem(FileSystem::CreateFileSystem(&params));
    };
    s.store_log = &g_store_log;
    s.allocator = &g_allocator;
    s.converter = &g_converter;
    s.request_load = [](const std::wstring& product, const std::wstring& work_dir, const std::wstring& login_result,
                        const LauncherRect& launcher, bool maximise) {
      return GameInitializer::Instance().RequestLoad(product, work_dir, login_result, launcher, maximise);
    };
    s.load_status = [] { return GameInitializer::Instance().Status(); };
    s.set_game_module_check = [](GameModuleCheck check) { GameDll::Instance().SetModuleCheck(std::move(check)); };
    s.start_loader = [&user](const std::wstring& program, const std::wstring& arguments, const std::wstring& work_dir) {
      return StartUpdatedLoader(user, program, arguments, work_dir);
    };
    // The tick wraps to 0 after about 49.7 days; unsigned differences stay right across that,
    // direct comparisons do not.
    s.now = [] { return static_cast<uint32_t>(GetTickCount()); };
    s.random = [] { return std::rand(); };
    s.windows_xp_or_older = [] { return SystemGameModuleLoader().IsNt5(); };
    s.system_dll_loads = SystemDllLoads;
    s.process_start_tick = startup.start_tick;
    s.identity = startup.identity;
    s.own_path = startup.own_path;
    // The start-up fills the login URL from the login ini when the command line names none.
    s.command_line_login_url = ParseCommandLine(view.CommandLine().c_str()).login_url;
    // At most one of the two URLs is filled, which keeps a URL to be used as it stands apart from
    // one the start-up built.
    if (s.command_line_login_url.empty()) s.startup_login_url = startup.login_url;
    s.qq = QQGameProcMsgHelper::Instance().LoginValues();
    s.connect_platform = [] { QQGameProcMsgHelper::Instance().ConnectChannel(); };
    return std::make_unique<StageDriver>(view, std::move(s));
  };
}
