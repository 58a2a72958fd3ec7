// Asks for its own executable to be deleted once it has ended, then for its
// folder to be removed; checks that it still exists while it runs. Exit code
// 0 when all went as asked.
#include <windows.h>

#include "install/install_paths.h"
#include "user/user_environment_win32.h"

int wmain() {
  WindowsUserEnvironment env;
  std::wstring self = env.ExecutablePath();
  if (!env.DeleteAfterExit(self, {FolderOf(self)})) return 2;
  Sleep(1500);
  return GetFileAttributesW(self.c_str()) != INVALID_FILE_ATTRIBUTES ? 0 : 3;
}
