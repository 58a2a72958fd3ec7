// A browser plug-in as far as the installer sees one: a DLL whose
// registration entries write and remove a class below HKEY_CLASSES_ROOT
// (which the installer sends to the user's own classes). Built three ways:
// plain; VLMTEST_FAIL, whose registration fails without writing; and
// VLMTEST_NO_ENTRY, which exports no registration entry at all.
#include <windows.h>

#include <olectl.h>

#include <string>

#ifndef VLMTEST_NO_ENTRY

namespace {

const wchar_t kClassKey[] = L"CLSID\\{6B1D8C52-3E47-4A0F-9D2B-7C51E0A4F318}";

HMODULE g_module = nullptr;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = module;
  return TRUE;
}

extern "C" HRESULT WINAPI DllRegisterServer() {
#ifdef VLMTEST_FAIL
  return E_FAIL;
#else
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
  std::wstring server = std::wstring(kClassKey) + L"\\InprocServer32";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return SELFREG_E_CLASS;
  }
  LONG rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), (n + 1) * sizeof(wchar_t));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
#endif
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
  std::wstring server = std::wstring(kClassKey) + L"\\InprocServer32";
  RegDeleteKeyW(HKEY_CLASSES_ROOT, server.c_str());
  LONG rc = RegDeleteKeyW(HKEY_CLASSES_ROOT, kClassKey);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

#endif
