#include "install/uninstaller.h"

#include "config/config_mgr.h"
#include "install/install_paths.h"
#include "install/install_ui.h"
#include "user/work_directory.h"

namespace {

constexpr wchar_t kVendorFolder[] = L"velmora";

std::wstring Text(const StringMgr& strings, const char* key) {
  std::wstring text;
  strings.GetText(key, text);
  return text;
}

std::wstring WithoutSeparator(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// Does `folder` lie inside `directory` or equal it?
bool IsWithin(const std::wstring& folder, const std::wstring& directory) {
  std::wstring f = WithSeparator(folder), d = WithSeparator(directory);
  return f.size() >= d.size() && SamePath(f.substr(0, d.size()), d);
}

}  // namespace

Uninstaller::Uninstaller(IUserEnvironment& env, const ConfigMgr& config, const StringMgr& strings, IInstallUi& ui)
    : env_(env), config_(config), strings_(strings), ui_(ui), settings_(ReadInstallSettings(config)) {}

UninstallQuestion Uninstaller::Question() const {
  UninstallQuestion q;
  q.title = Text(strings_, "make_sure_uninstall_title");
  q.text = Text(strings_, "make_sure_uninstall_desc");
  q.plugin_text = Text(strings_, "make_sure_uninstall_plugin");
  q.ok_text = Text(strings_, "make_sure_uninstall_ok");
  q.cancel_text = Text(strings_, "make_sure_uninstall_cancel");
  q.warning_title = Text(strings_, "uninstall_plugin_warnning_title");
  q.warning_text = Text(strings_, "uninstall_plugin_warnning");
  // No box to offer where the plug-in must stay for another product.
  q.plugin_box_visible = settings_.plugin_enabled && !plugin_used_elsewhere_;
  q.plugin_removal_asked = settings_.uninstall_plugin || remove_plugin_;
  return q;
}

bool Uninstaller::PluginUsedElsewhere() {
  std::vector<std::wstring> users;
  if (!env_.ListRegistryValueNames(RegistryRoot::kCurrentUser, kPluginUsersKey, users)) return false;
  for (const std::wstring& user : users) {
    if (!SamePath(user, settings_.product)) return true;  // value names ignore case, as paths do
  }
  return false;
}

bool Uninstaller::Run(bool silent, bool remove_plugin) {
  remove_plugin_ = remove_plugin;
  // Every directory below is named after the product: without a plain name
  // nothing can be removed safely.
  if (!IsPlainName(settings_.product)) return false;
  plugin_used_elsewhere_ = PluginUsedElsewhere();
  if (!silent) {
    const UninstallQuestion question = Question();
    switch (ui_.AskUninstall(question)) {
      case UninstallAnswer::kCancel: return false;
      case UninstallAnswer::kKeepPlugin: remove_plugin_ = false; break;
      // Only a choice the user could see removes it.
      case UninstallAnswer::kRemovePlugin: remove_plugin_ = question.plugin_box_visible; break;
      case UninstallAnswer::kNotShown: break;
    }
  }
  if (plugin_used_elsewhere_) remove_plugin_ = false;
  RemoveEverything();
  if (!silent) ui_.ShowMessage(Text(strings_, "uninstall_success_title"), Text(strings_, "uninstall_success_desc"));
  // The running executable goes last, once this process has ended.
  if (!env_.DeleteFileAt(self_path_)) env_.DeleteAfterExit(self_path_, emptied_);
  return true;
}

void Uninstaller::RemoveEverything() {
  self_path_ = env_.ExecutablePath();
  WorkDirectory work(env_, config_);
  const std::wstring& product = settings_.product;
  std::wstring recorded_work_dir;
  env_.ReadRegistryString(RegistryRoot::kCurrentUser, kWorkDirKey, product, recorded_work_dir);

  RemoveRegistryEntries(product);
  if (remove_plugin_) CallPluginEntries();
  RemoveShortcuts(true);
  RemoveShortcuts(false);
  RemoveUpdaterShortcuts();

  std::wstring install_dir = work.PerUserDirectory(product);
  move_aside_dir_ = install_dir.empty() ? std::wstring() : DriveRootOf(install_dir);
  std::vector<std::wstring> per_user_dirs;  // their "velmora" parents go when empty
  std::vector<std::wstring> treated;
  auto treat = [&](const std::wstring& directory) {
    if (directory.empty()) return;
    for (const std::wstring& done : treated) {
      if (SamePath(WithSeparator(done), WithSeparator(directory))) return;
    }
    treated.push_back(directory);
    RemoveKnownFiles(WithSeparator(directory));
  };
  treat(install_dir);
  per_user_dirs.push_back(install_dir);

  if (remove_plugin_) {
    std::wstring plugin_dir = work.PerUserDirectory(kPluginDirectoryName);
    if (!plugin_dir.empty()) {
      for (const PackagedFile& plugin : settings_.plugins) {
        if (IsInsidePath(plugin.relative)) RemoveFile(plugin_dir + Backslashed(plugin.relative));
      }
      RemoveFile(plugin_dir + kPluginLogName);
      RemoveEmptyTree(plugin_dir);
      per_user_dirs.push_back(plugin_dir);
    }
  }

  treat(UsableWorkDirectory(recorded_work_dir));
  std::wstring cache_dir = work.InternetCacheDirectory(product);
  treat(cache_dir);
  per_user_dirs.push_back(cache_dir);

  if (!install_dir.empty()) RemoveEmptyTree(install_dir);
  for (const std::wstring& dir : per_user_dirs) {
    std::wstring vendor = ParentDirectory(dir);
    if (!dir.empty() && SamePath(FileNameOf(WithoutSeparator(vendor)), kVendorFolder)) {
      env_.RemoveEmptyDirectory(vendor);
    }
  }

  // Where the running executable still holds its folder, the helper that
  // deletes it removes the folder afterwards, and the vendor folder above.
  for (const std::wstring& dir : treated) {
    if (SamePath(FolderOf(self_path_), WithSeparator(dir))) {
      emptied_.push_back(WithSeparator(dir));
      std::wstring vendor = ParentDirectory(WithSeparator(dir));
      if (SamePath(FileNameOf(WithoutSeparator(vendor)), kVendorFolder)) emptied_.push_back(vendor);
    }
  }
}

void Uninstaller::RemoveRegistryEntries(const std::wstring& product) {
  if (settings_.register_product_path) env_.DeleteRegistryValue(kGamePathKey, product);
  if (IsPlainName(settings_.install_id)) {
    env_.DeleteRegistryTree(RegistryRoot::kCurrentUser, kUninstallKeyPrefix + settings_.install_id);
    env_.DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, WithoutSeparator(kUninstallKeyPrefix));
  }
  // The run markers go as well, so that a later start is a first run again
  // and installs. The client id stays: it names this user for good.
  env_.DeleteRegistryValue(kRunInfoKey, product);
  env_.DeleteRegistryValue(kWorkDirKey, product);
  env_.DeleteRegistryValue(kPluginUsersKey, product);
  for (const wchar_t* key : {kGamePathKey, kRunInfoKey, kWorkDirKey, kPluginUsersKey}) {
    env_.DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, key);
  }
  env_.DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, L"software\\velmora");
}

void Uninstaller::CallPluginEntries() {
  std::wstring plugin_dir = WorkDirectory(env_, config_).PerUserDirectory(kPluginDirectoryName);
  if (plugin_dir.empty()) return;
  for (const PackagedFile& plugin : settings_.plugins) {
    if (!IsInsidePath(plugin.relative)) continue;
    std::wstring path = plugin_dir + Backslashed(plugin.relative);
    uint32_t result = 0;
    if (env_.FileExists(path)) env_.CallRegistrationEntry(path, true, result);
  }
}

void Uninstaller::RemoveShortcuts(bool internet) {
  const std::vector<ShortcutEntry>& entries = internet ? settings_.internet_shortcuts : settings_.file_shortcuts;
  std::wstring desktop = env_.FolderPath(UserFolder::kDesktop);
  std::wstring start_menu;
  bool has_start_menu = StartMenuFolder(env_, strings_, start_menu);
  std::wstring programs = env_.FolderPath(UserFolder::kPrograms);
  for (const ShortcutEntry& entry : entries) {
    std::wstring name =
        NumberedText(strings_, internet ? "internet_short_cut_name_%d" : "file_short_cut_name_%d", entry.number);
    if (!IsPlainName(name)) continue;
    if (!desktop.empty()) env_.DeleteFileAt(LinkPath(desktop, name));
    if (!has_start_menu) continue;
    env_.DeleteFileAt(LinkPath(start_menu, name));
    // The programs folder itself is never a candidate.
    if (!SamePath(WithSeparator(start_menu), WithSeparator(programs))) RemoveEmptyTree(start_menu);
  }
}

void Uninstaller::RemoveUpdaterShortcuts() {
  // The links a first run made; their text is the whole file name.
  std::wstring name = Text(strings_, "updater_short_cut");
  if (!IsPlainName(name)) return;
  std::wstring desktop = env_.FolderPath(UserFolder::kDesktop);
  if (!desktop.empty()) env_.DeleteFileAt(WithSeparator(desktop) + name);
  std::wstring start_menu;
  if (StartMenuFolder(env_, strings_, start_menu)) {
    env_.DeleteFileAt(start_menu + name);
    if (!SamePath(start_menu, WithSeparator(env_.FolderPath(UserFolder::kPrograms)))) RemoveEmptyTree(start_menu);
  }
}

std::wstring Uninstaller::UsableWorkDirectory(const std::wstring& recorded) {
  if (recorded.empty()) return {};
  std::wstring dir = WithSeparator(recorded);
  // Only a folder the loader made for this product: one named after it, on an
  // absolute path, that holds none of the user's own folders. A loader that
  // ran where it was started recorded that folder, which may be the user's.
  if (!SamePath(FileNameOf(WithoutSeparator(dir)), settings_.product)) return {};
  bool absolute =
      (dir.size() > 2 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) || dir.compare(0, 2, L"\\\\") == 0;
  if (!absolute) return {};
  for (UserFolder folder : {UserFolder::kLocalAppData, UserFolder::kLocalAppDataLow, UserFolder::kDesktop,
                            UserFolder::kPrograms, UserFolder::kProgramFiles, UserFolder::kInternetCache}) {
    std::wstring path = env_.FolderPath(folder);
    if (!path.empty() && IsWithin(path, dir)) return {};
  }
  return dir;
}

bool Uninstaller::IsKnownFile(const std::wstring& relative) const {
  for (const std::wstring& pattern : settings_.uninstall_patterns) {
    if (MatchesWildcard(pattern, relative)) return true;
  }
  // What the installer wrote is known as well.
  for (const PackagedFile& file : settings_.files) {
    if (IsInsidePath(file.relative) && MatchesWildcard(file.relative, relative)) return true;
  }
  for (const PackagedFile& plugin : settings_.plugins) {
    if (IsInsidePath(plugin.relative) && MatchesWildcard(plugin.relative, relative)) return true;
  }
  return !settings_.loader_name.empty() && MatchesWildcard(settings_.loader_name, relative);
}

void Uninstaller::CollectFiles(const std::wstring& directory, std::vector<std::wstring>& files) {
  std::vector<DirectoryEntry> entries;
  if (!env_.ListDirectory(directory, entries)) return;
  for (const DirectoryEntry& entry : entries) {
    std::wstring path = WithSeparator(directory) + entry.name;
    if (!entry.is_directory) {
      files.push_back(path);
    } else if (!entry.is_link) {  // a linked folder may lead anywhere: never entered
      CollectFiles(path, files);
    }
  }
}

void Uninstaller::RemoveKnownFiles(const std::wstring& directory) {
  std::vector<std::wstring> files;
  CollectFiles(directory, files);
  for (const std::wstring& file : files) {
    if (IsKnownFile(file.substr(directory.size()))) RemoveFile(file);
  }
  RemoveEmptyTree(directory);
}

bool Uninstaller::RemoveEmptyTree(const std::wstring& directory) {
  std::vector<DirectoryEntry> entries;
  if (!env_.ListDirectory(directory, entries)) return env_.RemoveEmptyDirectory(directory);
  bool keep = false;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.is_directory || entry.is_link || !RemoveEmptyTree(WithSeparator(directory) + entry.name)) {
      keep = true;
    }
  }
  return !keep && env_.RemoveEmptyDirectory(directory);
}

void Uninstaller::RemoveFile(const std::wstring& path) {
  if (env_.DeleteFileAt(path)) return;
  // The running executable is deleted once this process has ended.
  if (MatchesWildcard(self_path_, path)) return;
  // In use: moved aside on its drive, else left for the next system start.
  if (!move_aside_dir_.empty() && env_.RenameReplacing(path, move_aside_dir_ + FileNameOf(path) + L".vlm.uninstall")) {
    return;
  }
  env_.DeleteFileAtReboot(path);
}
