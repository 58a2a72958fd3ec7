// Removes, for the current user, what the installer and the normal runs left:
// the game path, the run markers and the installed-programs entry, the
// plug-in registrations (when asked), shortcuts, every file it knows by name
// in each directory the loader may have used, directories left empty, and
// finally the running executable itself, which a helper deletes once this
// process has ended.
#pragma once

#include <string>
#include <vector>

#include "install/install_settings.h"
#include "install/install_ui.h"
#include "user/user_environment.h"

class ConfigMgr;
class StringMgr;
class IInstallUi;

class Uninstaller {
 public:
  Uninstaller(IUserEnvironment& env, const ConfigMgr& config, const StringMgr& strings, IInstallUi& ui);

  // Asks first unless `silent`; `remove_plugin` ("/plugin;") also removes the
  // browser plug-in. False when the user cancelled (nothing was removed) or
  // the configuration names no usable product.
  bool Run(bool silent, bool remove_plugin);

 private:
  UninstallQuestion Question() const;
  // Does another product's installation still record the shared plug-in?
  bool PluginUsedElsewhere();
  void RemoveEverything();
  void RemoveRegistryEntries(const std::wstring& product);
  void CallPluginEntries();
  void RemoveShortcuts(bool internet);
  void RemoveUpdaterShortcuts();
  // Known files below `directory`, then the directory where it is empty.
  void RemoveKnownFiles(const std::wstring& directory);
  bool IsKnownFile(const std::wstring& relative) const;
  void CollectFiles(const std::wstring& directory, std::vector<std::wstring>& files);
  // Removes a directory and its subdirectories where they hold no file.
  bool RemoveEmptyTree(const std::wstring& directory);
  // Deletes, or moves aside to the drive root, or leaves for the next start.
  void RemoveFile(const std::wstring& path);
  // The registered work directory when it is one the loader made for the
  // product; empty otherwise.
  std::wstring UsableWorkDirectory(const std::wstring& recorded);

  IUserEnvironment& env_;
  const ConfigMgr& config_;
  const StringMgr& strings_;
  IInstallUi& ui_;
  InstallSettings settings_;
  bool remove_plugin_ = false;
  bool plugin_used_elsewhere_ = false;
  std::wstring self_path_;
  std::wstring move_aside_dir_;
  std::vector<std::wstring> emptied_;  // directories whose removal the helper retries
};
