/*
 * Pins the results of the installer's path and text helpers: wildcard matching, building and
 * splitting paths, and recognising the shell's taskbar menu text. The checks are plain calls that
 * share no state, so a failing one points at a single rule.
 */
#include "install/install_paths.h"

#include <gtest/gtest.h>

namespace {

TEST(Wildcard, Patterns) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* text;
    bool matches;
  } cases[] = {
      {L"*.dat", L"a.DAT", true},
      {L"*.dat", L"sub\\b.dat", true},  // "*" runs over separators
      {L"*.dat", L"a.dat.bak", false},
      {L"*.dat", L".dat", true},
      {L"?.txt", L".txt", false},  // "?" needs a character, and never a dot
      {L"?.txt", L"a.txt", true},
      {L"a?c", L"a.c", false},
      {L"**x", L"abx", true},
      {L"data*.pak", L"DATA_12.PAK", true},
      {L"data*.pak", L"data_1.pak.tmp", false},
      {L"*a*b", L"xaybzab", true},  // retries after the last "*"
      {L"*a*b", L"xaybzaby", false},
      {L"sub/file.txt", L"SUB\\File.txt", true},
      {L"file", L"files", false},
      {L"*", L"", true},
      {L"", L"", true},
      {L"", L"a", false},
      {L"\u00C4.txt", L"\u00E4.txt", false},  // only A-Z fold
      {L"\u6E38\u620F.dat", L"\u6E38\u620F.dat", true},
      {L"C:\\Users\\p\\loader.exe", L"c:/users/P/LOADER.EXE", true},
  };
  // The pattern has to cover the whole text. "data*.pak" takes "DATA_12.PAK" because the star
  // covers "_12", while "data_1.pak.tmp" has ".tmp" left over and fails.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.pattern, c.text), c.matches) << c.pattern << L" / " << c.text;
  }
}

TEST(InstallPaths, PieceHelpers) {
  EXPECT_EQ(LinkPath(L"C:\\Desk", L"Game"), L"C:\\Desk\\Game.lnk");
  EXPECT_EQ(LinkPath(L"C:\\Desk\\", L"Game"), L"C:\\Desk\\Game.lnk");
  // A separator of either kind at the end is kept as it is and no second one is added.
  EXPECT_EQ(LinkPath(L"C:\\Desk/", L"Game"), L"C:\\Desk/Game.lnk");
  EXPECT_EQ(FolderOf(L"C:\\a\\b/game.exe"), L"C:\\a\\b/");
  // A bare name gives an empty folder, not ".".
  EXPECT_EQ(FolderOf(L"game.exe"), L"");
  EXPECT_EQ(FileNameOf(L"C:\\a/b\\game.exe"), L"game.exe");
  // The trailing separator does not count as a level: "p" is what gets removed, and the result
  // ends in a separator again.
  EXPECT_EQ(ParentDirectory(L"C:\\a\\velmora\\p\\"), L"C:\\a\\velmora\\");
  EXPECT_EQ(DriveRootOf(L"D:\\games\\x"), L"D:\\");
  EXPECT_EQ(Backslashed(L"a/b\\c"), L"a\\b\\c");
}

TEST(InstallPaths, TaskbarPinVerbs) {
  EXPECT_TRUE(IsTaskbarPinVerb(L"Pin to Tas&kbar"));  // the menu text, accelerator and all
  EXPECT_TRUE(IsTaskbarPinVerb(L"pin to taskbar"));
  EXPECT_TRUE(IsTaskbarPinVerb(L"\u9501\u5B9A\u5230\u4EFB\u52A1\u680F(&K)"));
  EXPECT_TRUE(IsTaskbarPinVerb(L"\u56FA\u5B9A\u5230\u4EFB\u52A1\u680F"));
  EXPECT_FALSE(IsTaskbarPinVerb(L"Unpin from Taskbar"));
  EXPECT_FALSE(IsTaskbarPinVerb(L"Pin to Start"));
  EXPECT_FALSE(IsTaskbarPinVerb(L"An die Taskleiste anheften"));
}

}  // namespace
