// The per-user services of the system that the start-up needs: registry,
// known folders, drives, files with version resources, processes and shell
// links. Windows implements it (user_environment_win32.cpp); the decisions
// taken with it (work_directory.h) are portable and tested natively.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class RegistryRoot { kCurrentUser, kLocalMachine };

enum class UserFolder {
  kLocalAppData,     // created when missing
  kLocalAppDataLow,  // not created
  kInternetCache,    // created when missing
  kDesktop,          // created when missing
  kPrograms,         // the start menu's programs folder
  kProgramFiles,
};

struct DriveInfo {
  std::wstring root;  // "C:\"
  bool fixed = false;
  uint64_t free_bytes = 0;  // total free bytes
};

struct DirectoryEntry {
  std::wstring name;
  bool is_directory = false;
  bool is_link = false;  // a reparse point (junction, symbolic link): leads elsewhere
};

// How a call of a DLL's registration entry ended.
enum class DllEntryCall { kSucceeded, kFailed, kNotLoaded, kNoEntry };

class IUserEnvironment {
 public:
  virtual ~IUserEnvironment() = default;

  // Registry: `path` below `root`, split at '\' or '/', a leading separator skipped.
  virtual bool ReadRegistryString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                                  std::wstring& out) = 0;
  virtual bool WriteRegistryString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                                   const std::wstring& text) = 0;
  virtual bool DeleteRegistryValue(const std::wstring& path, const std::wstring& name) = 0;
  // Windows error code; 0 on success, 1010 (ERROR_BADKEY) for an empty path.
  virtual long DeleteRegistryTree(RegistryRoot root, const std::wstring& path) = 0;
  // The names of the key's values; false when the key cannot be opened.
  virtual bool ListRegistryValueNames(RegistryRoot root, const std::wstring& path, std::vector<std::wstring>& out) = 0;
  // Deletes the key only when it holds neither values nor subkeys.
  virtual bool DeleteEmptyRegistryKey(RegistryRoot root, const std::wstring& path) = 0;

  // The folder without a trailing separator; empty when unknown.
  virtual std::wstring FolderPath(UserFolder folder) = 0;
  virtual std::wstring CurrentDirectory() = 0;  // without a trailing separator
  virtual bool ChangeCurrentDirectory(const std::wstring& path) = 0;
  // May the user both read and write there (security descriptor access check)?
  virtual bool IsReadWritable(const std::wstring& path) = 0;
  // Every drive in the system's order.
  virtual std::vector<DriveInfo> Drives() = 0;

  virtual bool FileExists(const std::wstring& path) = 0;
  // The fixed file version of the version resource, most significant half first.
  virtual std::optional<uint64_t> FileVersion(const std::wstring& path) = 0;
  virtual bool CopyFileTo(const std::wstring& from, const std::wstring& to, bool fail_if_exists) = 0;
  virtual bool DeleteFileAt(const std::wstring& path) = 0;
  virtual bool MoveFileReplacing(const std::wstring& from, const std::wstring& to) = 0;
  // Creates every directory along the path and the path itself; false only
  // for an empty path.
  virtual bool CreateDirectoryPath(const std::wstring& path) = 0;
  // The entries of a directory without "." and ".."; false when it cannot be listed.
  virtual bool ListDirectory(const std::wstring& path, std::vector<DirectoryEntry>& out) = 0;
  // Removes a directory that is empty.
  virtual bool RemoveEmptyDirectory(const std::wstring& path) = 0;
  // Renames a file on its volume (never copies), replacing an existing one;
  // works for a file in use where the system lets it be renamed.
  virtual bool RenameReplacing(const std::wstring& from, const std::wstring& to) = 0;
  // Asks the system to delete the file at its next start.
  virtual bool DeleteFileAtReboot(const std::wstring& path) = 0;
  // Deletes `file` once this process has ended (a running executable cannot
  // delete itself), then removes each of `directories` that is empty then,
  // in order.
  virtual bool DeleteAfterExit(const std::wstring& file, const std::vector<std::wstring>& directories) = 0;
  virtual std::wstring ExecutablePath() = 0;

  virtual bool StartProgram(const std::wstring& program, const std::wstring& arguments,
                            const std::wstring& working_directory) = 0;
  virtual bool OpenWebPage(const std::wstring& url) = 0;
  virtual bool CreateShellLink(const std::wstring& target, const std::wstring& arguments,
                               const std::wstring& description, const std::wstring& working_directory,
                               const std::wstring& icon_path, const std::wstring& link_path) = 0;
  // Loads the DLL and calls its DllRegisterServer (DllUnregisterServer when
  // `unregister`), with its class registrations going to the current user's
  // classes; `result` is the entry's HRESULT.
  virtual DllEntryCall CallRegistrationEntry(const std::wstring& dll, bool unregister, uint32_t& result) = 0;
  // Runs the first shell verb of the item `name` in `folder` whose display
  // name `choose` accepts. False when none does or the shell fails.
  virtual bool InvokeItemVerb(const std::wstring& folder, const std::wstring& name,
                              const std::function<bool(const std::wstring& verb)>& choose) = 0;
  // 16 fresh random bytes in GUID layout (Data1, Data2, Data3 little-endian as
  // numbers, then Data4).
  virtual bool NewGuid(uint32_t& data1, uint16_t& data2, uint16_t& data3, uint8_t data4[8]) = 0;
};
