/*
 * Copies the embedded configuration into one InstallSettings value and builds the few names that
 * depend on localized texts. Numbered lists are read from 1 upwards until an entry is missing, so
 * a gap hides everything after it. Paths and names are taken over as they stand: whoever uses them
 * has to check them before they reach the disk or the registry.
 */
#include "install/install_settings.h"

#include <cstdint>
#include <cstdio>

#include "config/config_mgr.h"
#include "install/install_paths.h"
#include "user/user_environment.h"

const wchar_t kUninstallKeyPrefix[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t kPluginDirectoryName[] = L"vlmplayer";
const wchar_t kPluginLogName[] = L"vlmplayer.log";
const wchar_t kPluginUsersKey[] = L"software\\velmora\\plugin";

namespace {

// A numbered key, "Config.Install.Files.File%d.Name" with n.
struct NumberedKey {
  char text[128];
  // The format must hold exactly one %d. snprintf cuts the key to 127 characters and always ends
  // it with a null.
  NumberedKey(const char* format, int n) { std::snprintf(text, sizeof(text), format, n); }
};

// The lookup's own result is dropped, so callers cannot tell an absent key from one that is
// switched off.
bool Flag(const ConfigMgr& config, const char* key) {
  uint8_t value = 0;
  config.GetBool(key, value);
  return value != 0;
}

std::wstring Wide(const ConfigMgr& config, const char* key) {
  std::wstring value;
  config.GetWideString(key, value);
  return value;
}

// False for an absent or an empty packaged name, which makes the name the required part. The
// relative path may stay empty here.
bool ReadPackagedFile(const ConfigMgr& config, const char* key, PackagedFile& out) {
  if (!config.GetString(key, out.packaged_name) || out.packaged_name.empty()) return false;
  config.GetWideString(key, out.relative);
  return true;
}

// Entries 1, 2, ... up to the first one whose Enable key is absent.
std::vector<ShortcutEntry> ReadShortcuts(const ConfigMgr& config, bool internet) {
  std::vector<ShortcutEntry> entries;
  const char* list =
      internet ? "Config.Install.InternetShortCuts.ShortCut%d." : "Config.Install.FileShortCuts.ShortCut%d.";
  for (int n = 1;; ++n) {
    // The key is a temporary whose buffer lives until the end of the full expression: pass its
    // text straight to a call, never keep the pointer.
    auto key = [&](const char* field) {
      std::string format = std::string(list) + field;
      return NumberedKey(format.c_str(), n);
    };
    ShortcutEntry entry;
    // Kept because the shortcut's localized name and description are looked up by this number
    // later, not by its position in a list.
    entry.number = n;
    uint8_t enabled = 0;
    if (!config.GetBool(key("Enable").text, enabled)) break;
    entry.enabled = enabled != 0;
    entry.on_desktop = Flag(config, key("CreateOnDeskTop").text);
    // An internet shortcut takes its start-menu switch from the file
    // shortcut with the same number unless it has a switch of its own.
    uint8_t start_menu = 0;
    // A file shortcut goes straight to the inner lookup, which is its own key. Internet shortcut 2
    // without a switch reads FileShortCuts.ShortCut2.CreateOnStartMenu.
    if (!internet || !config.GetBool(key("CreateOnStartMenu").text, start_menu)) {
      config.GetBool(NumberedKey("Config.Install.FileShortCuts.ShortCut%d.CreateOnStartMenu", n).text, start_menu);
    }
    entry.in_start_menu = start_menu != 0;
    if (internet) {
      entry.target = Wide(config, key("Url").text);
      entry.icon_file = Wide(config, key("IconFile").text);
    } else {
      entry.target = Wide(config, key("File").text);
      entry.arguments = Wide(config, key("Param").text);
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

InstallSettings ReadInstallSettings(const ConfigMgr& config) {
  InstallSettings s;
  s.product = Wide(config, "Config.ProductName");
  s.loader_name = Wide(config, "Config.GameLoader.Name");

  for (int n = 1;; ++n) {
    PackagedFile file;
    // An empty name ends this list just as an absent one does.
    if (!ReadPackagedFile(config, NumberedKey("Config.Install.Files.File%d.Name", n).text, file)) break;
    s.files.push_back(file);
  }
  s.plugin_enabled = Flag(config, "Config.Install.Plugin.Enable");
  for (const char* key : {"Config.Install.Plugin.IEPluginFile", "Config.Install.Plugin.NPPluginFile"}) {
    PackagedFile plugin;
    // The two plug-ins are independent: a missing first one does not stop the second from being
    // read.
    if (ReadPackagedFile(config, key, plugin)) s.plugins.push_back(plugin);
  }

  s.file_shortcuts = ReadShortcuts(config, false);
  s.internet_shortcuts = ReadShortcuts(config, true);

  s.pin_to_taskbar = Flag(config, "Config.Install.PinToTaskBar");
  s.register_product_path = Flag(config, "Config.Install.RegisterProductPath");
  s.register_product = Flag(config, "Config.Install.RegisterProduct");
  s.install_id = Wide(config, "Config.Install.ID");
  s.install_version = Wide(config, "Config.Install.Version");

  s.success_show_dialog = Flag(config, "Config.Install.InstallSuccess.ShowDialog");
  s.success_run_exe = Flag(config, "Config.Install.InstallSuccess.RunExe");
  s.success_exe = Wide(config, "Config.Install.InstallSuccess.Exe");
  s.success_param = Wide(config, "Config.Install.InstallSuccess.Param");
  s.success_open_url = Flag(config, "Config.Install.InstallSuccess.OpenUrl");
  s.success_url = Wide(config, "Config.Install.InstallSuccess.Url");

  for (int n = 1;; ++n) {
    std::wstring pattern;
    if (!config.GetWideString(NumberedKey("Config.Install.UninstallFiles.File%d.Name", n).text, pattern)) break;
    // Here only an absent key ends the list. With File2 empty, File3 is still read.
    if (!pattern.empty()) s.uninstall_patterns.push_back(pattern);
  }
  s.uninstall_plugin = Flag(config, "Config.Install.UninstallFiles.UninstallPlugin");
  return s;
}

// A failed lookup is not reported, so a caller that needs a usable text must check what it gets.
std::wstring NumberedText(const StringMgr& strings, const char* format, int n) {
  std::wstring text;
  strings.GetText(NumberedKey(format, n).text, text);
  return text;
}

bool StartMenuFolder(IUserEnvironment& env, const StringMgr& strings, std::wstring& out) {
  out.clear();
  std::wstring programs = env.FolderPath(UserFolder::kPrograms);
  if (programs.empty()) return false;
  std::wstring name;
  strings.GetText("start_menu_dir_name", name);
  // Both successful results end in a separator, so a link name can follow directly: programs
  // folder "C:\P" and name "Tools" give "C:\P\Tools\".
  if (name.empty()) {
    out = WithSeparator(programs);
    return true;
  }
  // A bad name is refused rather than swapped for the programs folder, and the caller's string
  // stays empty.
  if (!IsPlainName(name)) return false;
  out = WithSeparator(programs) + name + L"\\";
  return true;
}
