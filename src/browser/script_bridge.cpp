/*
 * Converts between the plain strings and small structs that pages, launcher and game exchange,
 * with no browser or window calls of its own. The functions share no changing state and need no
 * order of calls; LayoutNudge alone remembers something from one call to the next. Parsing is
 * lenient: unknown entries are skipped and missing ones keep their defaults. A script true leaves
 * PageValueText as "true", which CloseFunctionSaysClose accepts.
 */
#include "browser/script_bridge.h"

#include <climits>
#include <cstdio>
#include <cwctype>

#include "base/text_convert.h"

// Returning true from window.onerror marks the error as handled, so the browser does not report it
// to the user.
const wchar_t kSwallowScriptErrorsScript[] = L"function myerror() {return true}; window.onerror = myerror;";
const wchar_t kInBrowserGameLoaderScript[] =
    L"function isGameInBrowserGameLoader() {return true}; window.isGameInBrowserGameLoader = "
    L"isGameInBrowserGameLoader;";
const wchar_t kInGameLoaderScript[] =
    L"function isGameInGameLoader() {return false}; window.isGameInGameLoader = isGameInGameLoader;";

std::wstring JScriptStringLiteral(const std::wstring& text) {
  std::wstring literal = L"\"";
  // Each input character is visited once, so the backslashes added here are not escaped again: a"b
  // becomes "a\"b" with its outer quotes.
  for (const wchar_t c : text) {
    switch (c) {
      case L'\\': literal += L"\\\\"; break;
      case L'"': literal += L"\\\""; break;
      case L'\n': literal += L"\\n"; break;
      case L'\r': literal += L"\\r"; break;
      // The script's other line terminators, and NUL, which would end the
      // script text early.
      case 0x2028: literal += L"\\u2028"; break;
      case 0x2029: literal += L"\\u2029"; break;
      case 0: literal += L"\\u0000"; break;
      default: literal += c; break;
    }
  }
  literal += L'"';
  return literal;
}

std::wstring QuickLoginParamScript(const std::wstring& identity) {
  return L"function getQuickLoginGameParam() {return " + JScriptStringLiteral(identity) +
         L"}; window.getQuickLoginGameParam = getQuickLoginGameParam;";
}

std::wstring GameEventText(const wchar_t* name, const wchar_t* parameter) {
  std::wstring text = L"event=";
  if (name != nullptr) text += name;
  text += L";param=";
  if (parameter != nullptr) text += parameter;
  text += L';';
  return text;
}

int LeadingDecimal(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  // At most one sign is consumed: "-12px" gives -12, while "--5" stops at the second sign and
  // gives 0.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // The cap is one past INT_MAX, 2147483648. It keeps a long run of digits from overflowing the
    // long long, yet still lets "-2147483648" reach INT_MIN; a positive value is brought down to
    // INT_MAX after the sign is applied.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

MiniWebBrowserRequest ParseMiniWebBrowserRequest(const std::wstring& parameter) {
  MiniWebBrowserRequest request;
  size_t start = 0;
  // A start equal to the size is still a valid, empty entry that matches no key: "Width=640;"
  // yields "Width=640" and then "". The following start lies past the size and ends the loop.
  while (start <= parameter.size()) {
    size_t end = parameter.find(L';', start);
    if (end == std::wstring::npos) end = parameter.size();
    const std::wstring entry = parameter.substr(start, end - start);
    // Keys must match exactly, letter case included, from the entry's first character. Everything
    // after the first '=' belongs to the value, so "Url=a?b=c" gives "a?b=c". When a key is
    // repeated, the last entry wins.
    auto value_of = [&entry](const wchar_t* key, std::wstring& value) {
      const std::wstring prefix = key;
      if (entry.compare(0, prefix.size(), prefix) != 0) return false;
      value = entry.substr(prefix.size());
      return true;
    };
    std::wstring value;
    if (value_of(L"Url=", value)) {
      request.url = value;
    } else if (value_of(L"Title=", value)) {
      request.title = value;
    } else if (value_of(L"CloseFunction=", value)) {
      request.close_function = value;
    } else if (value_of(L"Width=", value)) {
      request.width = LeadingDecimal(value);
    } else if (value_of(L"Height=", value)) {
      request.height = LeadingDecimal(value);
    }
    start = end + 1;
  }
  return request;
}

PopupOrigin CentredOrigin(int client_width, int client_height, int width, int height) {
  PopupOrigin origin;
  origin.x = (client_width - width) / 2;
  origin.y = (client_height - height) / 2;
  // A window larger than the client area would start outside it: client 400 and width 500 give
  // -50, which becomes 0 so that the left and top edges stay in view.
  if (origin.x < 0) origin.x = 0;
  if (origin.y < 0) origin.y = 0;
  return origin;
}

std::optional<FiredEvent> FireGameEventArguments(const std::vector<ScriptArgument>& arguments) {
  if (arguments.empty()) return std::nullopt;
  if (arguments.size() == 1) {
    if (!arguments[0].is_string) return std::nullopt;
    return FiredEvent{arguments[0].text, std::nullopt};
  }
  // The last two script arguments: the block holds them first, last one first.
  if (!arguments[0].is_string || !arguments[1].is_string) return std::nullopt;
  // The block is reversed: a call with ("score", "10") stores "10" at index 0 and "score" at index
  // 1, so index 1 is the name. With three arguments a, b, c the name is b, the parameter is c, and
  // a is ignored.
  return FiredEvent{arguments[1].text, arguments[0].text};
}

namespace {

// printf into a buffer of `capacity` characters: a longer text is cut.
template <typename... Args>
std::wstring Formatted(size_t capacity, const char* format, Args... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, args...);
  std::string text = buffer;
  // One place of the capacity is set aside for a terminator, so 32 allows 31 characters. A "%f" of
  // 1e30 has 38 characters and keeps just its 31 integer digits.
  if (text.size() > capacity - 1) text.resize(capacity - 1);
  return std::wstring(text.begin(), text.end());
}

}  // namespace

std::wstring PageValueText(const PageValue& value) {
  using Kind = PageValue::Kind;
  switch (value.kind) {
    case Kind::kNull: return L"null";
    case Kind::kSigned: return Formatted(16, "%d", static_cast<int>(value.integer));
    case Kind::kUnsigned: return Formatted(16, "%u", static_cast<unsigned>(value.unsigned_integer));
    case Kind::kSigned64: return Formatted(64, "%lld", static_cast<long long>(value.integer));
    case Kind::kUnsigned64: return Formatted(64, "%llu", static_cast<unsigned long long>(value.unsigned_integer));
    case Kind::kFloat: return Formatted(32, "%f", value.real);
    case Kind::kDouble: return Formatted(64, "%g", value.real);
    case Kind::kBool: return value.boolean == -1 ? L"true" : L"false";
    case Kind::kWide: return value.wide;
    case Kind::kAnsi: {
      std::wstring text;
      if (!ToWide(value.ansi, os::kCodePageAnsi, text)) return L"";
      // The limit counts wide characters after the conversion, not the ANSI bytes that came in.
      if (text.size() > kMaxAnsiResultLength) text.resize(kMaxAnsiResultLength);
      return text;
    }
    case Kind::kEmpty:
    case Kind::kOther: break;
  }
  return L"";
}

bool CloseFunctionSaysClose(const std::wstring& result) {
  static const wchar_t kTrue[] = L"TRUE";
  // Checking the length first keeps the index within the result and turns down longer texts such
  // as "true1".
  if (result.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (std::towupper(static_cast<wint_t>(result[i])) != static_cast<wint_t>(kTrue[i])) return false;
  }
  return true;
}

LayoutNudge::Step LayoutNudge::Tick(bool player_activated, uint32_t now_ms) {
  Step step;
  if (done_ || !player_activated) return step;
  // The first call after activation only sets the timer; the first resize comes at least a second
  // later.
  if (!scheduled_) {
    scheduled_ = true;
    next_tick_ = now_ms + 1000;
    return step;
  }
  // The signed difference stays right when the 32-bit millisecond counter wraps: now 0xFFFFFFF0
  // against a due time of 0x10 gives -32, so the tick is not due yet.
  if (static_cast<int32_t>(now_ms - next_tick_) < 0) return step;
  // The count goes from 10 to 9 on the first tick, which is odd and takes one pixel off; the
  // second gives 8 and full height. The ninth leaves 1, again a pixel shorter, and the tenth
  // reaches 0, restores the full height and ends the nudge.
  --countdown_;
  step.resize = true;
  if (countdown_ > 0) {
    step.height_reduction = countdown_ & 1;
    // The next tick is timed from now, not from the missed due time, so a late call does not cause
    // a burst of resizes.
    next_tick_ = now_ms + 1000;
  } else {
    done_ = true;
  }
  return step;
}
