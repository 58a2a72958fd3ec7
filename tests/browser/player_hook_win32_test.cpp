// The player-control hook installed in this process, as the loader installs
// it: the player DLL comes out of the configuration package, the system's
// COM functions are hooked, and only the player's requests are answered by
// the loader. One process, one installation: the steps run in order.
#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "browser/hook_engine_win32.h"
#include "browser/player_activation.h"
#include "browser/player_control.h"
#include "browser/player_hook_win32.h"
#include "player_package.h"

namespace {

const CLSID& PlayerClsid() { return reinterpret_cast<const CLSID&>(kPlayerControlClassId); }

struct ProgIdAnswer {
  HRESULT result;
  CLSID clsid;
};

ProgIdAnswer LookUp(const wchar_t* prog_id) {
  ProgIdAnswer a{E_FAIL, CLSID{}};
  a.result = CLSIDFromProgID(prog_id, &a.clsid);
  return a;
}

HRESULT ClassObject(const CLSID& clsid, const IID& iid) {
  IUnknown* object = nullptr;
  const HRESULT result = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, iid, reinterpret_cast<void**>(&object));
  if (SUCCEEDED(result) && object != nullptr) object->Release();
  return result;
}

uint8_t* Ole32Entry(const char* name) {
  return reinterpret_cast<uint8_t*>(GetProcAddress(GetModuleHandleW(L"ole32.dll"), name));
}

TEST(PlayerHookTest, AnswersThePlayerAndPassesEverythingElseOn) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  testutil::TempDir dir;
  testutil::ScopedCurrentDir in_dir(dir.path());
  ASSERT_TRUE(hooktest::OpenConfigPackage(
      {{"config.xml", "<Config/>"}, {kPlayerControlDll, hooktest::BuiltFileBytes(PLAYER_CONTROL_DLL)}}));

  // What the system answers by itself: a registered Wine class, an unknown
  // ProgID, and the player, which is registered nowhere.
  const ProgIdAnswer dictionary = LookUp(L"Scripting.Dictionary");
  ASSERT_EQ(dictionary.result, S_OK);
  const ProgIdAnswer unknown = LookUp(L"No.Such.Control.1");
  EXPECT_NE(unknown.result, S_OK);
  EXPECT_NE(LookUp(L"VLMPLAYER3.vlmplayer3Ctrl.1").result, S_OK);
  EXPECT_NE(ClassObject(PlayerClsid(), IID_IClassFactory), S_OK);
  const HRESULT player_unknown_before = ClassObject(PlayerClsid(), IID_IUnknown);
  EXPECT_EQ(ClassObject(dictionary.clsid, IID_IClassFactory), S_OK);
  EXPECT_EQ(CreateHook(reinterpret_cast<void*>(&LookUp), reinterpret_cast<void*>(&ClassObject), nullptr),
            HookStatus::kNotInitialized);

  // Another thread keeps calling the hooked functions while they are patched.
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::thread caller([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!stop) {
      CLSID clsid;
      if (CLSIDFromProgID(L"Scripting.Dictionary", &clsid) == S_OK) ++calls;
    }
    CoUninitialize();
  });
  while (calls == 0) Sleep(1);

  ASSERT_EQ(InstallPlayerHook(), 1);
  const long calls_at_install = calls;
  while (calls < calls_at_install + 100) Sleep(1);
  stop = true;
  caller.join();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kPlayerControlDll));
  EXPECT_FALSE(PlayerControlActivated());

  // Everything else reaches the system unchanged.
  const ProgIdAnswer dictionary_after = LookUp(L"Scripting.Dictionary");
  EXPECT_EQ(dictionary_after.result, S_OK);
  EXPECT_TRUE(IsEqualCLSID(dictionary_after.clsid, dictionary.clsid));
  EXPECT_EQ(LookUp(L"No.Such.Control.1").result, unknown.result);
  EXPECT_EQ(LookUp(L"VLMPLAYER3.vlmplayer3Ctrl.2").result, unknown.result);
  EXPECT_EQ(ClassObject(dictionary.clsid, IID_IClassFactory), S_OK);
  EXPECT_EQ(ClassObject(PlayerClsid(), IID_IUnknown), player_unknown_before);
  EXPECT_EQ(CLSIDFromProgID(nullptr, nullptr), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(PlayerControlActivated());

  // The player's ProgID in any letter case, and its control.
  for (const wchar_t* prog_id : {L"VLMPLAYER3.vlmplayer3Ctrl.1", L"vlmplayer3.VLMPLAYER3CTRL.1"}) {
    const ProgIdAnswer player = LookUp(prog_id);
    EXPECT_EQ(player.result, S_OK);
    EXPECT_TRUE(IsEqualCLSID(player.clsid, PlayerClsid()));
  }
  // The browser makes controls through their class factory.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(PlayerClsid(), CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_TRUE(PlayerControlActivated());
  IDispatch* control = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)), S_OK);
  factory->Release();
  IOleObject* ole = nullptr;
  ASSERT_EQ(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
  CLSID user_class;
  EXPECT_EQ(ole->GetUserClassID(&user_class), S_OK);
  EXPECT_TRUE(IsEqualCLSID(user_class, PlayerClsid()));
  ole->Release();
  control->Release();

  // A second installation changes nothing.
  uint8_t patched[16];
  std::memcpy(patched, Ole32Entry("CoGetClassObject"), sizeof(patched));
  EXPECT_EQ(InstallPlayerHook(), 1);
  EXPECT_EQ(std::memcmp(patched, Ole32Entry("CoGetClassObject"), sizeof(patched)), 0);
  EXPECT_EQ(InitializeHooks(), HookStatus::kAlreadyInitialized);
  void* trampoline = nullptr;
  EXPECT_EQ(CreateHook(Ole32Entry("CoGetClassObject"), reinterpret_cast<void*>(&ClassObject), &trampoline),
            HookStatus::kAlreadyCreated);
  static int not_code = 0;
  EXPECT_EQ(CreateHook(&not_code, reinterpret_cast<void*>(&ClassObject), &trampoline), HookStatus::kNotExecutable);
  EXPECT_EQ(CreateHook(reinterpret_cast<void*>(&LookUp), &not_code, &trampoline), HookStatus::kNotExecutable);
  EXPECT_EQ(EnableAllHooks(), HookStatus::kOk);
  EXPECT_EQ(LookUp(L"VLMPLAYER3.vlmplayer3Ctrl.1").result, S_OK);
  CoUninitialize();
}

// The engine on code of the test's own, after the installation above: a
// function long enough for the jump, and one too short for it with filler
// before it (hot-patch form). Callers reach the replacement; the trampoline
// still runs the function's own code.
TEST(PlayerHookTest, EngineHooksLongAndShortFunctions) {
  auto* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(page, nullptr);
  std::memset(page, 0xCC, 4096);
  const uint8_t replacement[] = {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3};    // mov eax,7; ret
  const uint8_t long_function[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax,42; ret
  // xor eax,eax; ret, with the next function's mov edi,edi right after it.
  const uint8_t short_function[] = {0x31, 0xC0, 0xC3, 0x8B, 0xFF, 0x55};
  std::memcpy(page + 16, replacement, sizeof(replacement));
  std::memcpy(page + 64, long_function, sizeof(long_function));
  std::memcpy(page + 128, short_function, sizeof(short_function));
  FlushInstructionCache(GetCurrentProcess(), page, 4096);

  using Function = int (*)();
  struct Case {
    uint8_t* target;
    int own_result;
  };
  for (const Case& c : {Case{page + 64, 42}, Case{page + 128, 0}}) {
    SCOPED_TRACE(c.own_result);
    void* trampoline = nullptr;
    ASSERT_EQ(CreateHook(c.target, page + 16, &trampoline), HookStatus::kOk);
    EXPECT_EQ(reinterpret_cast<Function>(c.target)(), c.own_result);  // not yet enabled
    ASSERT_EQ(EnableAllHooks(), HookStatus::kOk);
    EXPECT_EQ(reinterpret_cast<Function>(c.target)(), 7);
    EXPECT_EQ(reinterpret_cast<Function>(trampoline)(), c.own_result);
  }
  // The short function: a jump in the filler above it, a short jump back to it.
  EXPECT_EQ(page[128 - 5], 0xE9);
  EXPECT_EQ(page[128], 0xEB);
  EXPECT_EQ(page[129], 0xF9);
  EXPECT_EQ(page[130], 0xC3);
}

}  // namespace
