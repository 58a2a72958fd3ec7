/*
 * Puts a product into its per-user folder and judges whether it is there already. RunInstallStep
 * drives it: IsCurrent may end the step early, otherwise Install does the work and Finish follows
 * a success. IsCurrent and Install both start with ResolveDirectories, because the later steps
 * build their paths from the install_dir_ it sets; plugin_dir_ likewise has to be resolved before
 * plug-ins are checked, written or registered. Once the directory is known, Install carries on
 * past failed steps and gathers them in one result, while the details collect in log_.
 */
#include "install/installer.h"

#include <cstdarg>
#include <cstdio>

#include "base/text_convert.h"
#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "install/install_paths.h"
#include "install/install_ui.h"
#include "user/work_directory.h"

namespace {

// For log lines only. The conversion's success is ignored, so the result must not be used as a
// path.
std::string Ansi(const std::wstring& text) {
  std::string out;
  ToAnsi(text, out);
  return out;
}

// Values of the installed-programs entry, in the order they are written.
constexpr wchar_t kDisplayName[] = L"DisplayName";
constexpr wchar_t kDisplayIcon[] = L"DisplayIcon";
constexpr wchar_t kDisplayVersion[] = L"DisplayVersion";
constexpr wchar_t kPublisher[] = L"Publisher";
// The last value written, and the only one of this entry that IsCurrent compares.
constexpr wchar_t kUninstallString[] = L"UninstallString";

}  // namespace

Installer::Installer(IUserEnvironment& env, const ConfigMgr& config, const StringMgr& strings, IPackagedFiles& packaged,
                     IInstallUi& ui, const InstallOptions& options)
    : env_(env),
      config_(config),
      strings_(strings),
      packaged_(packaged),
      ui_(ui),
      options_(options),
      settings_(ReadInstallSettings(config)) {}

// Formats printf-style into a fixed buffer: a longer message is cut to 2047 characters, and one
// that cannot be formatted is dropped. Wide strings have to go through Ansi first.
void Installer::Note(unsigned level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n < 0) return;
  log_.push_back({level, text});
}

// Both names are checked before any folder is made, since the product names the directory and the
// loader name a file in it.
bool Installer::ResolveDirectories() {
  if (!IsPlainName(settings_.product)) {
    Note(ERR, "Install refused: product name \"%s\" is not a folder name.", Ansi(settings_.product).c_str());
    return false;
  }
  if (!IsPlainName(settings_.loader_name)) {
    Note(ERR, "Install refused: loader name \"%s\" is not a file name.", Ansi(settings_.loader_name).c_str());
    return false;
  }
  install_dir_ = WorkDirectory(env_, config_).PerUserDirectory(settings_.product);
  if (install_dir_.empty()) {
    Note(ERR, "Install failed: no per-user folder for %s.", Ansi(settings_.product).c_str());
    return false;
  }
  // No result is looked at here: a folder that could not be made shows up when the files are
  // copied.
  env_.CreateDirectoryPath(install_dir_);  // the low-integrity alternative is not made on the way
  return true;
}

// Kept apart from ResolveDirectories so that a product without plug-ins does not create the shared
// folder.
bool Installer::ResolvePluginDirectory() {
  plugin_dir_ = WorkDirectory(env_, config_).PerUserDirectory(kPluginDirectoryName);
  if (plugin_dir_.empty()) {
    Note(ERR, "Install failed: no per-user folder for the plugins.");
    return false;
  }
  env_.CreateDirectoryPath(plugin_dir_);
  return true;
}

// The quotes keep a path with spaces in one piece: "C:\My App\a.exe" /uninstall; for example.
// IsCurrent compares this text exactly, so a change to its form makes registered installations
// count as out of date and installs them again.
std::wstring Installer::UninstallCommand() const { return L"\"" + InstalledLoader() + L"\" /uninstall;"; }

// Checks the loader by version, the other files by existence alone, and the registry values by
// content. Shortcuts and the taskbar pin are not looked at, so a user who deletes a link does not
// set off a new installation.
bool Installer::IsCurrent() {
  // Even this check creates the installation directory when it is missing.
  if (!ResolveDirectories()) return false;
  const std::wstring installed = InstalledLoader();
  if (!InstalledLoaderIsCurrent()) return false;
  for (const PackagedFile& file : settings_.files) {
    // A path that leads outside the directory also counts as not current, so Install runs and logs
    // the refusal.
    if (!IsInsidePath(file.relative) || !env_.FileExists(install_dir_ + Backslashed(file.relative))) {
      return false;
    }
  }
  // The same condition as in Install: plug-ins that it would not write must not be missed here.
  if (settings_.plugin_enabled && !settings_.plugins.empty()) {
    if (!ResolvePluginDirectory()) return false;
    for (const PackagedFile& plugin : settings_.plugins) {
      if (!IsInsidePath(plugin.relative) || !env_.FileExists(plugin_dir_ + Backslashed(plugin.relative))) {
        return false;
      }
    }
  }
  std::wstring value;
  // Compared as a path, while the uninstall command below must match character for character.
  if (settings_.register_product_path &&
      (!env_.ReadRegistryString(RegistryRoot::kCurrentUser, kGamePathKey, settings_.product, value) ||
       !SamePath(value, install_dir_))) {
    return false;
  }
  if (settings_.register_product &&
      (!IsPlainName(settings_.install_id) ||
       !env_.ReadRegistryString(RegistryRoot::kCurrentUser, kUninstallKeyPrefix + settings_.install_id,
                                kUninstallString, value) ||
       value != UninstallCommand())) {
    return false;
  }
  Note(INF, "Install is current: %s", Ansi(installed).c_str());
  return true;
}

bool Installer::Install() {
  if (!ResolveDirectories()) {
    Note(ERR, "Install failed.");
    return false;
  }
  Note(INF, "Install into %s", Ansi(install_dir_).c_str());
  bool ok = CopyLoader();
  // The call stands before "&& ok" on purpose: the other way round, the first failure would skip
  // all remaining files.
  for (const PackagedFile& file : settings_.files) ok = WriteFile(file, install_dir_) && ok;
  if (settings_.plugin_enabled && !settings_.plugins.empty()) {
    if (ResolvePluginDirectory()) {
      for (const PackagedFile& plugin : settings_.plugins) ok = WriteFile(plugin, plugin_dir_) && ok;
      // Registration comes after the writing because it calls into the plug-in files on disk.
      ok = RegisterPlugins() && ok;
      // Other products share the plug-in: their uninstallers must know that
      // this one still uses it.
      if (!env_.WriteRegistryString(RegistryRoot::kCurrentUser, kPluginUsersKey, settings_.product, plugin_dir_)) {
        Note(ERR, "Write registry %s\\%s failed.", Ansi(kPluginUsersKey).c_str(), Ansi(settings_.product).c_str());
        ok = false;
      }
    } else {
      ok = false;
    }
  }
  if (!options_.no_file_shortcuts) ok = CreateShortcuts(false) && ok;
  if (!options_.no_internet_shortcuts) ok = CreateShortcuts(true) && ok;
  // The one step whose outcome does not count towards the result.
  if (settings_.pin_to_taskbar) PinToTaskbar();
  // Runs even when earlier steps failed, so the registry values may be in place after an
  // installation that reports failure.
  ok = RegisterProduct() && ok;
  if (ok) {
    Note(INF, "Install success.");
  } else {
    Note(ERR, "Install failed.");
  }
  return ok;
}

bool Installer::InstalledLoaderIsCurrent() {
  const std::wstring installed = InstalledLoader();
  const std::wstring self = env_.ExecutablePath();
  // The running program is the installed loader itself, so there is nothing to copy.
  if (SamePath(installed, self)) return true;
  if (!env_.FileExists(installed)) return false;
  // The rule of the self copy: an installed loader stays when its version is
  // known and not lower than ours, and one without a version gives way. A
  // running loader without a version is not known to be newer than anything:
  // replacing for it would never end, since its copy would be versionless too.
  const std::optional<uint64_t> own_version = env_.FileVersion(self);
  if (!own_version) return true;
  const std::optional<uint64_t> installed_version = env_.FileVersion(installed);
  // With our version 5, an installed 5 or 6 stays, while a 4 or a file without a version is
  // replaced.
  return installed_version && *installed_version >= *own_version;
}

// Returns true without touching anything when the installed loader may stay. Otherwise the new
// loader goes through a temporary file, and each failure path tries to delete that file again.
bool Installer::CopyLoader() {
  if (InstalledLoaderIsCurrent()) return true;
  const std::wstring target = InstalledLoader();
  // Asked before any renaming, since the renames below change the answer that the fallback and the
  // log line need.
  const bool replacing = env_.FileExists(target);
  // Copied beside the installed loader first and renamed over it: a copy that
  // breaks off leaves the installed loader whole.
  const std::wstring temporary = target + L".new";
  if (!env_.CopyFileTo(env_.ExecutablePath(), temporary, false)) {
    env_.DeleteFileAt(temporary);
    Note(ERR, "Install loader to %s failed.", Ansi(target).c_str());
    return false;
  }
  // The plain case: one rename puts the new loader in place, whether or not an older one is there.
  bool placed = env_.RenameReplacing(temporary, target);
  if (!placed && replacing) {
    // A loader that is running cannot be replaced, but it can be renamed out
    // of the way (to where the self copy puts loaders it cannot delete).
    const std::wstring removed = install_dir_ + L"removed_files\\";
    env_.CreateDirectoryPath(removed);
    // The old loader moves aside first, then the new one takes its name. Both steps must work for
    // the loader to count as placed.
    if (env_.RenameReplacing(target, removed + settings_.loader_name)) {
      placed = env_.RenameReplacing(temporary, target);
      // Puts the old loader back, so that shortcuts and the uninstall command do not point at a
      // missing file.
      if (!placed) env_.RenameReplacing(removed + settings_.loader_name, target);
    }
  }
  if (!placed) {
    env_.DeleteFileAt(temporary);
    Note(ERR, "Install loader to %s failed.", Ansi(target).c_str());
    return false;
  }
  Note(INF, replacing ? "Install loader %s replaced." : "Install loader %s", Ansi(target).c_str());
  return true;
}

// Used for product files and plug-ins alike. The directory must end in a separator, because the
// relative path is appended to it as it is.
bool Installer::WriteFile(const PackagedFile& file, const std::wstring& directory) {
  // Checked before anything is created, so a refused path leaves no folder behind.
  if (!IsInsidePath(file.relative)) {
    Note(ERR, "Install file refused: \"%s\" is not a path inside %s.", file.packaged_name.c_str(),
         Ansi(directory).c_str());
    return false;
  }
  std::wstring destination = directory + Backslashed(file.relative);
  // The entry may lie in subfolders: "bin/x/a.dat" needs "bin\x\" below the directory before the
  // file can be written.
  env_.CreateDirectoryPath(FolderOf(destination));
  if (packaged_.CheckOut(file.packaged_name, destination)) return true;
  Note(ERR, "Install file %s to %s failed.", file.packaged_name.c_str(), Ansi(destination).c_str());
  return false;
}

// Tries every plug-in even after a failure. Files that WriteFile refused or could not put in place
// are passed over without a second error, as Install has counted them already.
bool Installer::RegisterPlugins() {
  bool ok = true;
  for (const PackagedFile& plugin : settings_.plugins) {
    if (!IsInsidePath(plugin.relative)) continue;  // refused when it was to be written
    std::wstring path = plugin_dir_ + Backslashed(plugin.relative);
    if (!env_.FileExists(path)) continue;  // its write has failed already
    uint32_t result = 0;
    switch (env_.CallRegistrationEntry(path, false, result)) {
      case DllEntryCall::kSucceeded: Note(INF, "Register plugin %s", Ansi(path).c_str()); break;
      // A library without the entry point is no failure: it only needs to be in its folder.
      case DllEntryCall::kNoEntry: Note(INF, "Plugin %s has no DllRegisterServer.", Ansi(path).c_str()); break;
      case DllEntryCall::kNotLoaded:
        Note(ERR, "Register plugin %s failed: the library does not load.", Ansi(path).c_str());
        ok = false;
        break;
      case DllEntryCall::kFailed:
        Note(ERR, "Register plugin %s failed: 0x%08X.", Ansi(path).c_str(), static_cast<unsigned>(result));
        ok = false;
        break;
    }
  }
  return ok;
}

// One bad entry is logged and skipped while the others are still made. Each entry yields up to two
// links, desktop and start menu, from the same target and texts.
bool Installer::CreateShortcuts(bool internet) {
  bool ok = true;
  const std::vector<ShortcutEntry>& entries = internet ? settings_.internet_shortcuts : settings_.file_shortcuts;
  for (const ShortcutEntry& entry : entries) {
    // Passed over before the name is looked up, so an unused entry with a missing name does not
    // fail the installation.
    if (!entry.enabled || (!entry.on_desktop && !entry.in_start_menu)) continue;
    std::wstring name =
        NumberedText(strings_, internet ? "internet_short_cut_name_%d" : "file_short_cut_name_%d", entry.number);
    std::wstring description =
        NumberedText(strings_, internet ? "internet_short_cut_desc_%d" : "file_short_cut_desc_%d", entry.number);
    // The name becomes the link's file name, so an empty or missing text has to be caught here
    // too.
    if (!IsPlainName(name)) {
      Note(ERR, "Shortcut %d refused: \"%s\" is not a file name.", entry.number, Ansi(name).c_str());
      ok = false;
      continue;
    }
    std::wstring target, arguments, working_directory, icon;
    if (internet) {
      // The URL is handed over both as target and as arguments, and the working directory stays
      // empty.
      target = arguments = entry.target;
      if (!entry.icon_file.empty()) {
        if (!IsInsidePath(entry.icon_file)) {
          Note(ERR, "Shortcut %s refused: icon \"%s\" is not a path inside %s.", Ansi(name).c_str(),
               Ansi(entry.icon_file).c_str(), Ansi(install_dir_).c_str());
          ok = false;
          // A bad icon path gives up the whole entry, not just its icon.
          continue;
        }
        icon = install_dir_ + Backslashed(entry.icon_file);
      }
    } else {
      if (!IsInsidePath(entry.target)) {
        Note(ERR, "Shortcut %s refused: \"%s\" is not a path inside %s.", Ansi(name).c_str(),
             Ansi(entry.target).c_str(), Ansi(install_dir_).c_str());
        ok = false;
        continue;
      }
      target = install_dir_ + Backslashed(entry.target);
      // The program starts in its own folder, not in the installation root: target "bin\a.exe"
      // gives the "bin\" folder below install_dir_.
      working_directory = FolderOf(target);
      arguments = entry.arguments;
    }
    if (entry.on_desktop) {
      // An unknown desktop folder comes back empty, which CreateLink reports. The start menu link
      // is still tried.
      std::wstring desktop = env_.FolderPath(UserFolder::kDesktop);
      ok = CreateLink(desktop, name, target, arguments, description, working_directory, icon) && ok;
    }
    if (entry.in_start_menu) {
      std::wstring folder;
      if (StartMenuFolder(env_, strings_, folder)) {
        env_.CreateDirectoryPath(folder);
        ok = CreateLink(folder, name, target, arguments, description, working_directory, icon) && ok;
      } else {
        Note(ERR, "Shortcut %s: no start menu folder.", Ansi(name).c_str());
        ok = false;
      }
    }
  }
  return ok;
}

// An empty folder has to be refused before LinkPath, which would turn it into a path that starts
// with "\".
bool Installer::CreateLink(const std::wstring& folder, const std::wstring& name, const std::wstring& target,
                           const std::wstring& arguments, const std::wstring& description,
                           const std::wstring& working_directory, const std::wstring& icon) {
  if (folder.empty()) {
    Note(ERR, "Shortcut %s: the folder is unknown.", Ansi(name).c_str());
    return false;
  }
  std::wstring link = LinkPath(folder, name);
  if (env_.CreateShellLink(target, arguments, description, working_directory, icon, link)) return true;
  Note(ERR, "Create shortcut %s failed.", Ansi(link).c_str());
  return false;
}

// Hands the shell item's verbs to IsTaskbarPinVerb for the choice. A loader name longer than 259
// characters is not tried and is logged as not offered.
void Installer::PinToTaskbar() {
  bool pinned =
      settings_.loader_name.size() <= 259 && env_.InvokeItemVerb(install_dir_, settings_.loader_name, IsTaskbarPinVerb);
  // Not every system offers the verb (Wine does not; Windows 10 hides it).
  Note(pinned ? INF : WAR, pinned ? "Pinned %s to the taskbar." : "Pin %s to the taskbar: not offered.",
       Ansi(InstalledLoader()).c_str());
}

// Writes the product path and the installed-programs entry, each under its own switch. A failed
// write is logged and the next value is still tried.
bool Installer::RegisterProduct() {
  bool ok = true;
  auto write = [&](const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    if (env_.WriteRegistryString(RegistryRoot::kCurrentUser, key, name, value)) return;
    Note(ERR, "Write registry %s\\%s failed.", Ansi(key).c_str(), Ansi(name).c_str());
    ok = false;
  };
  if (settings_.register_product_path) write(kGamePathKey, settings_.product.c_str(), install_dir_);
  if (!settings_.register_product) return ok;
  // The ID becomes the last part of a registry key. The product path written above stays even when
  // the ID is refused.
  if (!IsPlainName(settings_.install_id)) {
    Note(ERR, "Installed-programs entry refused: \"%s\" is not a key name.", Ansi(settings_.install_id).c_str());
    return false;
  }
  // The prefix already ends in a backslash: the ID "Tool" gives the key "...\Uninstall\Tool".
  std::wstring key = kUninstallKeyPrefix + settings_.install_id;
  std::wstring display_name, publisher;
  // A text that cannot be found does not stop the entry from being written.
  strings_.GetText("product_display_name", display_name);
  strings_.GetText("product_publisher", publisher);
  write(key, kDisplayName, display_name);
  write(key, kDisplayIcon, InstalledLoader());
  write(key, kDisplayVersion, settings_.install_version);
  write(key, kPublisher, publisher);
  write(key, kUninstallString, UninstallCommand());
  return ok;
}

// Shows the message, then starts the program, then opens the page. Nothing is returned: the
// installation has succeeded by now, and trouble here does not undo that.
void Installer::Finish() {
  // "/forceshowdialog;" shows the message even where it is switched off, and
  // then even with "/silent;".
  bool show = settings_.success_show_dialog ? !options_.silent : options_.force_show_dialog;
  std::wstring title, text;
  // Title and text must both be found, or no box appears.
  if (show && strings_.GetText("install_success_title", title) && strings_.GetText("install_success_desc", text)) {
    ui_.ShowMessage(title, text);
  }
  if (settings_.success_run_exe && !settings_.success_exe.empty()) {
    // The program must lie inside the installation directory. A refusal is only logged, and the
    // web page below still opens.
    if (IsInsidePath(settings_.success_exe)) {
      env_.StartProgram(install_dir_ + Backslashed(settings_.success_exe), settings_.success_param, L"");
    } else {
      Note(ERR, "Run after install refused: \"%s\" is not a path inside %s.", Ansi(settings_.success_exe).c_str(),
           Ansi(install_dir_).c_str());
    }
  }
  if (settings_.success_open_url && !settings_.success_url.empty()) env_.OpenWebPage(settings_.success_url);
}

// True when the product is in place, whether it was found or has just been installed. Finish is
// skipped for an installation found current, so its message, program and page follow only a real
// install. With forced set, the check is left out and everything is written again, except a loader
// that may stay.
bool RunInstallStep(Installer& installer, bool forced) {
  if (!forced && installer.IsCurrent()) return true;
  if (!installer.Install()) return false;
  installer.Finish();
  return true;
}
