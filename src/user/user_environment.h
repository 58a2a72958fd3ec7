// The per-user services of the system that the start-up needs: registry,
// known folders, drives, files with version resources, processes and shell
// links. Windows implements it (user_environment_win32.cpp); the decisions
// taken with it (work_directory.h) are portable and tested natively.
#pragma once

#include <cstdint>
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

class IUserEnvironment {
 public:
  virtual ~IUserEnvironment() = default;

  // Registry: `path` below `root`, split at '\' or '/', a leading separator skipped.
  virtual bool ReadRegistryString(RegistryRoot root, const std::wstring& path,
                                  const std::wstring& name, std::wstring& out) = 0;
  virtual bool WriteRegistryString(RegistryRoot root, const std::wstring& path,
                                   const std::wstring& name, const std::wstring& text) = 0;
  virtual bool DeleteRegistryValue(const std::wstring& path, const std::wstring& name) = 0;
  // Windows error code; 0 on success, 1010 (ERROR_BADKEY) for an empty path.
  virtual long DeleteRegistryTree(RegistryRoot root, const std::wstring& path) = 0;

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
  virtual std::wstring ExecutablePath() = 0;

  virtual bool StartProgram(const std::wstring& program, const std::wstring& arguments,
                            const std::wstring& working_directory) = 0;
  virtual bool OpenWebPage(const std::wstring& url) = 0;
  virtual bool CreateShellLink(const std::wstring& target, const std::wstring& arguments,
                               const std::wstring& description,
                               const std::wstring& working_directory,
                               const std::wstring& icon_path, const std::wstring& link_path) = 0;
  // 16 fresh random bytes in GUID layout (Data1, Data2, Data3 little-endian as
  // numbers, then Data4).
  virtual bool NewGuid(uint32_t& data1, uint16_t& data2, uint16_t& data3, uint8_t data4[8]) = 0;
};
