// The command line turned into the start-up state: run-mode switches, the
// login URL override and the product identity.
#pragma once

#include <cstdint>
#include <string>

struct CommandLineSwitches {
  bool install = false;
  bool uninstall = false;
  bool plugin = false;
  bool silent = false;
  bool relogin = false;
  bool no_file_shortcuts = false;
  bool no_internet_shortcuts = false;
  bool install_success_show_dialog = false;
  bool first_run = false;
  bool check_install = false;
  bool force_show_dialog = false;
  bool qqgame = false;
  bool qzone = false;

  bool operator==(const CommandLineSwitches&) const = default;
};

struct StartupState {
  std::wstring login_url;  // from a leading URL or /LoginUrl=
  std::wstring identity;   // at most kMaxIdentity characters
  bool identity_from_switch = false;
  uint32_t start_tick = 0;
  std::wstring own_path;             // set only when the identity came from the file name
  std::wstring remove_install_file;  // value of /removeinstallfile=, deleted at start
  CommandLineSwitches switches;
};

constexpr size_t kMaxIdentity = 127;

// Scans the command line. Tokens are recognised, case-insensitively and by
// prefix, at the start of the line and at every '/'. Pure: takes no tick and
// deletes nothing.
StartupState ParseCommandLine(const wchar_t* command_line);

// The identity carried by an executable's file name: the text between the
// second-to-last and the last dot ("setup.abc.exe" gives "abc"), or empty.
std::wstring IdentityFromFileName(const std::wstring& executable_path);

// `command_line` with `switches` (complete tokens, each ended by ';') put
// where a restarted loader reads them without disturbing anything else: right
// behind a leading login URL (after a space, which ends the URL) or at the
// very front, since a value token may run on to the next ';' anywhere after it.
std::wstring InsertSwitches(const std::wstring& command_line, const std::wstring& switches);

// The command line for a restarted copy of the loader that must read
// `identity` as if it had been given with /identify= and everything else as
// `command_line` says (InsertSwitches).
std::wstring AddIdentitySwitch(const std::wstring& command_line, const std::wstring& identity);

// Completes `state` from the executable's path when no /identify= was given:
// sets the identity and the own path (with '/' turned into '\').
void TakeIdentityFromPath(StartupState& state, const std::wstring& executable_path);
