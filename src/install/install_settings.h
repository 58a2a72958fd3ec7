// What the embedded configuration says about installing and uninstalling,
// read once: the packaged files, the plug-ins, the shortcut lists, the
// installed-programs entry, what follows a successful install, and the files
// the uninstaller removes.
#pragma once

#include <string>
#include <vector>

class ConfigMgr;
class StringMgr;
class IUserEnvironment;

// Registry keys below HKEY_CURRENT_USER.
extern const wchar_t kUninstallKeyPrefix[];  // + the entry's ID

// The per-user folder (below LocalAppData) that holds the browser plug-ins.
extern const wchar_t kPluginDirectoryName[];
extern const wchar_t kPluginLogName[];
// Every product whose installation put the shared plug-in in place has a
// value here, named after it (the plug-in folder as data): the plug-in goes
// only with the last of them.
extern const wchar_t kPluginUsersKey[];

struct PackagedFile {
  std::string packaged_name;  // as the package names it
  std::wstring relative;      // where it goes, below its directory
};

struct ShortcutEntry {
  int number = 0;
  bool enabled = false;
  std::wstring target;     // file shortcuts: relative to the installation directory; internet: the URL
  std::wstring arguments;  // file shortcuts only
  std::wstring icon_file;  // internet shortcuts only, relative to the installation directory
  bool on_desktop = false;
  bool in_start_menu = false;
};

struct InstallSettings {
  std::wstring product;
  std::wstring loader_name;

  std::vector<PackagedFile> files;
  bool plugin_enabled = false;
  std::vector<PackagedFile> plugins;  // the ActiveX plug-in first, then the other one; each when named

  // Each list ends at the first number whose Enable key is absent; entries
  // that are switched off are kept (the uninstaller removes their links too).
  std::vector<ShortcutEntry> file_shortcuts;
  std::vector<ShortcutEntry> internet_shortcuts;

  bool pin_to_taskbar = false;
  bool register_product_path = false;
  bool register_product = false;
  std::wstring install_id;
  std::wstring install_version;

  bool success_show_dialog = false;
  bool success_run_exe = false;
  std::wstring success_exe;
  std::wstring success_param;
  bool success_open_url = false;
  std::wstring success_url;

  std::vector<std::wstring> uninstall_patterns;  // empty values skipped
  bool uninstall_plugin = false;
};

InstallSettings ReadInstallSettings(const ConfigMgr& config);

// A localized text whose key carries a number ("file_short_cut_name_%d").
std::wstring NumberedText(const StringMgr& strings, const char* format, int n);
// The start menu's folder for the shortcuts: the user's programs folder and
// the text "start_menu_dir_name" (the programs folder itself when that text
// is empty). False when the folder is unknown or the name is not a plain
// folder name.
bool StartMenuFolder(IUserEnvironment& env, const StringMgr& strings, std::wstring& out);
