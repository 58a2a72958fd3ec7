// The per-user services on Windows (registry, shell folders, version
// resources, processes, shell links).
#pragma once

#include "user/user_environment.h"

// Carries out on Windows the registry, file, folder and process requests made through
// IUserEnvironment, so that a caller such as WorkDirectory needs no Win32 calls of its own.
// Results come back as return values or through reference parameters, and callers branch on them.
// The one field declared here is the number of start attempts, fixed at construction.
class WindowsUserEnvironment : public IUserEnvironment {
 public:
  // `start_attempts`: CreateProcess tries before the shell fallback (100,
  // 100 ms apart).
  explicit WindowsUserEnvironment(int start_attempts = 100) : attempts_(start_attempts) {}

  bool ReadRegistryString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                          std::wstring& out) override;
  bool WriteRegistryString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                           const std::wstring& text) override;
  bool DeleteRegistryValue(const std::wstring& path, const std::wstring& name) override;
  long DeleteRegistryTree(RegistryRoot root, const std::wstring& path) override;
  bool ListRegistryValueNames(RegistryRoot root, const std::wstring& path, std::vector<std::wstring>& out) override;
  bool DeleteEmptyRegistryKey(RegistryRoot root, const std::wstring& path) override;
  // WorkDirectory reads an empty string as "folder unavailable" and then skips it or tries
  // another, so a failed lookup must give an empty string and not a partial path.
  std::wstring FolderPath(UserFolder folder) override;
  // WorkDirectory appends the backslash itself, turning "C:\Games" into "C:\Games\".
  std::wstring CurrentDirectory() override;
  bool ChangeCurrentDirectory(const std::wstring& path) override;
  bool IsReadWritable(const std::wstring& path) override;
  std::vector<DriveInfo> Drives() override;
  bool FileExists(const std::wstring& path) override;
  // WorkDirectory compares these as plain numbers, so a newer version must give a larger value; no
  // value stands for an unknown version.
  std::optional<uint64_t> FileVersion(const std::wstring& path) override;
  bool CopyFileTo(const std::wstring& from, const std::wstring& to, bool fail_if_exists) override;
  bool DeleteFileAt(const std::wstring& path) override;
  bool MoveFileReplacing(const std::wstring& from, const std::wstring& to) override;
  bool CreateDirectoryPath(const std::wstring& path) override;
  bool ListDirectory(const std::wstring& path, std::vector<DirectoryEntry>& out) override;
  bool RemoveEmptyDirectory(const std::wstring& path) override;
  bool RenameReplacing(const std::wstring& from, const std::wstring& to) override;
  bool DeleteFileAtReboot(const std::wstring& path) override;
  bool DeleteAfterExit(const std::wstring& file, const std::vector<std::wstring>& directories) override;
  std::wstring ExecutablePath() override;
  bool StartProgram(const std::wstring& program, const std::wstring& arguments,
                    const std::wstring& working_directory) override;
  bool OpenWebPage(const std::wstring& url) override;
  bool CreateShellLink(const std::wstring& target, const std::wstring& arguments, const std::wstring& description,
                       const std::wstring& working_directory, const std::wstring& icon_path,
                       const std::wstring& link_path) override;
  DllEntryCall CallRegistrationEntry(const std::wstring& dll, bool unregister, uint32_t& result) override;
  bool InvokeItemVerb(const std::wstring& folder, const std::wstring& name,
                      const std::function<bool(const std::wstring& verb)>& choose) override;
  bool NewGuid(uint32_t& data1, uint16_t& data2, uint16_t& data3, uint8_t data4[8]) override;

 private:
  // At the 100 ms spacing given above, the default of 100 tries adds up to about ten seconds
  // before the shell fallback.
  int attempts_;
};
