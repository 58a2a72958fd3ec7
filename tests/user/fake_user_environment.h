// An in-memory user environment: registry, files with versions, drives and
// the calls a test wants to see.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "user/user_environment.h"
#include "user/work_directory.h"

class FakeUserEnvironment : public IUserEnvironment {
 public:
  struct File {
    std::optional<uint64_t> version;
    std::string content;
  };
  struct Start {
    std::wstring program, arguments, directory;
  };
  struct Link {
    std::wstring target, description, path;
  };

  std::map<std::wstring, std::wstring> registry;  // "path|name"
  std::map<std::wstring, File> files;              // folded path
  std::set<std::wstring> undeletable, not_writable, directories;
  std::map<UserFolder, std::wstring> folders;
  std::vector<DriveInfo> drives;
  std::wstring current = L"C:\\games";
  std::wstring exe = L"C:\\games\\loader.exe";
  std::vector<Start> starts;
  std::vector<Link> links;
  std::vector<std::wstring> opened_pages;
  uint32_t guid_counter = 0;

  static std::wstring Fold(const std::wstring& p) {
    std::wstring out = p;
    for (wchar_t& c : out) {
      if (c == L'/') c = L'\\';
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    }
    return out;
  }

  bool ReadRegistryString(RegistryRoot, const std::wstring& path, const std::wstring& name,
                          std::wstring& out) override {
    auto it = registry.find(path + L"|" + name);
    if (it == registry.end()) return false;
    out = it->second;
    return true;
  }
  bool WriteRegistryString(RegistryRoot, const std::wstring& path, const std::wstring& name,
                           const std::wstring& text) override {
    registry[path + L"|" + name] = text;
    return true;
  }
  bool DeleteRegistryValue(const std::wstring& path, const std::wstring& name) override {
    return registry.erase(path + L"|" + name) > 0;
  }
  long DeleteRegistryTree(RegistryRoot, const std::wstring&) override { return 0; }
  std::wstring FolderPath(UserFolder f) override { return folders.count(f) ? folders[f] : L""; }
  std::wstring CurrentDirectory() override { return current; }
  bool ChangeCurrentDirectory(const std::wstring& path) override {
    current = path;
    while (!current.empty() && current.back() == L'\\') current.pop_back();
    return true;
  }
  bool IsReadWritable(const std::wstring& path) override { return !not_writable.count(Fold(path)); }
  std::vector<DriveInfo> Drives() override { return drives; }
  bool FileExists(const std::wstring& path) override { return files.count(Fold(path)) > 0; }
  std::optional<uint64_t> FileVersion(const std::wstring& path) override {
    auto it = files.find(Fold(path));
    return it == files.end() ? std::nullopt : it->second.version;
  }
  bool CopyFileTo(const std::wstring& from, const std::wstring& to, bool fail_if_exists) override {
    auto src = files.find(Fold(from));
    if (src == files.end()) return false;
    if (fail_if_exists && files.count(Fold(to))) return false;
    files[Fold(to)] = src->second;
    return true;
  }
  bool DeleteFileAt(const std::wstring& path) override {
    if (undeletable.count(Fold(path))) return false;
    return files.erase(Fold(path)) > 0;
  }
  bool MoveFileReplacing(const std::wstring& from, const std::wstring& to) override {
    auto it = files.find(Fold(from));
    if (it == files.end()) return false;
    files[Fold(to)] = it->second;
    files.erase(it);
    undeletable.erase(Fold(from));
    return true;
  }
  bool CreateDirectoryPath(const std::wstring& path) override {
    if (path.empty()) return false;
    directories.insert(Fold(path));
    return true;
  }
  std::wstring ExecutablePath() override { return exe; }
  bool StartProgram(const std::wstring& program, const std::wstring& arguments,
                    const std::wstring& directory) override {
    starts.push_back({program, arguments, directory});
    return true;
  }
  bool OpenWebPage(const std::wstring& url) override {
    opened_pages.push_back(url);
    return true;
  }
  bool CreateShellLink(const std::wstring& target, const std::wstring&,
                       const std::wstring& description, const std::wstring&, const std::wstring&,
                       const std::wstring& link_path) override {
    links.push_back({target, description, link_path});
    return true;
  }
  bool NewGuid(uint32_t& d1, uint16_t& d2, uint16_t& d3, uint8_t d4[8]) override {
    d1 = 0xDEADBEEF + guid_counter++;
    d2 = 0x12;
    d3 = 0xABCD;
    for (int i = 0; i < 8; ++i) d4[i] = static_cast<uint8_t>(i * 17);
    return true;
  }
};
