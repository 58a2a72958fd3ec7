// Per-user state of the loader: the client id and run markers in the
// registry, the work directory it runs from, copying itself there and
// restarting, and the updater shortcuts.
#pragma once

#include <string>

#include "user/user_environment.h"

class ConfigMgr;
class StringMgr;
struct StartupState;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::wstring FormatClientId(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]);

// Paths compared the way the loader compares them: '/' as '\', ASCII case ignored.
bool SamePath(const std::wstring& a, const std::wstring& b);

// Registry keys below HKEY_CURRENT_USER; the value name is the product.
extern const wchar_t kClientIdKey[];
extern const wchar_t kNewClientIdKey[];
extern const wchar_t kRunInfoKey[];
extern const wchar_t kWorkDirKey[];
extern const wchar_t kGamePathKey[];

class WorkDirectory {
 public:
  WorkDirectory(IUserEnvironment& env, const ConfigMgr& config);

  // The product name decoded with the configured code page: every registry
  // value of the product is named by it, when read and when written.
  std::wstring ProductValueName() const;

  std::wstring GetClientId();
  bool IsNewClientIdPending();
  void MarkNewClientId();
  bool IsFirstRun();
  void MarkRun();

  // The per-user folder of `name` (the product when empty) for the configured
  // place, compared exactly; ends in '\'.
  std::wstring PlaceDirectory(const std::wstring& name = L"");
  // The per-user folder of `name` below the local application data folder
  // ("...\velmora\name\", created), or the low-integrity one when the user
  // may not both read and write there (not created); empty when unknown.
  std::wstring PerUserDirectory(const std::wstring& name);
  // The internet-cache form: "<cache>\Low\velmora\name\" (not created).
  std::wstring InternetCacheDirectory(const std::wstring& name);
  bool ChooseWorkDirectory(const std::wstring& name, std::wstring& out);
  // Copies the running executable into `directory` under the configured
  // loader name unless an equal or newer copy is there. True whenever the
  // loader name is set.
  bool CopySelfInto(const std::wstring& directory);
  bool PrepareWorkDirectory(const std::wstring& name, std::wstring& out);
  // Copies `source` (a new loader from the self update) into the place folder.
  bool CopyIntoWorkDirectory(const std::wstring& source);
  bool IsRunningFromWorkCopy();

  // At a first run: the updater shortcuts on the desktop and in the start menu.
  void CreateUpdaterShortcuts(const StringMgr& strings);

  // Makes sure the loader runs from its work folder. False means a copy was
  // started there and this process must end.
  bool CheckWorkDirectory(const std::wstring& command_line, bool first_run, const StartupState& startup);

 private:
  enum class PlaceMatch { kExact, kIgnoreCase };
  std::wstring FolderFor(const std::wstring& name, PlaceMatch match);
  std::wstring Product() const;
  std::wstring LoaderName() const;
  std::wstring Place() const;
  // The copy rule shared by every self copy: an absent target is copied, an
  // older or versionless one is replaced, and one that cannot be deleted is
  // moved to `directory`\removed_files first.
  bool ReplaceWithCopy(const std::wstring& source, const std::wstring& directory);
  uint64_t FreeBytesOfDrive(const std::wstring& path, const std::vector<DriveInfo>& drives);

  IUserEnvironment& env_;
  const ConfigMgr& config_;
};
