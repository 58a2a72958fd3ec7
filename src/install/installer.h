// Installs the loader for the current user: the per-user program directory
// with the loader and the packaged files, the browser plug-ins and their
// registration, shortcuts, the taskbar pin, the game path and the entry in
// Windows' list of installed programs; then the success message, a program or
// a page.
//
// Every item is attempted even when an earlier one failed, but a failed item
// makes the whole install a failure: it is logged, the success message is not
// shown, and "/install;" ends with -1. Names from the configuration that would
// lead outside their directory are refused.
#pragma once

#include <string>
#include <vector>

#include "install/install_settings.h"
#include "user/user_environment.h"

class ConfigMgr;
class StringMgr;
class IInstallUi;

// Files carried in the embedded configuration package.
class IPackagedFiles {
 public:
  virtual ~IPackagedFiles() = default;
  // Writes the packaged file to `destination` (whose folder exists).
  virtual bool CheckOut(const std::string& name, const std::wstring& destination) = 0;
};

// Lines for the loader log, kept until a log is open to take them.
struct InstallLogLine {
  unsigned level;  // INF, WAR or ERR
  std::string text;
};

struct InstallOptions {
  bool no_file_shortcuts = false;
  bool no_internet_shortcuts = false;
  bool silent = false;
  bool force_show_dialog = false;
};

class Installer {
 public:
  Installer(IUserEnvironment& env, const ConfigMgr& config, const StringMgr& strings, IPackagedFiles& packaged,
            IInstallUi& ui, const InstallOptions& options);

  // The installer check: is an installed loader there, not older than this
  // one, with every listed file and plug-in and, as configured, its game path
  // and installed-programs entry? Then a first run or "/checkinstall;" has
  // nothing to install. Creates nothing.
  bool IsCurrent();
  // Every installation step in order; false when any item failed.
  bool Install();
  // The success message, program and page; only after a successful Install.
  void Finish();

  // The per-user program directory (ends in '\'); empty until Install or
  // IsCurrent has worked it out or when the product name is unusable.
  const std::wstring& install_directory() const { return install_dir_; }
  const std::vector<InstallLogLine>& log() const { return log_; }

 private:
  void Note(unsigned level, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  // The installation directory (created); false, logged, when the product or
  // loader name is unusable or there is no per-user folder.
  bool ResolveDirectories();
  bool ResolvePluginDirectory();
  // Is the installed loader this one, or one not older than it?
  bool InstalledLoaderIsCurrent();
  // Installs this loader unless the installed one is current; an older or
  // versionless one is replaced.
  bool CopyLoader();
  bool WriteFile(const PackagedFile& file, const std::wstring& directory);
  bool RegisterPlugins();
  bool CreateShortcuts(bool internet);
  bool CreateLink(const std::wstring& folder, const std::wstring& name, const std::wstring& target,
                  const std::wstring& arguments, const std::wstring& description, const std::wstring& working_directory,
                  const std::wstring& icon);
  void PinToTaskbar();
  bool RegisterProduct();
  std::wstring InstalledLoader() const { return install_dir_ + settings_.loader_name; }
  std::wstring UninstallCommand() const;

  IUserEnvironment& env_;
  const ConfigMgr& config_;
  const StringMgr& strings_;
  IPackagedFiles& packaged_;
  IInstallUi& ui_;
  InstallOptions options_;
  InstallSettings settings_;
  std::wstring install_dir_;
  std::wstring plugin_dir_;
  std::vector<InstallLogLine> log_;
};

// The installer as the start-up runs it: "/install;" (`forced`) always
// installs, a first run or "/checkinstall;" only when the installation is not
// current. A successful install is followed by Finish. False when an install
// was attempted and failed.
bool RunInstallStep(Installer& installer, bool forced);
