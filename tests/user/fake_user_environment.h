// An in-memory user environment: registry, files with versions, folders,
// drives and the calls a test wants to see. Paths are kept folded (lower case,
// '\' only), so listings give lower-case names.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "user/user_environment.h"
#include "user/work_directory.h"

// Tests fill the public fields, run the code under test against the interface, then inspect the
// maps and call records. Nothing touches the real machine. Keys that a test puts into the file and
// folder containers itself must already be folded, because lookups fold only the path they are
// given.
class FakeUserEnvironment : public IUserEnvironment {
 public:
  struct File {
    // Empty for a file that exists but carries no version; FileVersion gives the same empty answer
    // for a missing file.
    std::optional<uint64_t> version;
    std::string content;
  };
  struct Start {
    std::wstring program, arguments, directory;
  };
  struct Link {
    std::wstring target, description, path, arguments, working_directory, icon;
  };
  struct EntryCall {
    std::wstring dll;
    bool unregister;
  };

  // Keys are split at the first '|', so a path must not contain one. The registry root is not part
  // of the key, so the same path under different roots is a single entry.
  std::map<std::wstring, std::wstring> registry;  // "path|name"
  std::map<std::wstring, File> files;             // folded path
  // These marks belong to paths, not to file contents, and can be set before the file or folder
  // exists.
  std::set<std::wstring> undeletable, unmovable, not_writable, directories, unlistable;
  std::set<std::wstring> links_to_elsewhere;  // folded paths of linked folders
  std::set<std::wstring> read_only_folders;   // folded, no trailing '\': no file can be made below
  std::map<UserFolder, std::wstring> folders;
  std::vector<DriveInfo> drives;
  std::wstring current = L"C:\\games";
  std::wstring exe = L"C:\\games\\loader.exe";
  std::vector<Start> starts;
  bool start_fails = false;  // every start fails (and is still recorded)
  std::vector<Link> links;
  std::vector<std::wstring> opened_pages;
  // Raised by each NewGuid call, so successive ids differ while a test run stays repeatable.
  uint32_t guid_counter = 0;
  // Registration entries: the HRESULT each DLL's entry returns (0 when not
  // listed), DLLs that do not load or lack the entry, and the calls made.
  std::map<std::wstring, uint32_t> entry_results;
  std::set<std::wstring> unloadable, without_entry;
  std::vector<EntryCall> entry_calls;
  // Shell verbs offered for every item, and the "folder|item|verb" run.
  std::vector<std::wstring> verbs;
  std::vector<std::wstring> verbs_run;
  std::vector<std::wstring> reboot_deletes;
  struct AfterExit {
    std::wstring file;
    std::vector<std::wstring> directories;
  };
  std::vector<AfterExit> after_exit;
  // Every registry write and delete in order, "path|name" (trees as "path|*").
  std::vector<std::wstring> registry_log;

  // Removes every trailing '\', so "c:\games\" and "c:\games" become one key and a drive root
  // becomes "c:".
  static std::wstring Trimmed(std::wstring p) {
    while (!p.empty() && p.back() == L'\\') p.pop_back();
    return p;
  }
  // Lowers only A to Z, by adding 32 ('A' is 65, 'a' is 97); other letters keep their case.
  // Trailing and doubled separators stay, so folder lookups also need Trimmed.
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
    // Single values are found by exact spelling, unlike the tree and listing calls, which fold
    // paths. A missing value leaves the output as it was.
    auto it = registry.find(path + L"|" + name);
    if (it == registry.end()) return false;
    out = it->second;
    return true;
  }
  bool WriteRegistryString(RegistryRoot, const std::wstring& path, const std::wstring& name,
                           const std::wstring& text) override {
    registry[path + L"|" + name] = text;
    registry_log.push_back(path + L"|" + name);
    return true;
  }
  bool DeleteRegistryValue(const std::wstring& path, const std::wstring& name) override {
    registry_log.push_back(L"-" + path + L"|" + name);
    return registry.erase(path + L"|" + name) > 0;
  }
  long DeleteRegistryTree(RegistryRoot, const std::wstring& path) override {
    // An empty path is refused before anything is logged or erased, with the same code the Windows
    // environment's test expects.
    if (path.empty()) return 1010;
    registry_log.push_back(L"-" + path + L"|*");
    std::wstring key = Fold(path);
    for (auto it = registry.begin(); it != registry.end();) {
      std::wstring entry_key = Fold(it->first.substr(0, it->first.find(L'|')));
      // The separator is part of the comparison so that a sibling with a longer name survives:
      // deleting "software\a" takes "software\a\b" but leaves "software\ab".
      bool below = entry_key == key || entry_key.compare(0, key.size() + 1, key + L"\\") == 0;
      // Erasing invalidates the current iterator, so the loop continues from the one that erase
      // returns.
      it = below ? registry.erase(it) : std::next(it);
    }
    return 0;
  }
  bool ListRegistryValueNames(RegistryRoot, const std::wstring& path, std::vector<std::wstring>& out) override {
    out.clear();
    bool found = false;
    for (const auto& entry : registry) {
      const size_t bar = entry.first.find(L'|');
      // Only values directly in the key count; those of its subkeys have a different path and are
      // skipped. The names keep the spelling they were written with.
      if (Fold(entry.first.substr(0, bar)) != Fold(path)) continue;
      found = true;
      out.push_back(entry.first.substr(bar + 1));
    }
    return found;
  }
  // A key exists here only through its values, so the call fails while any value remains in it or
  // below it. A key that was never written also counts as empty and reports success.
  bool DeleteEmptyRegistryKey(RegistryRoot, const std::wstring& path) override {
    std::wstring key = Fold(path);
    for (const auto& entry : registry) {
      std::wstring entry_key = Fold(entry.first.substr(0, entry.first.find(L'|')));
      if (entry_key == key || entry_key.compare(0, key.size() + 1, key + L"\\") == 0) return false;
    }
    registry_log.push_back(L"-" + path);
    return true;
  }
  // The count check comes first because indexing the map would insert an empty entry for an unset
  // folder.
  std::wstring FolderPath(UserFolder f) override { return folders.count(f) ? folders[f] : L""; }
  std::wstring CurrentDirectory() override { return current; }
  // Accepts any path without checking that the folder exists, and keeps its case. Trailing
  // separators are dropped, so "C:\games\" is stored as "C:\games".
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
  // Is `path` in a folder that refuses new files?
  bool IsReadOnlyPlace(const std::wstring& path) const {
    for (const std::wstring& folder : read_only_folders) {
      // Comparing with the separator added matches only what lies below the folder, not the folder
      // itself or a neighbour such as "c:\gamesold" beside "c:\games".
      if (Fold(path).compare(0, folder.size() + 1, folder + L"\\") == 0) return true;
    }
    return false;
  }
  bool CopyFileTo(const std::wstring& from, const std::wstring& to, bool fail_if_exists) override {
    auto src = files.find(Fold(from));
    if (src == files.end() || IsReadOnlyPlace(to)) return false;
    if (fail_if_exists && files.count(Fold(to))) return false;
    // Copies version and content together, replacing any file already there. Inserting into a map
    // keeps other iterators valid, so the source iterator can still be read here.
    files[Fold(to)] = src->second;
    return true;
  }
  bool DeleteFileAt(const std::wstring& path) override {
    if (undeletable.count(Fold(path))) return false;
    return files.erase(Fold(path)) > 0;
  }
  bool RenameReplacing(const std::wstring& from, const std::wstring& to) override {
    auto it = files.find(Fold(from));
    // A source marked undeletable can still be renamed, as a running executable can be moved aside
    // on Windows; only the unmovable mark prevents it.
    if (it == files.end() || unmovable.count(Fold(from))) return false;
    if (files.count(Fold(to)) && undeletable.count(Fold(to))) return false;  // in use: cannot be replaced
    files[Fold(to)] = it->second;
    files.erase(it);
    // The old path is free after the move, so a new file put there is deletable. The mark does not
    // follow the file to its new name.
    undeletable.erase(Fold(from));
    return true;
  }
  bool DeleteFileAtReboot(const std::wstring& path) override {
    // Only records the request. The file stays in the map, so FileExists keeps finding it as it
    // would before a restart.
    reboot_deletes.push_back(Fold(path));
    return true;
  }
  bool DeleteAfterExit(const std::wstring& file, const std::vector<std::wstring>& directories) override {
    after_exit.push_back({file, directories});
    return true;
  }
  // Unlike RenameReplacing, this consults neither the unmovable nor the undeletable marks, and
  // fails only when the source is missing.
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
    std::wstring folded = Trimmed(Fold(path));
    for (size_t i = 1; i < folded.size(); ++i) {
      // Adds every parent as well, but not the bare drive: for "c:\a\b" the separator after the
      // colon is skipped, the next one adds "c:\a", and the full path follows after the loop.
      if (folded[i] == L'\\' && folded[i - 1] != L':') directories.insert(folded.substr(0, i));
    }
    directories.insert(folded);
    return true;
  }
  // A folder exists when it was created or holds something.
  bool ListDirectory(const std::wstring& path, std::vector<DirectoryEntry>& out) override {
    out.clear();
    std::wstring prefix = Trimmed(Fold(path)) + L"\\";
    std::map<std::wstring, bool> children;  // name -> is a folder
    bool exists = directories.count(Trimmed(Fold(path))) > 0;
    auto take = [&](const std::wstring& below, bool is_folder) {
      // The prefix ends in a separator, so the listed folder does not appear as its own child.
      if (below.compare(0, prefix.size(), prefix) != 0) return;
      exists = true;
      std::wstring rest = below.substr(prefix.size());
      // Anything deeper is reduced to its first component: with "c:\g" listed, "c:\g\data\x.bin"
      // yields the folder "data". Assigning true there overrides an earlier entry, while emplace
      // keeps an existing one, so a known folder is not turned back into a file.
      size_t cut = rest.find(L'\\');
      if (cut != std::wstring::npos)
        children[rest.substr(0, cut)] = true;
      else if (!rest.empty())
        children.emplace(rest, is_folder);
    };
    for (const auto& file : files) take(file.first, false);
    for (const std::wstring& dir : directories) take(dir, true);
    if (!exists || unlistable.count(Trimmed(Fold(path)))) return false;
    for (const auto& child : children) {
      DirectoryEntry entry;
      entry.name = child.first;
      entry.is_directory = child.second;
      entry.is_link = links_to_elsewhere.count(prefix + child.first) > 0;
      out.push_back(entry);
    }
    return true;
  }
  bool RemoveEmptyDirectory(const std::wstring& path) override {
    std::wstring dir = Trimmed(Fold(path));
    std::vector<DirectoryEntry> inside;
    // Only folders that were created can be removed; one that exists merely because a file lies
    // below it is not in the set.
    if (!directories.count(dir) || (ListDirectory(dir, inside) && !inside.empty())) return false;
    directories.erase(dir);
    return true;
  }
  bool HasDirectory(const std::wstring& path) {
    std::vector<DirectoryEntry> inside;
    return ListDirectory(path, inside);
  }
  std::wstring ExecutablePath() override { return exe; }
  bool StartProgram(const std::wstring& program, const std::wstring& arguments,
                    const std::wstring& directory) override {
    starts.push_back({program, arguments, directory});
    return !start_fails;
  }
  bool OpenWebPage(const std::wstring& url) override {
    opened_pages.push_back(url);
    return true;
  }
  bool CreateShellLink(const std::wstring& target, const std::wstring& arguments, const std::wstring& description,
                       const std::wstring& working_directory, const std::wstring& icon,
                       const std::wstring& link_path) override {
    if (target.empty() || link_path.empty() || IsReadOnlyPlace(link_path)) return false;
    links.push_back({target, description, link_path, arguments, working_directory, icon});
    // The link also becomes a file without a version, so existence checks, listings and deletes
    // treat it like any other file.
    files[Fold(link_path)] = {std::nullopt, "link"};
    return true;
  }
  DllEntryCall CallRegistrationEntry(const std::wstring& dll, bool unregister, uint32_t& result) override {
    // Recorded before any check, so tests also see calls for DLLs that are missing, do not load or
    // lack the entry.
    entry_calls.push_back({dll, unregister});
    result = 0;
    if (unloadable.count(Fold(dll)) || !files.count(Fold(dll))) return DllEntryCall::kNotLoaded;
    if (without_entry.count(Fold(dll))) return DllEntryCall::kNoEntry;
    auto it = entry_results.find(Fold(dll));
    if (it != entry_results.end()) result = it->second;
    // The top bit of an HRESULT marks failure, so 0x80004005 fails while 1 still counts as
    // success.
    return (result & 0x80000000u) ? DllEntryCall::kFailed : DllEntryCall::kSucceeded;
  }
  bool InvokeItemVerb(const std::wstring& folder, const std::wstring& name,
                      const std::function<bool(const std::wstring&)>& choose) override {
    for (const std::wstring& verb : verbs) {
      // The caller picks by text, and the first accepted verb ends the search, so at most one verb
      // is run per call.
      if (choose(verb)) {
        verbs_run.push_back(folder + L"|" + name + L"|" + verb);
        return true;
      }
    }
    return false;
  }
  bool NewGuid(uint32_t& d1, uint16_t& d2, uint16_t& d3, uint8_t d4[8]) override {
    // Only this part changes between calls. The last eight bytes are fixed at 0x00, 0x11 and so on
    // up to 0x77.
    d1 = 0xDEADBEEF + guid_counter++;
    d2 = 0x12;
    d3 = 0xABCD;
    for (int i = 0; i < 8; ++i) d4[i] = static_cast<uint8_t>(i * 17);
    return true;
  }
};
