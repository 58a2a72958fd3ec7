// Texts used as formats with one integer.
#include "launcher/text_format.h"

#include <gtest/gtest.h>

namespace {

TEST(TextFormat, ExpandsIntegerConversionsOnly) {
  struct Case {
    const wchar_t* format;
    int number;
    const wchar_t* expected;
  } cases[] = {
      {L"%d%%", 42, L"42%"},
      {L"Updating resources... %d%%", 7, L"Updating resources... 7%"},
      {L"code %i, again %u", -3, L"code -3, again 4294967293"},
      {L"[%5d] [%-3d] [%03d]", 9, L"[    9] [9  ] [009]"},
      {L"no number", 1, L"no number"},
      // Anything that would read another argument stays as text.
      {L"%s and %n and %ls %d", 5, L"%s and %n and %ls 5"},
      {L"trailing %", 1, L"trailing %"},
      {L"%.2d", 3, L"03"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatWithNumber(c.format, c.number, 2047), c.expected) << c.format;
}

TEST(TextFormat, CutsAtTheLimit) {
  EXPECT_EQ(FormatWithNumber(L"%d%d%d", 12345, 7), L"1234512");
  // A width of more than two digits is not a conversion the text may ask for.
  EXPECT_EQ(FormatWithNumber(L"a%999999999dz", 1, 2047), L"a%999999999dz");
  EXPECT_EQ(FormatWithNumber(L"[%99d]", 1, 2047).size(), 101u);
}

// Several numbers are taken in turn; past the last, the last repeats (one
// number is the case above: every conversion shows it).
TEST(TextFormat, SeveralNumbersInTurn) {
  const int two[] = {151, 40};
  EXPECT_EQ(FormatWithNumbers(L"needs %d MiB, %d MiB free", two, 2, 2047), L"needs 151 MiB, 40 MiB free");
  EXPECT_EQ(FormatWithNumbers(L"%d %s %d %d", two, 2, 2047), L"151 %s 40 40");
  EXPECT_EQ(FormatWithNumbers(L"only %d%%", two, 2, 2047), L"only 151%");
}

}  // namespace
