/*
 * Checks how the login URL is put together. FormatLoginUrl replaces placeholders with three values
 * in order; BuildLoginUrl takes the format from the Config.Login.Url key and the values uid,
 * filename and token from section [frhlw] of config.ini. That file is looked up in the current
 * directory, so the fixture moves into a temporary one where each test writes the file or leaves
 * it out.
 */
#include "config/login_url.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/config_mgr.h"
#include "test_util.h"

namespace {

TEST(LoginUrl, FormatFillsThreePlaceholdersInOrder) {
  const std::wstring values[3] = {L"u1", L"f.exe", L"tok"};
  EXPECT_EQ(FormatLoginUrl(L"http://x/?uid=%s&f=%s&t=%s", values), L"http://x/?uid=u1&f=f.exe&t=tok");
  // The three other spellings of a string placeholder act just like %s.
  EXPECT_EQ(FormatLoginUrl(L"http://x/%ls/%S/%ws", values), L"http://x/u1/f.exe/tok");
  EXPECT_EQ(FormatLoginUrl(L"http://plain/", values), L"http://plain/");
  // "%%" gives one percent sign and uses up no value.
  EXPECT_EQ(FormatLoginUrl(L"100%% %s", values), L"100% u1");
}

TEST(LoginUrl, FormatFromConfigurationCannotReachPastItsValues) {
  // The fourth %s has no value left and becomes empty, while "%n", "%d", "%20" and the lone '%' at
  // the end are copied as they stand.
  const std::wstring values[3] = {L"a", L"b", L"c"};
  // A fourth placeholder, %n and %d would read or write past the three
  // values in a C formatter; here they are harmless.
  EXPECT_EQ(FormatLoginUrl(L"%s%s%s%s|%n|%d|%20|%", values), L"abc|%n|%d|%20|%");
}

class LoginUrlFromIni : public testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::ScopedCurrentDir cwd_{dir_.path()};
  ConfigMgr config_;

  void Configure(const char* url) {
    // The URL goes into the XML as it is, so callers must write '&' as "&amp;".
    std::string xml = std::string("<Config CodePage=\"65001\"><Login Url=\"") + url + "\"/></Config>";
    ASSERT_TRUE(config_.LoadXml(xml.data(), xml.size()));
  }
};

TEST_F(LoginUrlFromIni, ValuesFromSectionAreUtf8) {
  Configure("http://login.example/?uid=%s&amp;file=%s&amp;token=%s");
  testutil::WriteFile("config.ini", "[frhlw]\r\nuid=1001\r\nfilename=\xE6\xB8\xB8.exe\r\ntoken=abc\r\n");
  EXPECT_EQ(BuildLoginUrl(config_), L"http://login.example/?uid=1001&file=\u6E38.exe&token=abc");
}

TEST_F(LoginUrlFromIni, MissingIniGivesEmptyValues) {
  Configure("http://login.example/?uid=%s&amp;file=%s&amp;token=%s");
  // A missing file is no error: the placeholders are emptied and the rest of the URL stays.
  EXPECT_EQ(BuildLoginUrl(config_), L"http://login.example/?uid=&file=&token=");
}

TEST_F(LoginUrlFromIni, MissingFormatGivesEmptyUrl) {
  ASSERT_TRUE(config_.LoadXml("<Config/>", 9));
  testutil::WriteFile("config.ini", "[frhlw]\nuid=1\n");
  EXPECT_EQ(BuildLoginUrl(config_), L"");
}

TEST_F(LoginUrlFromIni, LongValuesAreBoundedAndResultCut) {
  // Three values of 1023 characters make 3069, which is enough to reach the limit on the whole
  // URL.
  Configure("%s%s%s");
  std::string big(5000, 'v');
  testutil::WriteFile("config.ini", "[frhlw]\nuid=" + big + "\nfilename=" + big + "\ntoken=" + big + "\n");
  std::wstring url = BuildLoginUrl(config_);
  // Each value keeps at most 1023 bytes; the whole URL at most 2047 characters.
  EXPECT_EQ(url.size(), 2047u);
}

}  // namespace
