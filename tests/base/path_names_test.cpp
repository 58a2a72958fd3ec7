// Names from outside that become parts of paths.
#include "base/path_names.h"

#include <gtest/gtest.h>

namespace {

// Each row holds a path and the two answers expected for it. "Inside" means a relative path that
// cannot leave its folder, and "plain" a single name without separators, so sub\notes.txt is
// inside but not plain, and no row is plain without being inside. Device names are refused in any
// case, with an extension or a trailing blank, and also with a superscript digit, while COM10 and
// console.txt pass because they merely begin like one.
TEST(PathNames, OnlyPathsThatStayInside) {
  struct Case {
    const wchar_t* path;
    bool inside;
    bool plain;
  } cases[] = {
      {L"readme.txt", true, true},
      {L"sub\\notes.txt", true, false},
      {L"sub/deeper/x.dll", true, false},
      {L"name with blanks.txt", true, true},
      {L"..\\escape.txt", false, false},
      {L"sub\\..\\..\\escape.txt", false, false},
      {L"..", false, false},
      {L". .", false, false},  // Windows trims it to nothing
      {L"... \\x", false, false},
      {L"\\rooted.txt", false, false},
      {L"/rooted.txt", false, false},
      {L"C:\\abs.txt", false, false},
      {L"C:abs.txt", false, false},
      {L"\\\\server\\share\\x", false, false},
      {L"file.txt:stream", false, false},
      {L"sub\\\\double.txt", false, false},
      {L"trailing\\", false, false},
      {L"", false, false},
      {L"nul", false, false},
      {L"sub\\COM1.txt", false, false},
      {L"lpt9 ", false, false},
      {L"console.txt", true, true},
      {L"a<b", false, false},
      {L"what?", false, false},
      {L"tab\there", false, false},
      {L"bell\x07", false, false},
      {L"a|b", false, false},
      {L"a\"b", false, false},
      {L"C:", false, false},
      {L"CONIN$", false, false},
      {L"conout$.log", false, false},
      {L"COM0", false, false},
      {L"lpt\u00B9", false, false},
      {L"COM10", true, true},
      {L"Far Hollow 2", true, true},
      {L".hidden", true, true},
      {L"\u8fdc\u5c71", true, true},
  };
  for (const Case& c : cases) {
    // The path is added to the message because one loop checks all rows.
    EXPECT_EQ(IsInsidePath(c.path), c.inside) << c.path;
    EXPECT_EQ(IsPlainName(c.path), c.plain) << c.path;
  }
}

}  // namespace
