// InstallPlayerHook refuses every player DLL it cannot use: none in the
// package (and none left from earlier), a file that is no DLL, a DLL without
// DllGetClassObject. Nothing is hooked then.
#include <windows.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include "browser/player_control.h"
#include "browser/player_hook_win32.h"
#include "player_package.h"

namespace {

TEST(PlayerHookFailureTest, UnusablePlayerDllsInstallNothing) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const Case cases[] = {
      {"not in the package", {{"config.xml", "<Config/>"}}},
      {"no DLL", {{kPlayerControlDll, std::string(4096, 'x')}}},
      {"no DllGetClassObject", {{kPlayerControlDll, hooktest::BuiltFileBytes(DLL_WITHOUT_CLASS_OBJECT)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    testutil::ScopedCurrentDir in_dir(dir.path());
    ASSERT_TRUE(hooktest::OpenConfigPackage(c.files));
    EXPECT_EQ(InstallPlayerHook(), 0);
    CLSID clsid;
    EXPECT_NE(CLSIDFromProgID(L"VLMPLAYER3.vlmplayer3Ctrl.1", &clsid), S_OK);
  }
  ResourceMgr::Instance().Release();
  CoUninitialize();
}

}  // namespace
