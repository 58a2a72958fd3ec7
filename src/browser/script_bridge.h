// The texts and rules of the bridge between pages, launcher and game: the
// scripts put into every page, the event text a page receives, the pop-up
// request the game sends, what FireGameEvent accepts, and how a page
// function's result becomes text. All portable; the COM glue converts its
// VARIANTs into the small values here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The scripts run in every page's window after navigation, in this order.
extern const wchar_t kSwallowScriptErrorsScript[];
extern const wchar_t kInBrowserGameLoaderScript[];
extern const wchar_t kInGameLoaderScript[];
// The fourth: defines getQuickLoginGameParam returning `identity`.
std::wstring QuickLoginParamScript(const std::wstring& identity);

// `text` as a double-quoted JScript string literal that evaluates to exactly
// `text`: backslash, quote and the line terminators are escaped, so the text
// can neither end the literal nor add code.
std::wstring JScriptStringLiteral(const std::wstring& text);

// "event=<name>;param=<parameter>;" (a null parameter gives an empty one).
std::wstring GameEventText(const wchar_t* name, const wchar_t* parameter);

// The game's "MiniWebBrowser" parameter: "Key=value" entries split by ';'.
struct MiniWebBrowserRequest {
  std::wstring url;
  std::wstring title;
  std::wstring close_function;
  int width = 500;
  int height = 400;
};
MiniWebBrowserRequest ParseMiniWebBrowserRequest(const std::wstring& parameter);

// The decimal integer at the start of `text` (leading white space and a sign
// allowed, 0 without digits), clamped to the int range.
int LeadingDecimal(const std::wstring& text);

// Where a window of `width` by `height` sits centred in a client area:
// ((client − size) / 2 on each axis, never below 0).
struct PopupOrigin {
  int x = 0;
  int y = 0;
};
PopupOrigin CentredOrigin(int client_width, int client_height, int width, int height);

// One argument of a window.external call, as the argument block holds it.
struct ScriptArgument {
  bool is_string = false;
  std::wstring text;  // a string without text (a null BSTR) is empty
};
// What FireGameEvent hands on for `arguments` in argument-block order (the
// last script argument first); nothing for no arguments or a type mismatch.
struct FiredEvent {
  std::wstring name;
  std::optional<std::wstring> parameter;  // absent for a single argument
};
std::optional<FiredEvent> FireGameEventArguments(const std::vector<ScriptArgument>& arguments);

// A page function's result, reduced from the script engine's variant to the
// kinds that have a text.
struct PageValue {
  enum class Kind {
    kEmpty,
    kNull,
    kSigned,    // 8, 16, 32-bit signed and int
    kUnsigned,  // 8, 16, 32-bit unsigned and uint
    kSigned64,
    kUnsigned64,
    kFloat,   // 32-bit float
    kDouble,  // 64-bit
    kBool,
    kWide,  // BSTR and wide strings
    kAnsi,  // ANSI strings
    kOther,
  };
  Kind kind = Kind::kEmpty;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double real = 0;
  int16_t boolean = 0;  // the raw 16-bit flag; only -1 is true
  std::wstring wide;
  std::string ansi;
};
std::wstring PageValueText(const PageValue& value);

// Longest text a page's ANSI string result becomes.
constexpr size_t kMaxAnsiResultLength = 4095;

// Whether a close function's result asks the pop-up to close ("TRUE" in any
// letter case; a script true arrives as "true").
bool CloseFunctionSaysClose(const std::wstring& result);

// The layout nudge that makes the control redo its layout after the player
// control appeared: about ten one-second ticks, one pixel shorter on odd
// counts, then the full size again.
class LayoutNudge {
 public:
  // What to do with the control on this call.
  struct Step {
    bool resize = false;
    int height_reduction = 0;  // pixels less than the client height
  };
  Step Tick(bool player_activated, uint32_t now_ms);
  bool done() const { return done_; }

 private:
  bool scheduled_ = false;
  bool done_ = false;
  uint32_t next_tick_ = 0;
  int countdown_ = 10;
};
