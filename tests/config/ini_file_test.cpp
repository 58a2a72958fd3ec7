/*
 * Checks KIniFile, which parses INI text held in memory and copies a value, found by section and
 * key, into the caller's buffer. The helpers Load and Get wrap those two steps so that most tests
 * can compare plain strings. Hash is tested directly, down to exact results.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The default text comes back when the key is missing; found tells that apart from a stored value.
// Values longer than 63 characters would be cut by the buffer.
std::string Get(const KIniFile& ini, const char* section, const char* key, bool* found = nullptr) {
  char buffer[64];
  bool ok = ini.GetString(section, key, "<default>", buffer, sizeof(buffer));
  if (found) *found = ok;
  return buffer;
}

KIniFile Load(const std::string& text) {
  KIniFile ini;
  EXPECT_TRUE(ini.LoadFromMemory(text.data(), text.size()));
  return ini;
}

TEST(KIniFile, HashOfEmptyTextAndSignedBytes) {
  EXPECT_EQ(KIniFile::Hash("", 0), 0x12345678u);
  // One byte 'a' (97) at position 1: (97 mod p) * -17.
  EXPECT_EQ(KIniFile::Hash("a", 1), (97u * static_cast<uint32_t>(-17)) ^ 0x12345678u);
  // A byte above 0x7F counts as negative.
  EXPECT_EQ(KIniFile::Hash("\xFF", 1),
            ((static_cast<uint32_t>(-1) % 0x8000000Bu) * static_cast<uint32_t>(-17)) ^ 0x12345678u);
  // The position of each byte enters the result, so the same letters in another order differ.
  EXPECT_NE(KIniFile::Hash("ab", 2), KIniFile::Hash("ba", 2));
}

TEST(KIniFile, SectionsKeysAndLineEnds) {
  // CR, LF and CR LF each end a line, even mixed in one text. Keys before the first heading belong
  // to "MAIN", and lines starting with ';', '#' or a space give no key.
  KIniFile ini = Load(
      "\xEF\xBB\xBFtop=main\r\n[frhlw]\r\nuid=42\rfilename=a b.exe\ntoken=t=x\r\n"
      "; comment=1\n#hash=1\n other=1\nflag\n[second]\nuid=7\n");
  EXPECT_EQ(Get(ini, "MAIN", "top"), "main");
  EXPECT_EQ(Get(ini, "frhlw", "uid"), "42");
  // A section can be asked for with or without its brackets.
  EXPECT_EQ(Get(ini, "[frhlw]", "uid"), "42");
  EXPECT_EQ(Get(ini, "frhlw", "filename"), "a b.exe");
  EXPECT_EQ(Get(ini, "frhlw", "token"), "t=x");  // value is everything after the first '='
  EXPECT_EQ(Get(ini, "frhlw", "flag"), "");
  EXPECT_EQ(Get(ini, "second", "uid"), "7");
  bool found = true;
  EXPECT_EQ(Get(ini, "frhlw", "comment", &found), "<default>");
  EXPECT_FALSE(found);
  EXPECT_EQ(Get(ini, "frhlw", "other"), "<default>");
  EXPECT_EQ(Get(ini, "missing", "uid"), "<default>");
}

TEST(KIniFile, KeysAndValuesAreNotTrimmed) {
  KIniFile ini = Load("[frhlw]\nuid = 42\n");
  bool found = true;
  Get(ini, "frhlw", "uid", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(Get(ini, "frhlw", "uid "), " 42");
}

TEST(KIniFile, RepeatedKeyReplacesAndLongSectionNamesAreCut) {
  // The heading has 102 characters; its first 63 are the '[' and 62 letters.
  std::string long_name = "[" + std::string(100, 's') + "]";
  KIniFile ini = Load("[a]\nk=1\nk=2\n" + long_name + "\nk=3\n");
  EXPECT_EQ(Get(ini, "a", "k"), "2");
  // Only the first 63 characters of the heading name the section.
  EXPECT_EQ(Get(ini, long_name.substr(0, 63).c_str(), "k"), "3");
}

TEST(KIniFile, ValueIsCutToBuffer) {
  KIniFile ini = Load("[a]\nk=0123456789\n");
  char small[5];
  // Four characters and the null fill the buffer. The result is still true, so it does not reveal
  // that the value was cut.
  EXPECT_TRUE(ini.GetString("a", "k", "", small, sizeof(small)));
  EXPECT_STREQ(small, "0123");
}

TEST(KIniFile, BinaryJunkLoadsWithoutCrashing) {
  // A fixed seed makes every run use the same junk, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string junk(1 + rng() % 4096, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    KIniFile ini;
    EXPECT_TRUE(ini.LoadFromMemory(junk.data(), junk.size()));
    char buffer[16];
    ini.GetString("frhlw", "uid", "", buffer, sizeof(buffer));
    // A length below the buffer size shows that the result was terminated inside it.
    EXPECT_LT(std::char_traits<char>::length(buffer), sizeof(buffer));
  }
  KIniFile empty;
  EXPECT_TRUE(empty.LoadFromMemory("", 0));
  // Empty text is a valid file, but a null pointer with a length is refused.
  EXPECT_FALSE(empty.LoadFromMemory(nullptr, 3));
}

}  // namespace
