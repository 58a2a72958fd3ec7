/*
 * Checks ConfigMgr, which flattens XML attributes into a table of dotted keys such as
 * "Config.Update.B" and reads them back as text, numbers, booleans or wide strings. StringMgr is
 * checked as well; it finds texts by name and is built on a ConfigMgr, whose CodePage value
 * decides how bytes become wide characters. The configuration is therefore loaded before any text
 * is looked up.
 */
#include "config/config_mgr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool Load(ConfigMgr& c, const char* xml) { return c.LoadXml(xml, std::strlen(xml)); }

TEST(ConfigMgr, FlattensAttributesLaterSiblingWins) {
  ConfigMgr c;
  ASSERT_TRUE(Load(c, "<Config A=\"1\"><Update B=\"2\"/><Update B=\"3\"/></Config>"));
  std::string v;
  EXPECT_TRUE(c.GetString("Config.A", v));
  EXPECT_EQ(v, "1");
  EXPECT_TRUE(c.GetString("Config.Update.B", v));
  EXPECT_EQ(v, "3");
  // Both Update elements map to the same key, so three attributes leave two entries.
  EXPECT_EQ(c.size(), 2u);
}

TEST(ConfigMgr, NestedNumberedElementsAndEntities) {
  ConfigMgr c;
  // A byte order mark, an XML declaration and a comment may all stand before the root element.
  ASSERT_TRUE(Load(c,
                   "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- settings -->\n"
                   "<Config><Update><UpdateServers><Server1 Address=\"a&amp;b\" Port=\"9009\"/>"
                   "</UpdateServers></Update></Config><Trailing X=\"1\"/>"));
  std::string v;
  EXPECT_TRUE(c.GetString("Config.Update.UpdateServers.Server1.Address", v));
  EXPECT_EQ(v, "a&b");
  // Only the root element and what it contains produce keys.
  EXPECT_FALSE(c.GetString("Trailing.X", v));
}

TEST(ConfigMgr, ElementTextGivesNoKey) {
  ConfigMgr c;
  ASSERT_TRUE(Load(c, "<Config><Url>x</Url></Config>"));
  EXPECT_EQ(c.size(), 0u);
  // The preset value shows that a failed GetString clears its output, whereas the number getters
  // leave theirs as it was.
  std::string v = "preset";
  EXPECT_FALSE(c.GetString("Config.Url", v));
  EXPECT_EQ(v, "");
}

TEST(ConfigMgr, MalformedXmlFailsAndKeepsPreviousTable) {
  ConfigMgr c;
  ASSERT_TRUE(Load(c, "<Config A=\"1\"/>"));
  // In order: an element left open, text before the root, an unquoted value, no text at all, and a
  // quote that never closes.
  const char* bad[] = {"<Config A=\"1\"><Open></Config>", "junk <Config/>", "<Config A=1/>", "",
                       "<Config A=\"unterminated/>"};
  for (const char* xml : bad) {
    EXPECT_FALSE(Load(c, xml)) << xml;
  }
  EXPECT_FALSE(c.LoadXml(nullptr, 0));
  std::string v;
  // After six failed loads the first table still answers, so a load must not clear it before
  // parsing has succeeded.
  EXPECT_TRUE(c.GetString("Config.A", v));
  EXPECT_EQ(v, "1");
}

TEST(ConfigMgr, GetterConversions) {
  ConfigMgr c;
  // GetUnsigned follows the C prefixes: "0x10" is 16 and "010" is 8. "0x100000000" is one above
  // the 32-bit range and is held at 0xFFFFFFFF, while "-2" wraps to 0xFFFFFFFE.
  ASSERT_TRUE(Load(c,
                   "<Config Hex=\"0x10\" Oct=\"010\" Dec=\"42\" Big=\"0x100000000\" Neg=\"-2\""
                   " T1=\"TRUE\" T2=\"true\" T3=\"1\" T4=\"yes\" DiskSize=\"0x200000000\"/>"));
  uint32_t u = 7;
  EXPECT_TRUE(c.GetUnsigned("Config.Hex", u));
  EXPECT_EQ(u, 16u);
  EXPECT_TRUE(c.GetUnsigned("Config.Oct", u));
  EXPECT_EQ(u, 8u);
  EXPECT_TRUE(c.GetUnsigned("Config.Big", u));
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_TRUE(c.GetUnsigned("Config.Neg", u));
  EXPECT_EQ(u, 0xFFFFFFFEu);
  u = 7;
  EXPECT_FALSE(c.GetUnsigned("Config.Missing", u));
  EXPECT_EQ(u, 7u);

  int32_t i = 5;
  // GetInt reads decimal only: it stops at the 'x' of "0x10" and gives 0, yet still returns true
  // because the key exists.
  EXPECT_TRUE(c.GetInt("Config.Hex", i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(c.GetInt("Config.Dec", i));
  EXPECT_EQ(i, 42);
  i = 5;
  EXPECT_FALSE(c.GetInt("Config.Missing", i));
  EXPECT_EQ(i, 5);

  // Of these values only the word "true", in either case, gives 1; "1" and "yes" give 0. The
  // return value reports that the key was found, not what it held.
  struct {
    const char* key;
    uint8_t expected;
  } bools[] = {{"Config.T1", 1}, {"Config.T2", 1}, {"Config.T3", 0}, {"Config.T4", 0}};
  for (auto& b : bools) {
    uint8_t out = 9;
    EXPECT_TRUE(c.GetBool(b.key, out));
    EXPECT_EQ(out, b.expected) << b.key;
  }
  uint8_t out = 9;
  EXPECT_FALSE(c.GetBool("Config.Missing", out));
  EXPECT_EQ(out, 9);

  uint64_t disk = 0;
  EXPECT_TRUE(c.GetDiskSize(disk));
  // 0x200000000 is 2 to the power 33, so the size would be lost in a 32-bit value.
  EXPECT_EQ(disk, 0x200000000ull);
}

TEST(ConfigMgr, WideStringsFollowTheConfiguredCodePage) {
  // "é" in UTF-8 is C3 A9; in Windows-1252 those bytes read as "Ã©".
  ConfigMgr ansi;
  ASSERT_TRUE(Load(ansi, "<Config Title=\"\xC3\xA9\"/>"));
  std::wstring w;
  EXPECT_TRUE(ansi.GetWideString("Config.Title", w));
  EXPECT_EQ(w, L"\u00C3\u00A9");

  ConfigMgr utf8;
  // 65001 is the Windows number for UTF-8, so the two bytes now form one character.
  ASSERT_TRUE(Load(utf8, "<Config CodePage=\"65001\" Title=\"\xC3\xA9\"/>"));
  EXPECT_TRUE(utf8.GetWideString("Config.Title", w));
  EXPECT_EQ(w, L"\u00E9");
  w = L"preset";
  EXPECT_FALSE(utf8.GetWideString("Config.Missing", w));
  EXPECT_TRUE(w.empty());
}

TEST(StringMgr, TextsByNameDecodedWithCodePage) {
  ConfigMgr c;
  ASSERT_TRUE(Load(c, "<Config CodePage=\"65001\"/>"));
  StringMgr s(c);
  // Three bytes make each character of the title: E6 B8 B8 is U+6E38 and E6 88 8F is U+620F. For
  // the repeated name the later text wins, and the Extra attribute does not disturb it.
  const char* xml =
      "<Strings><S Name=\"title\" Text=\"\xE6\xB8\xB8\xE6\x88\x8F\"/><S name=\"lower\" Text=\"x\"/>"
      "<S Name=\"dup\" Text=\"one\"/><S Name=\"dup\" Text=\"two\" Extra=\"y\"/></Strings>";
  ASSERT_TRUE(s.LoadXml(xml, std::strlen(xml)));
  std::wstring w;
  EXPECT_TRUE(s.GetText("title", w));
  EXPECT_EQ(w, L"\u6E38\u620F");
  EXPECT_TRUE(s.GetText("dup", w));
  EXPECT_EQ(w, L"two");
  // Attribute names are matched exactly.
  EXPECT_FALSE(s.GetText("lower", w));
  EXPECT_TRUE(w.empty());
}

TEST(StringMgr, MalformedXmlFails) {
  ConfigMgr c;
  StringMgr s(c);
  const char bad[] = "<Strings><S Name=\"a\" Text=\"b\"></Strings>";
  // sizeof counts the terminating null, which is not part of the XML.
  EXPECT_FALSE(s.LoadXml(bad, sizeof(bad) - 1));
}

}  // namespace
