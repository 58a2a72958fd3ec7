// The HTTP downloader against a real nginx on 127.0.0.1: whole files and
// ranges byte-exact, keep-alive, redirects and cookies, escaped paths, and
// nginx's own answers cut short by a relay to show resuming and the limits.
#include <gtest/gtest.h>

#include "cutting_proxy.h"
#include "downloader_test_util.h"
#include "local_nginx.h"

using namespace httptest;

namespace {

// Gives the value of the Range header, such as "1000-1999", by skipping the 13 characters of
// "Range: bytes=" and stopping at the line's end. An empty result means that the whole file was
// asked for.
std::string RangeOf(const std::string& request) {
  const size_t at = request.find("Range: bytes=");
  if (at == std::string::npos) return "";
  return request.substr(at + 13, request.find("\r\n", at) - at - 13);
}
std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// One server and one set of files serve the whole suite, since the tests only read them. The
// downloader and the sink are new for each test.
class NginxDownloadTest : public DownloaderFixture {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new LocalNginx();
    // Without a server there is no root to fill. The assertion in SetUp then fails every test with
    // a clear message.
    if (!nginx_->ok()) return;
    std::filesystem::create_directories(nginx_->root() / "files");
    std::filesystem::create_directories(nginx_->root() / "dir x");
    small_ = storetest::RandomBytes(1000, 11);
    five_ = storetest::RandomBytes(5000, 12);
    big_ = storetest::RandomBytes(3 * 1024 * 1024 + 17, 13);
    testutil::WriteFile(nginx_->root() / "files" / "small.pak", small_);
    testutil::WriteFile(nginx_->root() / "files" / "five.pak", five_);
    testutil::WriteFile(nginx_->root() / "files" / "big.pak", big_);
    // The space and the "%zz", which is no valid escape, have to be escaped in the request for
    // nginx to find this file.
    testutil::WriteFile(nginx_->root() / "dir x" / "f%zz.pak", small_);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    DownloaderFixture::SetUp();
    ASSERT_TRUE(nginx_->ok()) << "nginx did not start";
  }

  static LocalNginx* nginx_;
  static std::string small_, five_, big_;
};
LocalNginx* NginxDownloadTest::nginx_ = nullptr;
std::string NginxDownloadTest::small_, NginxDownloadTest::five_, NginxDownloadTest::big_;

TEST_F(NginxDownloadTest, WholeFilesAndRangesArriveByteExactOverOneConnection) {
  // The function gets the connection's number and returns how many body bytes may pass before the
  // cut; -1 never cuts.
  CuttingProxy relay(nginx_->port(), [](int) { return -1; });
  ASSERT_TRUE(Start(0, 1000, 1000, relay.Url("/files/small.pak")));
  EXPECT_EQ(Run(), 2);
  ASSERT_TRUE(Start(1000, 1000, 5000, relay.Url("/files/five.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(0), small_);
  EXPECT_EQ(Range(1000), five_.substr(1000, 1000));

  // The big file in five ranges, the last one shorter.
  const uint32_t total = static_cast<uint32_t>(big_.size());
  // The size is 3145745, so a unit is 629149 + 1 = 629150. Four full ranges end at 2516600 and
  // leave 629145 for the fifth.
  const uint32_t unit = total / 5 + 1;
  sink_ = RecordingSink();
  for (uint32_t start = 0; start < total; start += unit) {
    const uint32_t length = std::min(unit, total - start);
    ASSERT_TRUE(Start(start, length, total, relay.Url("/files/big.pak")));
    ASSERT_EQ(Run(), 2) << start;
    EXPECT_TRUE(Range(start) == big_.substr(start, length)) << start;
  }
  auto seen = relay.requests();
  // One whole file, one range and five more ranges. A whole file is asked for without a Range
  // header, a part with one whose end is inclusive.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(FirstLine(seen[0].text), "GET /files/small.pak HTTP/1.0");
  EXPECT_EQ(RangeOf(seen[0].text), "");
  EXPECT_EQ(FirstLine(seen[1].text), "GET /files/five.pak HTTP/1.1");
  EXPECT_EQ(RangeOf(seen[1].text), "1000-1999");
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_EQ(sink_.stops, std::vector<int>(5, 1));
}

TEST_F(NginxDownloadTest, RedirectsAreFollowedAndCookiesCarried) {
  for (const char* path : {"/moved/root.pak", "/moved/abs.pak", "/cookie/small.pak", "/dir x/f%zz.pak"}) {
    SCOPED_TRACE(path);
    DownloaderFixture::TearDown();  // a fresh downloader: no redirected base kept
    // The pointer must be cleared after the release, or downloader() would hand out the released
    // object and the final TearDown would release it again.
    downloader_ = nullptr;
    sink_ = RecordingSink();
    ASSERT_TRUE(Start(0, 1000, 1000, nginx_->Url(path)));
    EXPECT_EQ(Run(), 2);
    EXPECT_EQ(Range(0), small_);
  }
  EXPECT_TRUE(
      Logged("redirect file " + nginx_->Url("/moved/root.pak") + " to " + nginx_->Url("/files/small.pak") + "."));
  EXPECT_TRUE(Logged("Cookie: first=1; path=/\r\nCookie: second=2\r\n"));
}

TEST_F(NginxDownloadTest, ACutConnectionResumesWhereItBroke) {
  CuttingProxy relay(nginx_->port(), [](int connection) { return connection == 0 ? 600 : -1; });
  ASSERT_TRUE(Start(0, 1000, 1000, relay.Url("/files/small.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(0), small_);
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The first 600 bytes are kept, so only the rest is asked for again.
  EXPECT_EQ(RangeOf(seen[1].text), "600-999");

  CuttingProxy shifted(nginx_->port(), [](int connection) { return connection == 0 ? 600 : -1; });
  ASSERT_TRUE(Start(1000, 1000, 5000, shifted.Url("/files/five.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(1000), five_.substr(1000, 1000));
  ASSERT_EQ(shifted.requests().size(), 2u);
  // The resume point counts from the start of the range: 1000 + 600.
  EXPECT_EQ(RangeOf(shifted.requests()[1].text), "1600-1999");
  // Matching bytes alone would hide a piece delivered twice; this shows that nothing was repeated
  // or skipped at the break.
  EXPECT_TRUE(sink_.Contiguous(1000));
}

TEST_F(NginxDownloadTest, TheLimitsEndInFailureReports) {
  ASSERT_TRUE(Start(0, 1000, 1000, nginx_->Url("/files/missing.pak")));
  EXPECT_EQ(Run(), 3);
  EXPECT_TRUE(Logged("get http head of file " + nginx_->Url("/files/missing.pak") + ", ret code fail 404."));
  EXPECT_TRUE(Logged("get file head error more than 10 times"));

  CuttingProxy relay(nginx_->port(), [](int) { return 1; });
  ASSERT_TRUE(Start(0, 1000, 1000, relay.Url("/files/small.pak")));
  EXPECT_EQ(Run(), 3);
  // One first try and 20 retries. Each connection brings one byte and the next resumes behind it,
  // so 21 bytes arrive. That progress does not reset the retry count.
  EXPECT_EQ(relay.requests().size(), 21u);
  EXPECT_EQ(Range(0), small_.substr(0, 21));
  EXPECT_TRUE(Logged("retry more than 20 times, download file " + relay.Url("/files/small.pak")));
  // Each failed download reports its stop once, with 0.
  EXPECT_EQ(sink_.stops, (std::vector<int>{0, 0}));
}

}  // namespace
