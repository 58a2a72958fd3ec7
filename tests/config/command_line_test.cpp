/*
 * Checks how a wide command line becomes a StartupState: switches, login URL, identity and a file
 * to remove. ParseCommandLine does the main work, and tables of cases drive the parameterised
 * tests while single tests cover lines that yield several results. IdentityFromFileName and
 * TakeIdentityFromPath are then checked as a second source of the identity. They come after
 * parsing: the state returned by ParseCommandLine is handed to TakeIdentityFromPath, which leaves
 * it alone if a switch already gave an identity.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

namespace {

struct FlagCase {
  const wchar_t* line;
  // A pointer to member lets one test body check whichever switch the row names. Each row looks at
  // that switch alone, so a line that must set one switch and leave another clear needs two rows.
  bool CommandLineSwitches::*flag;
  bool expected;
};

class FlagTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagTest, RecognisesTokenCaseInsensitivelyByPrefix) {
  const FlagCase& c = GetParam();
  StartupState s = ParseCommandLine(c.line);
  EXPECT_EQ(s.switches.*c.flag, c.expected) << testing::PrintToString(std::wstring(c.line));
}

// The closing ';' is part of the token, so "/INSTALL" without it sets nothing, while text after
// the ';' does no harm. It also keeps longer names apart: in "/installsuccessshowdialog;" the
// character after "/install" is 's', not ';', so install stays false. "/uninstall;" does not set
// install either, because a match starts right after the slash.
INSTANTIATE_TEST_SUITE_P(
    Tokens, FlagTest,
    testing::Values(FlagCase{L"/install;", &CommandLineSwitches::install, true},
                    FlagCase{L"/INSTALL;", &CommandLineSwitches::install, true},
                    FlagCase{L"/INSTALL", &CommandLineSwitches::install, false},
                    FlagCase{L"/install;trailing text", &CommandLineSwitches::install, true},
                    FlagCase{L"/uninstall;", &CommandLineSwitches::uninstall, true},
                    FlagCase{L"/uninstall;", &CommandLineSwitches::install, false},
                    FlagCase{L"/plugin;/silent;", &CommandLineSwitches::plugin, true},
                    FlagCase{L"/plugin;/silent;", &CommandLineSwitches::silent, true},
                    FlagCase{L"/Relogin;", &CommandLineSwitches::relogin, true},
                    FlagCase{L"/nofileshortcuts;", &CommandLineSwitches::no_file_shortcuts, true},
                    FlagCase{L"/nointernetshortcuts;", &CommandLineSwitches::no_internet_shortcuts, true},
                    FlagCase{L"/installsuccessshowdialog;", &CommandLineSwitches::install_success_show_dialog, true},
                    FlagCase{L"/installsuccessshowdialog;", &CommandLineSwitches::install, false},
                    FlagCase{L"/firstrun;", &CommandLineSwitches::first_run, true},
                    FlagCase{L"/checkinstall;", &CommandLineSwitches::check_install, true},
                    FlagCase{L"/forceshowdialog;", &CommandLineSwitches::force_show_dialog, true},
                    FlagCase{L"/qqgame;", &CommandLineSwitches::qqgame, true},
                    FlagCase{L"/qzone;", &CommandLineSwitches::qzone, true},
                    // Tokens are found at every '/', even inside unrelated text.
                    FlagCase{L"junk text/firstrun;", &CommandLineSwitches::first_run, true},
                    FlagCase{L"x /a/b/silent;", &CommandLineSwitches::silent, true},
                    FlagCase{L"firstrun;", &CommandLineSwitches::first_run, false}));

// The URL keeps its own slashes and query, since whitespace is what ends it. The scan then goes on
// behind it and still finds the switch.
TEST(CommandLine, LeadingUrlEndsAtWhitespaceAndScanContinues) {
  StartupState s = ParseCommandLine(L"https://login.example/a?b=1 /firstrun;");
  EXPECT_EQ(s.login_url, L"https://login.example/a?b=1");
  EXPECT_TRUE(s.switches.first_run);

  // The scheme is recognised in upper case but stored as typed, and a tab ends the URL just as a
  // space does.
  s = ParseCommandLine(L"HTTP://x.example/p\t/silent;");
  EXPECT_EQ(s.login_url, L"HTTP://x.example/p");
  EXPECT_TRUE(s.switches.silent);
}

TEST(CommandLine, UrlOnlyCountsAtTheVeryStart) {
  // A single leading space is enough for the URL to be ignored.
  StartupState s = ParseCommandLine(L" http://x.example/");
  EXPECT_TRUE(s.login_url.empty());
}

TEST(CommandLine, LoginUrlValueRunsToSemicolonAndMayHoldSlashes) {
  // Only the first '=' separates name from value, so "d=e" stays in the URL. The ';' ends the
  // value, and scanning resumes with "/silent;".
  StartupState s = ParseCommandLine(L"/LoginUrl=http://a.example/b/c?d=e;/silent;");
  EXPECT_EQ(s.login_url, L"http://a.example/b/c?d=e");
  EXPECT_TRUE(s.switches.silent);

  // Both forms fill the same field and the later one replaces the earlier. With no ';' the value
  // runs to the end of the line, slashes included, unlike an identity, which would stop at the
  // first '/'.
  s = ParseCommandLine(L"http://first.example/ /LoginUrl=http://second.example/x");
  EXPECT_EQ(s.login_url, L"http://second.example/x");
}

struct ValueCase {
  const wchar_t* line;
  const wchar_t* identity;
  bool silent;
};

class IdentifyTest : public testing::TestWithParam<ValueCase> {};

TEST_P(IdentifyTest, ValueExtent) {
  const ValueCase& c = GetParam();
  StartupState s = ParseCommandLine(c.line);
  EXPECT_EQ(s.identity, c.identity);
  // This must hold even for the row with an empty value, so the flag and not the text tells
  // whether the switch was given.
  EXPECT_TRUE(s.identity_from_switch);
  EXPECT_EQ(s.switches.silent, c.silent);
}

// In "/identify=abc/silent;" the only ';' is the last character, so the identity becomes
// "abc/silent" and silent stays false. Without that ';' the value stops at the slash and is "abc".
// In "/identify=a/b;/silent;" the first ';' closes the value, which leaves "/silent;" to be read
// as a switch.
INSTANTIATE_TEST_SUITE_P(Extents, IdentifyTest,
                         testing::Values(ValueCase{L"/identify=abc;", L"abc", false},
                                         ValueCase{L"/IDENTIFY=abc", L"abc", false},
                                         // No ';' anywhere after it: the value ends at the '/', and the token
                                         // starting there is skipped because the scan continues after it.
                                         ValueCase{L"/identify=abc/silent;", L"abc/silent", false},
                                         ValueCase{L"/identify=abc/silent", L"abc", false},
                                         // With a ';' anywhere after it, the '/' belongs to the identity.
                                         ValueCase{L"/identify=a/b;/silent;", L"a/b", true},
                                         ValueCase{L"/identify=;", L"", false}));

TEST(CommandLine, SlashInsideIdentityWithoutSemicolonHidesFollowingToken) {
  // Two rules keep first_run false here: the slash before "firstrun" is used up as the end of the
  // identity, and the token has no closing ';'.
  StartupState s = ParseCommandLine(L"/identify=abc/firstrun");
  EXPECT_EQ(s.identity, L"abc");
  EXPECT_FALSE(s.switches.first_run);
}

TEST(CommandLine, RemoveInstallFileValue) {
  // The colon and backslashes of a Windows path are ordinary characters in the value; the ';' ends
  // it.
  StartupState s = ParseCommandLine(L"/removeinstallfile=C:\\old\\loader.exe;/relogin;");
  EXPECT_EQ(s.remove_install_file, L"C:\\old\\loader.exe");
  EXPECT_TRUE(s.switches.relogin);
}

TEST(CommandLine, OverlongIdentityIsCut) {
  // The 300 characters must stay above kMaxIdentity, or nothing is cut. An overlong identity is
  // shortened to the limit rather than rejected.
  std::wstring line = L"/identify=" + std::wstring(300, L'x') + L";";
  StartupState s = ParseCommandLine(line.c_str());
  EXPECT_EQ(s.identity.size(), kMaxIdentity);
}

TEST(CommandLine, BothQZoneAndUninstallAreRecorded) {
  // Neither switch clears the other, so code that can act on only one of them has to choose for
  // itself.
  StartupState s = ParseCommandLine(L"/uninstall;/qzone;");
  EXPECT_TRUE(s.switches.uninstall);
  EXPECT_TRUE(s.switches.qzone);
}

TEST(CommandLine, NullAndEmptyLines) {
  // A null line is accepted and gives the same empty identity as a line without switches.
  EXPECT_TRUE(ParseCommandLine(nullptr).identity.empty());
  EXPECT_TRUE(ParseCommandLine(L"").login_url.empty());
  EXPECT_FALSE(ParseCommandLine(L"/").switches.install);
}

struct FileNameCase {
  const wchar_t* path;
  const wchar_t* identity;
};

class FileNameTest : public testing::TestWithParam<FileNameCase> {};

TEST_P(FileNameTest, IdentityFromFileName) { EXPECT_EQ(IdentityFromFileName(GetParam().path), GetParam().identity); }

// The identity is the part between the last two dots of the file name: "a.b.c.exe" gives "c", and
// "setup.exe" has one dot and gives nothing. The name starts after the last slash of either kind,
// so dots in directory names do not count.
INSTANTIATE_TEST_SUITE_P(Names, FileNameTest,
                         testing::Values(FileNameCase{L"C:\\games\\setup.abc.exe", L"abc"},
                                         FileNameCase{L"C:\\games\\a.b.c.exe", L"c"},
                                         FileNameCase{L"C:\\games\\setup.exe", L""},
                                         FileNameCase{L"C:\\dir.with.dots\\loader.exe", L""},
                                         FileNameCase{L"C:\\x\\y/loader.frhlw.exe", L"frhlw"},
                                         FileNameCase{L"/home/u/loader.frhlw.exe", L"frhlw"},
                                         FileNameCase{L"loader.frhlw.exe", L"frhlw"}, FileNameCase{L"noext", L""}));

TEST(CommandLine, IdentityFromPathRecordsOwnPathWithBackslashes) {
  StartupState s = ParseCommandLine(L"");
  TakeIdentityFromPath(s, L"C:/games/loader.frhlw.exe");
  EXPECT_EQ(s.identity, L"frhlw");
  EXPECT_EQ(s.own_path, L"C:\\games\\loader.frhlw.exe");

  // Without an identity in the file name own_path stays empty too, so the two fields are filled
  // together or not at all.
  StartupState plain = ParseCommandLine(L"");
  TakeIdentityFromPath(plain, L"C:\\games\\loader.exe");
  EXPECT_TRUE(plain.identity.empty());
  EXPECT_TRUE(plain.own_path.empty());
}

TEST(CommandLine, SwitchIdentityWinsOverFileName) {
  StartupState s = ParseCommandLine(L"/identify=given;");
  TakeIdentityFromPath(s, L"C:\\games\\loader.frhlw.exe");
  EXPECT_EQ(s.identity, L"given");
  // The path is ignored as a whole, not just the identity in it.
  EXPECT_TRUE(s.own_path.empty());
}

}  // namespace
