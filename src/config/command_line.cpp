/*
 * Reads a command line in one forward scan that fills a StartupState, and builds command lines
 * that the same scan can read back. A leading URL is taken off first; then the token table is
 * tried at the current position and the scan hops to a later '/'. A switch with a value moves the
 * position to the end of that value before the hop, so slashes inside the value start no token.
 * TakeIdentityFromPath has to run after the parse, since it uses the file name only if the scan
 * left identity_from_switch unset.
 */
#include "config/command_line.h"

#include <cwchar>

namespace {

enum class Token {
  kInstall,
  kUninstall,
  kPlugin,
  kSilent,
  kRelogin,
  kNoFileShortcuts,
  kNoInternetShortcuts,
  kInstallSuccessShowDialog,
  kFirstRun,
  kCheckInstall,
  kForceShowDialog,
  kIdentify,
  kRemoveInstallFile,
  kQQGame,
  kQZone,
  kLoginUrl,
  kNone
};

// The text includes the closing ';' or '=', which keeps "/install;" from matching the start of
// "/installsuccessshowdialog;".
struct TokenText {
  const wchar_t* text;
  Token token;
};

// Tested in this order; the first match wins.
constexpr TokenText kTokens[] = {
    {L"/install;", Token::kInstall},
    {L"/uninstall;", Token::kUninstall},
    {L"/plugin;", Token::kPlugin},
    {L"/silent;", Token::kSilent},
    {L"/relogin;", Token::kRelogin},
    {L"/nofileshortcuts;", Token::kNoFileShortcuts},
    {L"/nointernetshortcuts;", Token::kNoInternetShortcuts},
    {L"/installsuccessshowdialog;", Token::kInstallSuccessShowDialog},
    {L"/firstrun;", Token::kFirstRun},
    {L"/checkinstall;", Token::kCheckInstall},
    {L"/forceshowdialog;", Token::kForceShowDialog},
    {L"/identify=", Token::kIdentify},
    {L"/removeinstallfile=", Token::kRemoveInstallFile},
    {L"/qqgame;", Token::kQQGame},
    {L"/qzone;", Token::kQZone},
    {L"/LoginUrl=", Token::kLoginUrl},
};

// Folds A to Z only, whatever the locale; other letters must match exactly.
wchar_t Lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

// Case-insensitive: does `text` begin with `prefix`?
size_t MatchPrefix(const wchar_t* text, const wchar_t* prefix) {
  // The result is the matched length, which the parser adds to its position to reach the value; 0
  // means no match.
  size_t i = 0;
  for (; prefix[i] != L'\0'; ++i) {
    if (text[i] == L'\0' || Lower(text[i]) != Lower(prefix[i])) return 0;
  }
  return i;
}

// The terminator counts as an end, which is what stops the loop in EndOfLeadingUrl on a line that
// is all URL.
bool EndsUrl(wchar_t c) { return c == L'\0' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The end of a leading http:// or https:// URL; `line` itself when there is none.
const wchar_t* EndOfLeadingUrl(const wchar_t* line) {
  if (!MatchPrefix(line, L"http://") && !MatchPrefix(line, L"https://")) return line;
  const wchar_t* end = line;
  while (!EndsUrl(*end)) ++end;
  return end;
}

// A value runs to the first ';' anywhere after it, else to the first '/',
// else to the end of the line.
const wchar_t* EndOfValue(const wchar_t* value) {
  // The semicolon wins even when a slash comes first: "/identify=a/silent;" gives the identity
  // "a/silent" and does not set the silent switch.
  if (const wchar_t* semicolon = std::wcschr(value, L';')) return semicolon;
  if (const wchar_t* slash = std::wcschr(value, L'/')) return slash;
  return value + std::wcslen(value);
}

// A URL has slashes of its own, so '/' cannot end this value; without a ';' it takes the rest of
// the line.
const wchar_t* EndOfLoginUrl(const wchar_t* value) {
  if (const wchar_t* semicolon = std::wcschr(value, L';')) return semicolon;
  return value + std::wcslen(value);
}

// Both sources of an identity, switch and file name, pass through here, which keeps the limit of
// kMaxIdentity characters; the excess is dropped silently.
void CutIdentity(std::wstring& identity) {
  if (identity.size() > kMaxIdentity) identity.resize(kMaxIdentity);
}

}  // namespace

StartupState ParseCommandLine(const wchar_t* command_line) {
  StartupState state;
  if (command_line == nullptr) return state;

  const wchar_t* pos = EndOfLeadingUrl(command_line);
  // Empty when there is no leading URL, as pos then equals command_line. A /LoginUrl= found later
  // replaces it.
  state.login_url.assign(command_line, pos);

  CommandLineSwitches& s = state.switches;
  for (;;) {
    for (const TokenText& t : kTokens) {
      size_t length = MatchPrefix(pos, t.text);
      if (length == 0) continue;
      const wchar_t* value = pos + length;
      switch (t.token) {
        case Token::kInstall: s.install = true; break;
        case Token::kUninstall: s.uninstall = true; break;
        case Token::kPlugin: s.plugin = true; break;
        case Token::kSilent: s.silent = true; break;
        case Token::kRelogin: s.relogin = true; break;
        case Token::kNoFileShortcuts: s.no_file_shortcuts = true; break;
        case Token::kNoInternetShortcuts: s.no_internet_shortcuts = true; break;
        case Token::kInstallSuccessShowDialog: s.install_success_show_dialog = true; break;
        case Token::kFirstRun: s.first_run = true; break;
        case Token::kCheckInstall: s.check_install = true; break;
        case Token::kForceShowDialog: s.force_show_dialog = true; break;
        case Token::kQQGame: s.qqgame = true; break;
        case Token::kQZone: s.qzone = true; break;
        case Token::kIdentify: {
          const wchar_t* end = EndOfValue(value);
          state.identity.assign(value, end);
          CutIdentity(state.identity);
          state.identity_from_switch = true;
          pos = end;
          break;
        }
        case Token::kRemoveInstallFile: {
          const wchar_t* end = EndOfValue(value);
          state.remove_install_file.assign(value, end);
          pos = end;
          break;
        }
        case Token::kLoginUrl: {
          const wchar_t* end = EndOfLoginUrl(value);
          state.login_url.assign(value, end);
          pos = end;
          break;
        }
        case Token::kNone: break;
      }
      break;
    }
    // A value may have run to the terminator, and searching from pos + 1 would then read past the
    // end of the string.
    if (*pos == L'\0') break;
    // Starting one further on keeps the search from finding the current '/' again and looping
    // forever.
    const wchar_t* next = std::wcschr(pos + 1, L'/');
    if (next == nullptr) break;
    pos = next;
  }
  return state;
}

std::wstring InsertSwitches(const std::wstring& command_line, const std::wstring& switches) {
  // The scan reads the rest of the line from the first '/' behind the
  // switches exactly as it read it from the end of the URL (or the start):
  // values look only forward, and tokens start only at '/'. Appending instead
  // would land inside a trailing /LoginUrl= value that lacks its ';'.
  if (switches.empty()) return command_line;
  const size_t url = static_cast<size_t>(EndOfLeadingUrl(command_line.c_str()) - command_line.c_str());
  std::wstring line = command_line.substr(0, url);
  if (url != 0) line += L' ';
  line += switches;
  const std::wstring rest = command_line.substr(url);
  if (!rest.empty() && !EndsUrl(rest[0])) line += L' ';
  line += rest;
  return line;
}

// The identity must not contain ';', which would end the value early when the line is parsed.
std::wstring AddIdentitySwitch(const std::wstring& command_line, const std::wstring& identity) {
  return InsertSwitches(command_line, L"/identify=" + identity + L";");
}

std::wstring IdentityFromFileName(const std::wstring& executable_path) {
  size_t cut = executable_path.find_last_of(L"\\/");
  std::wstring name = cut == std::wstring::npos ? executable_path : executable_path.substr(cut + 1);
  size_t last = name.rfind(L'.');
  // A dot at index 0 has nothing before it, and last - 1 would wrap round and make the next search
  // cover the whole name.
  if (last == std::wstring::npos || last == 0) return {};
  size_t second = name.rfind(L'.', last - 1);
  if (second == std::wstring::npos) return {};
  // For "setup.abc.exe" the dots are at 5 and 9, so this takes 3 characters from index 6.
  // "setup.exe" has one dot and has already returned empty.
  std::wstring identity = name.substr(second + 1, last - second - 1);
  CutIdentity(identity);
  return identity;
}

void TakeIdentityFromPath(StartupState& state, const std::wstring& executable_path) {
  // The flag is tested, not the text, so even an empty /identify= value keeps the file name from
  // being used.
  if (state.identity_from_switch) return;
  std::wstring path = executable_path.substr(0, 1023);
  state.identity = IdentityFromFileName(path);
  if (state.identity.empty()) return;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  state.own_path = path;
}
