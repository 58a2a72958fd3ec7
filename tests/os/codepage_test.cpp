/*
 * Checks the conversions between multi-byte and wide text with fixed strings in UTF-8 and the ANSI
 * code page. The ANSI results hold only where that code page is 1252, which the first test also
 * checks.
 */
#include "os/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePage, Utf8AndAnsiDecodeTheSameBytesDifferently) {
  std::wstring w;
  ASSERT_TRUE(os::MultiByteToWide(os::kCodePageUtf8, "caf\xC3\xA9", w));
  EXPECT_EQ(w, L"caf\u00E9");
  ASSERT_TRUE(os::MultiByteToWide(os::kCodePageAnsi, "caf\xC3\xA9", w));
  EXPECT_EQ(w, L"caf\u00C3\u00A9");
  EXPECT_EQ(os::AnsiCodePage(), 1252u);
}

TEST(CodePage, ChineseUtf8RoundTripsThroughUtf8) {
  std::wstring w;
  ASSERT_TRUE(os::MultiByteToWide(os::kCodePageUtf8, "\xE6\xB8\xB8\xE6\x88\x8F", w));
  EXPECT_EQ(w, L"\u6E38\u620F");
  std::string back;
  ASSERT_TRUE(os::WideToMultiByte(os::kCodePageUtf8, w.c_str(), back));
  EXPECT_EQ(back, "\xE6\xB8\xB8\xE6\x88\x8F");
}

TEST(CodePage, EmptyInputIsAnEmptySuccess) {
  std::wstring w = L"x";
  EXPECT_TRUE(os::MultiByteToWide(os::kCodePageUtf8, "", w));
  EXPECT_TRUE(w.empty());
  std::string s = "x";
  EXPECT_TRUE(os::WideToMultiByte(os::kCodePageAnsi, L"", s));
  EXPECT_TRUE(s.empty());
}

TEST(CodePage, InvalidUtf8BecomesReplacementCharacter) {
  std::wstring w;
  // The literal is split because "\xFFb" would be read as one longer hexadecimal escape.
  ASSERT_TRUE(os::MultiByteToWide(os::kCodePageUtf8,
                                  "a\xFF"
                                  "b",
                                  w));
  EXPECT_EQ(w, L"a\uFFFDb");
}

TEST(CodePage, UnmappableCharacterBecomesQuestionMarkInAnsi) {
  std::string s;
  ASSERT_TRUE(os::WideToMultiByte(os::kCodePageAnsi, L"a\u00E9\u6E38", s));
  // Code page 1252 has U+00E9 as byte 0xE9 but has no place for U+6E38.
  EXPECT_EQ(s, "a\xE9?");
}

TEST(CodePage, UnknownCodePageFails) {
  std::wstring w = L"x";
  EXPECT_FALSE(os::MultiByteToWide(12345, "abc", w));
  // The output held "x" before, so a failed conversion must clear it.
  EXPECT_TRUE(w.empty());
}

}  // namespace
