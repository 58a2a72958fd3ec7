/*
 * Checks the text side of the bridge between page scripts and the game: values are built by hand,
 * passed to one conversion function each, and compared with exact results. Scripts and event texts
 * go out to the page; pop-up requests, script arguments, page values and close answers come back
 * from it. A small reader undoes the string quoting, so that test depends on what a literal means
 * and not on which escapes it uses. LayoutNudge is the one piece that keeps state between calls,
 * and its test feeds it a made-up clock in order.
 */
#include "browser/script_bridge.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Reads a double-quoted script string literal the way the script engine
// does: the value it stands for, or nothing when the text is not exactly one
// well-formed literal (a raw line break, an early closing quote, trailing code).
std::optional<std::wstring> ReadStringLiteral(const std::wstring& source) {
  // The length test comes first: front() needs a character, and a lone quote cannot both open and
  // close a literal.
  if (source.size() < 2 || source.front() != L'"') return std::nullopt;
  std::wstring value;
  size_t i = 1;
  // The loop ends with i on the closing quote, or at source.size() when there is none; the check
  // after it relies on both.
  for (; i < source.size(); ++i) {
    const wchar_t c = source[i];
    if (c == L'"') break;
    if (c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029 || c == 0) return std::nullopt;
    if (c != L'\\') {
      value += c;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i == source.size()) return std::nullopt;
    switch (source[i]) {
      case L'n': value += L'\n'; break;
      case L'r': value += L'\r'; break;
      case L'\\': value += L'\\'; break;
      case L'"': value += L'"'; break;
      case L'\'': value += L'\''; break;
      case L'u': {
        if (i + 4 >= source.size()) return std::nullopt;
        value += static_cast<wchar_t>(std::stoi(source.substr(i + 1, 4), nullptr, 16));
        // Stops on the last digit; the loop's own step moves past it.
        i += 4;
        break;
      }
      default: return std::nullopt;  // the literal never needs another escape
    }
  }
  // Also catches a missing closing quote, where i equals the size. For "a"b, 4 characters, the
  // quote is found at 2 and not at 3.
  if (i != source.size() - 1) return std::nullopt;  // ended early: code would follow
  return value;
}

}  // namespace

// The strings hold what could end or break a literal: quotes, backslashes, line breaks, the two
// Unicode line separators and a null character. That last one is built with its length, 10, or it
// would stop after three characters.
TEST(ScriptBridge, IdentityLiteralReadsBackUnchanged) {
  const std::wstring identities[] = {
      L"",
      L"plain-identity_01",
      L"say \"hi\"",
      L"back\\slash\\",
      L"\\\"",
      L"line\nbreak\r\nand\rreturn",
      std::wstring(L"para\x2028graph\x2029"),
      std::wstring(L"nul\0inside", 10),
      L"\"; alert(1); var x = \"",
      L"\u00e9t\u00e9 \u6e38\u620f",
  };
  for (const std::wstring& identity : identities) {
    const std::wstring literal = JScriptStringLiteral(identity);
    const std::optional<std::wstring> read = ReadStringLiteral(literal);
    ASSERT_TRUE(read.has_value()) << literal.size();
    EXPECT_EQ(*read, identity);
  }
}

// The texts are compared character by character, so rewording a script means changing it here as
// well. The identity goes through the same quoting as above: a"b becomes a\"b inside the literal.
TEST(ScriptBridge, InjectedScriptsAreTheFixedTexts) {
  EXPECT_STREQ(kSwallowScriptErrorsScript, L"function myerror() {return true}; window.onerror = myerror;");
  EXPECT_STREQ(kInBrowserGameLoaderScript,
               L"function isGameInBrowserGameLoader() {return true}; window.isGameInBrowserGameLoader = "
               L"isGameInBrowserGameLoader;");
  EXPECT_STREQ(kInGameLoaderScript,
               L"function isGameInGameLoader() {return false}; window.isGameInGameLoader = isGameInGameLoader;");
  EXPECT_EQ(QuickLoginParamScript(L"a\"b"),
            L"function getQuickLoginGameParam() {return \"a\\\"b\"}; window.getQuickLoginGameParam = "
            L"getQuickLoginGameParam;");
  EXPECT_EQ(QuickLoginParamScript(L""),
            L"function getQuickLoginGameParam() {return \"\"}; window.getQuickLoginGameParam = "
            L"getQuickLoginGameParam;");
}

// An absent and an empty parameter give the same text. Semicolons inside a parameter are not
// escaped.
TEST(ScriptBridge, GameEventText) {
  EXPECT_EQ(GameEventText(L"Chat", nullptr), L"event=Chat;param=;");
  EXPECT_EQ(GameEventText(L"Chat", L""), L"event=Chat;param=;");
  EXPECT_EQ(GameEventText(L"Buy", L"id=7;n=2"), L"event=Buy;param=id=7;n=2;");
}

// Entries split at semicolons, and each at its first equals sign, so Url=a=b?c keeps a=b?c. A size
// that is not named stays at 500 by 400, while one named without digits becomes 0. Numbers too
// large for an int stop at 2147483647.
TEST(ScriptBridge, MiniWebBrowserRequestEntries) {
  struct Case {
    const wchar_t* parameter;
    const wchar_t* url;
    const wchar_t* title;
    const wchar_t* close_function;
    int width;
    int height;
  } cases[] = {
      {L"", L"", L"", L"", 500, 400},
      {L"Url=http://127.0.0.1/pay;Width=300", L"http://127.0.0.1/pay", L"", L"", 300, 400},
      {L"Url=a=b?c;Title=Shop;CloseFunction=done;Width=640;Height=480", L"a=b?c", L"Shop", L"done", 640, 480},
      {L"Width=;Height=abc", L"", L"", L"", 0, 0},                   // no digits: 0
      {L"Width= +320px;Height=-5", L"", L"", L"", 320, -5},          // leading blanks and signs
      {L";;Url=first;;Url=second;", L"second", L"", L"", 500, 400},  // later entry wins, empties skipped
      {L"url=lower;Size=9;XUrl=x;Title=", L"", L"", L"", 500, 400},  // keys are exact and at the start
      {L"Width=99999999999", L"", L"", L"", 2147483647, 400},
  };
  for (const Case& c : cases) {
    const MiniWebBrowserRequest request = ParseMiniWebBrowserRequest(c.parameter);
    EXPECT_EQ(request.url, c.url) << c.parameter;
    EXPECT_EQ(request.title, c.title) << c.parameter;
    EXPECT_EQ(request.close_function, c.close_function) << c.parameter;
    EXPECT_EQ(request.width, c.width) << c.parameter;
    EXPECT_EQ(request.height, c.height) << c.parameter;
  }
}

// Each axis is halved and clamped by itself: for 900 by 500 and a pop-up of 800 by 600, x is (900
// - 800) / 2 = 50, while y would be -50 and becomes 0.
TEST(ScriptBridge, PopupIsCentredAndClampedAtTheCorner) {
  struct Case {
    int client_w, client_h, w, h, x, y;
  } cases[] = {
      {1000, 800, 300, 400, 350, 200},
      {655, 424, 800, 600, 0, 0},  // owner smaller than the pop-up
      {900, 500, 800, 600, 50, 0},
      {0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const PopupOrigin origin = CentredOrigin(c.client_w, c.client_h, c.w, c.h);
    EXPECT_EQ(origin.x, c.x);
    EXPECT_EQ(origin.y, c.y);
  }
}

// Arguments arrive in reverse, as IDispatch::Invoke passes them. One argument is the name; with
// more, block[1] is the name and block[0] the parameter, and both must be text. In {c, b, number}
// the number is the script's first argument and is not looked at.
TEST(ScriptBridge, FireGameEventArgumentRules) {
  const ScriptArgument a{true, L"a"}, b{true, L"b"}, c{true, L"c"}, open{true, L"Open"}, number{false, L""};
  struct Case {
    std::vector<ScriptArgument> block;  // last script argument first
    bool fires;
    const wchar_t* name;
    const wchar_t* parameter;  // null: absent
  } cases[] = {
      {{}, false, nullptr, nullptr},          {{open}, true, L"Open", nullptr},
      {{number}, false, nullptr, nullptr},    {{b, a}, true, L"a", L"b"},
      {{c, b, a}, true, L"b", L"c"},       // script (a, b, c)
      {{c, b, number}, true, L"b", L"c"},  // only the last two count
      {{a, number}, false, nullptr, nullptr}, {{number, a}, false, nullptr, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    const std::optional<FiredEvent> fired = FireGameEventArguments(k.block);
    ASSERT_EQ(fired.has_value(), k.fires) << i;
    if (!fired) continue;
    EXPECT_EQ(fired->name, k.name) << i;
    EXPECT_EQ(fired->parameter.has_value(), k.parameter != nullptr) << i;
    if (k.parameter != nullptr) {
      EXPECT_EQ(*fired->parameter, k.parameter) << i;
    }
  }
}

// The kind decides which member of the value is read, so each value sets just the one that belongs
// to its kind.
TEST(ScriptBridge, PageValueText) {
  using Kind = PageValue::Kind;
  auto make = [](Kind kind) {
    PageValue v;
    v.kind = kind;
    return v;
  };
  PageValue signed_value = make(Kind::kSigned);
  signed_value.integer = -42;
  PageValue unsigned_value = make(Kind::kUnsigned);
  // Above the signed 32-bit limit: read as signed it would print -294967296.
  unsigned_value.unsigned_integer = 4000000000u;
  PageValue big = make(Kind::kSigned64);
  big.integer = -9000000000000000000LL;
  PageValue ubig = make(Kind::kUnsigned64);
  ubig.unsigned_integer = 18000000000000000000ULL;
  PageValue half = make(Kind::kDouble);
  half.real = 3.5;
  PageValue small_float = make(Kind::kFloat);
  small_float.real = 0.25;
  PageValue huge_float = make(Kind::kFloat);
  // 2 to the power of 100 has 31 digits. With the terminating null they fill the buffer exactly,
  // so the point and the decimals are lost.
  huge_float.real = 0x1p100;  // "%f" gives 38 characters: cut to the 32-character buffer
  PageValue yes = make(Kind::kBool);
  yes.boolean = -1;
  PageValue one = make(Kind::kBool);
  one.boolean = 1;  // only VARIANT_TRUE is true
  PageValue wide = make(Kind::kWide);
  wide.wide = L"text \u6e38";
  PageValue ansi = make(Kind::kAnsi);
  ansi.ansi = "caf\xe9";
  PageValue long_ansi = make(Kind::kAnsi);
  // Longer than the conversion's limit: the expected text keeps the first 4095 characters.
  long_ansi.ansi = std::string(5000, 'x');

  struct Case {
    PageValue value;
    std::wstring text;
  } cases[] = {
      {make(Kind::kEmpty), L""},
      {make(Kind::kNull), L"null"},
      {signed_value, L"-42"},
      {unsigned_value, L"4000000000"},
      {big, L"-9000000000000000000"},
      {ubig, L"18000000000000000000"},
      {half, L"3.5"},
      {small_float, L"0.250000"},
      {huge_float, L"1267650600228229401496703205376"},
      {yes, L"true"},
      {one, L"false"},
      {make(Kind::kBool), L"false"},
      {wide, L"text \u6e38"},
      {ansi, L"caf\u00e9"},
      {long_ansi, std::wstring(4095, L'x')},
      {make(Kind::kOther), L""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(PageValueText(cases[i].value), cases[i].text) << i;
}

// The whole result has to spell true, in any letter case; blanks are not trimmed and a number does
// not count.
TEST(ScriptBridge, CloseFunctionResult) {
  struct Case {
    const wchar_t* result;
    bool closes;
  } cases[] = {
      {L"true", true}, {L"TRUE", true},   {L"TrUe", true},   {L"1", false},
      {L"", false},    {L"false", false}, {L"true ", false}, {L"truex", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CloseFunctionSaysClose(c.result), c.closes) << c.result;
}

TEST(ScriptBridge, LayoutNudgeRunsTenTicksAfterActivation) {
  LayoutNudge nudge;
  EXPECT_FALSE(nudge.Tick(false, 0).resize);  // nothing before activation
  EXPECT_FALSE(nudge.Tick(false, 5000).resize);
  // This start is 4096 ticks before the wrap, so the fifth step, 5000 later, is at 904. A plain
  // "now is past the due time" comparison would go wrong there.
  uint32_t now = 0xFFFFF000u;                  // runs across the tick counter's wrap
  EXPECT_FALSE(nudge.Tick(true, now).resize);  // first call only schedules
  EXPECT_FALSE(nudge.Tick(true, now + 999).resize);
  std::vector<int> reductions;
  // The bound of 20 ends the loop even if done() never becomes true.
  for (int i = 0; i < 20 && !nudge.done(); ++i) {
    now += 1000;
    const LayoutNudge::Step step = nudge.Tick(true, now);
    ASSERT_TRUE(step.resize);
    reductions.push_back(step.height_reduction);
    // This early call must not postpone the next step either, which the following round expects on
    // time.
    EXPECT_FALSE(nudge.Tick(true, now + 500).resize);  // not before the next second
  }
  // Odd counts take one off the height and even ones restore it. The last step has to be 0, or the
  // page would stay one short.
  EXPECT_EQ(reductions, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));  // counts 9 .. 1, then the full size
  EXPECT_TRUE(nudge.done());
  // Once done, later ticks do nothing, even with activation still reported.
  EXPECT_FALSE(nudge.Tick(true, now + 5000).resize);
}
