// The HTTP downloader against scripted peers on 127.0.0.1: the request text,
// URL parsing and escaping, redirects and cookies, resuming, the limits, the
// time-outs, and what it does with answers it must not trust.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "downloader_test_util.h"
#include "scripted_http_server.h"
#include "store/download_url.h"

using namespace httptest;
using FileSystem::DownloadUrl;
using FileSystem::HttpDownloader;

namespace {

// These lines must follow the request line byte for byte in the two requests compared in full
// below, so a changed blank, header or order in the downloader fails there.
const char kAgent[] = "User-Agent: Mozilla/4.0(compatible;MSIE 5.00;Windows 98)\r\nAccept: */*\r\n";

// The same size and seed give the same bytes again. The tests use different seeds, so content from
// one cannot pass for that of another.
std::string Pattern(size_t n, uint32_t seed) { return storetest::RandomBytes(n, seed); }

// The path of a request line.
std::string PathOf(const std::string& request) {
  // Takes what lies between the first two blanks: in "GET /f.pak HTTP/1.1" they are at 3 and 10,
  // which leaves the 6 characters "/f.pak". A blank sent unescaped inside a path would cut the
  // result short and fail the comparison.
  const size_t space = request.find(' ');
  return request.substr(space + 1, request.find(' ', space + 1) - space - 1);
}

std::string RangeOf(const std::string& request) {
  // Gives "2600-2999" for "Range: bytes=2600-2999"; 13 is the length of the text searched for.
  // Without a range the result is empty, which std::stoul would throw on, so handlers that turn it
  // into a number need a ranged request or a check first.
  const size_t at = request.find("Range: bytes=");
  if (at == std::string::npos) return "";
  return request.substr(at + 13, request.find("\r\n", at) - at - 13);
}

// A clock in milliseconds that moves just when a test adds to it. It is not set back between
// tests, so a test may rely on differences but not on the value itself.
std::atomic<uint32_t> g_now{1000};
uint32_t FakeNow() { return g_now; }

// ---- URLs ----

TEST(DownloadUrlTest, ParsesHostPortPathAndBase) {
  // The rows pin the lenient side of the parser: leading blanks go, the scheme is read in either
  // case and written back in lower case, the host keeps its case, and "81x" counts as port 81. The
  // port is 80 when none is given, for https too. The base is the URL up to the last slash of the
  // escaped path, and it names a port if the URL did.
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* path;
    const char* base;
  } cases[] = {
      {"http://example.com:8080/dir/f.pak", "example.com", 8080, "/dir/f.pak", "http://example.com:8080/dir/"},
      {"  HTTPS://Files.Example/a b/%zz%41.pak", "Files.Example", 80, "/a%20b/%25zz%41.pak",
       "https://Files.Example/a%20b/"},
      {"HtTp://h/", "h", 80, "/", "http://h/"},
      {"http://h:81x/p", "h", 81, "/p", "http://h:81/"},
      {"http://h/100%", "h", 80, "/100%25", "http://h/"},
  };
  for (const Case& c : cases) {
    DownloadUrl u;
    ASSERT_TRUE(FileSystem::ParseDownloadUrl(c.url, &u)) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.base_url, c.base) << c.url;
  }
  // Refused are another scheme, a missing one, a host without a slash after it, an empty host or
  // port, a port beyond 16 bits such as 99999, and a blank or line break in the host. The host is
  // copied into the Host line of the request, where a line break would start a new header.
  for (const char* bad : {"ftp://h/x", "http://h", "http://h:8080", "http://h:99999/x", "http://:80/x", "http:///x",
                          "http://h:/x", "http://a b/x", "http://a\nb/x", "", "h/x"}) {
    DownloadUrl u;
    EXPECT_FALSE(FileSystem::ParseDownloadUrl(bad, &u)) << bad;
  }
}

TEST(DownloadUrlTest, EscapesExactlyTheListedBytes) {
  EXPECT_EQ(FileSystem::EscapeUrlPath(std::string("/\x01\x20\"<>\\^`{|}\x7f\x80\xff", 15)),
            "/%01%20%22%3C%3E%5C%5E%60%7B%7C%7D%7F%80%FF");
  // The length is given because a string built from the bare literal would end at the zero byte
  // and hold just the slash.
  EXPECT_EQ(FileSystem::EscapeUrlPath(std::string("/\0x", 3)), "/%00x");
  EXPECT_EQ(FileSystem::EscapeUrlPath("/~!$&'()*+,;=:@[]?#-_.az09AZ"), "/~!$&'()*+,;=:@[]?#-_.az09AZ");
  // A percent sign stays if two hex digits follow it, and becomes %25 otherwise. So "%4a" is kept
  // in its own case, "%4G" turns into "%254G", the first sign of "%%41" is escaped while "%41"
  // stays, and the lone one at the end is escaped.
  EXPECT_EQ(FileSystem::EscapeUrlPath("/%4a%4G%%41%"), "/%4a%254G%25%41%25");
}

// ---- Requests, bodies and keep-alive ----

class HttpDownloaderTest : public DownloaderFixture {};

TEST_F(HttpDownloaderTest, WholeFileIsHttp10AndPartsAreHttp11WithRangeOnOneConnection) {
  const std::string file = Pattern(5000, 1);
  // The handler gets the number of the request, counted from 0, and its result decides about the
  // connection: true keeps it open, false closes it. It runs beside the test and refers to `file`,
  // which is declared before the server so that it outlives it.
  ScriptedHttpServer server([&](int index, const std::string&, nettest::RawSocket& peer) {
    if (index == 0) return peer.SendAll(Answer(200, "", file.substr(0, 1000)));
    if (index == 1) {
      // The head with the first bytes of the body, the rest a moment later.
      const std::string answer = Answer(206, "Content-Range: bytes 1000-1999/5000\r\n", file.substr(1000, 1000));
      // Holds back 900 of the 1000 body bytes, so the first send carries the head and 100 bytes.
      // That is the size expected of the first piece further down.
      const size_t split = answer.size() - 900;
      peer.SendAll(answer.substr(0, split));
      // Without the pause both sends could arrive as one read, and the first piece would be longer
      // than 100 bytes.
      os::SleepMilliseconds(50);
      return peer.SendAll(answer.substr(split));
    }
    return peer.SendAll(Answer(200, "", file.substr(0, 1000)));
  });
  const std::string port = std::to_string(server.port());

  // The arguments are start, size and total of the file. Here the range covers the total, so the
  // request goes out as HTTP/1.0 without a Range line; the next one, 1000 bytes of 5000, needs
  // HTTP/1.1 and a range.
  ASSERT_TRUE(Start(0, 1000, 1000, server.Url("/dir/whole.pak")));
  EXPECT_EQ(Run(), 2);
  ASSERT_TRUE(Start(1000, 1000, 5000, server.Url("/dir/part.pak")));
  EXPECT_EQ(Run(), 2);
  ASSERT_TRUE(Start(0, 1000, 1000, server.Url("/a b/%zz.pak")));
  EXPECT_EQ(Run(), 2);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, "GET /dir/whole.pak HTTP/1.0\r\n" + std::string(kAgent) + "Host: 127.0.0.1:" + port +
                              "\r\nReferer: http://127.0.0.1:" + port + "/dir/\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(seen[1].text, "GET /dir/part.pak HTTP/1.1\r\n" + std::string(kAgent) + "Host: 127.0.0.1:" + port +
                              "\r\nReferer: http://127.0.0.1:" + port +
                              "/dir/\r\nConnection: Keep-Alive\r\nRange: bytes=1000-1999\r\n\r\n");
  EXPECT_EQ(PathOf(seen[2].text), "/a%20b/%25zz.pak");
  // The three requests share connection 0, so the one sent as HTTP/1.0 leaves it open for the
  // others as well.
  EXPECT_EQ(seen[0].connection, 0);
  EXPECT_EQ(seen[1].connection, 0);
  EXPECT_EQ(seen[2].connection, 0);

  EXPECT_EQ(Range(1000), file.substr(1000, 1000));
  EXPECT_TRUE(sink_.Contiguous(1000));
  // The bytes that came with the head were handed over first, at position 0.
  auto first = std::find_if(sink_.pieces.begin(), sink_.pieces.end(), [](auto& p) { return p.range_start == 1000; });
  // A position counts from the start of the range, not of the file: position 0 of this range is
  // byte 1000 of the file.
  EXPECT_EQ(first->position, 0u);
  EXPECT_EQ(first->size, 100u);
  // The sink hears of the end once per started range, with 1 for a success and 0 for a failure.
  EXPECT_EQ(sink_.stops, (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(Logged("download file " + server.Url("/dir/part.pak") + " from 1000 to 1000 success"));
}

TEST_F(HttpDownloaderTest, ResumesAtThePositionAfterTheConnectionIsCut) {
  const std::string file = Pattern(10000, 2);
  ScriptedHttpServer server([&](int index, const std::string& request, nettest::RawSocket& peer) {
    if (index == 0) {
      // 600 of 1000 bytes, then the connection breaks.
      std::string answer = Answer(206, "Content-Range: bytes 2000-2999/10000\r\n", file.substr(2000, 1000));
      peer.SendAll(answer.substr(0, answer.size() - 400));
      return false;
    }
    // The 600 bytes that arrived are kept, so the new range starts at 2000 + 600 while its end
    // stays at 2999.
    EXPECT_EQ(RangeOf(request), "2600-2999");
    return peer.SendAll(Answer(206, "Content-Range: bytes 2600-2999/10000\r\n", file.substr(2600, 400)));
  });
  ASSERT_TRUE(Start(2000, 1000, 10000, server.Url("/f.pak")));
  EXPECT_EQ(Run(), 2);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(RangeOf(server.requests()[0].text), "2000-2999");
  EXPECT_EQ(Range(2000), file.substr(2000, 1000));
  EXPECT_TRUE(sink_.Contiguous(2000));
  // The cut and the resumption happen inside one request of the caller, who sees a single end.
  EXPECT_EQ(sink_.stops, std::vector<int>{1});
  EXPECT_TRUE(Logged("recv file data failed, wait for 100 mini seconds to retry"));
}

TEST_F(HttpDownloaderTest, ARangeOfAWholeFileIsAskedForWithRangeOnceResumed) {
  // A whole-file request goes out as HTTP/1.0; its resumption is partial.
  const std::string file = Pattern(1000, 3);
  ScriptedHttpServer server([&](int index, const std::string& request, nettest::RawSocket& peer) {
    if (index == 0) {
      std::string answer = Answer(200, "", file);
      peer.SendAll(answer.substr(0, answer.size() - 400));
      return false;
    }
    // With 600 bytes in hand the rest is no longer the whole file. Asked for again without a
    // range, the server would start at byte 0 and its bytes would land at position 600.
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /w.pak HTTP/1.1");
    EXPECT_EQ(RangeOf(request), "600-999");
    return peer.SendAll(Answer(206, "Content-Range: bytes 600-999/1000\r\n", file.substr(600)));
  });
  ASSERT_TRUE(Start(0, 1000, 1000, server.Url("/w.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(0), file);
}

// ---- Redirects and cookies ----

TEST_F(HttpDownloaderTest, FollowsEachLocationFormCarryingCookiesAndKeepsTheRedirectedBase) {
  struct Case {
    std::string location;
    std::string followed_path;
    std::string next_path;  // the next range's request, on the kept connection
  };
  for (const bool absolute : {true, false}) {
    for (const char* form : {"abs", "root", "rel"}) {
      // Of the six pairings three run: "abs" with true, "root" and "rel" with false.
      if (absolute != (std::string(form) == "abs")) continue;
      SCOPED_TRACE(form);
      const std::string file = Pattern(3000, 4);
      // An absolute location must name the port, which is known once the server exists. The
      // handler therefore reads it from here, and it is set before the first request is sent.
      std::atomic<uint16_t> port{0};
      ScriptedHttpServer server([&](int, const std::string& request, nettest::RawSocket& peer) {
        const std::string path = PathOf(request);
        if (path == "/old/f.pak") {
          std::string location = std::string(form) == "abs" ? "http://127.0.0.1:" + std::to_string(port) + "/new/f.pak"
                                 : std::string(form) == "root" ? "/new/f.pak"
                                                               : "sub/f.pak";
          // The extra blanks after "Location:" and the lower-case "set-cookie:" without a blank
          // check that header names match in either case and that leading blanks are dropped from
          // values.
          return peer.SendAll(
              Answer(302, "Location:   " + location + "\r\nSet-Cookie: a=1; path=/\r\nset-cookie:b=2\r\n", ""));
        }
        // std::stoul stops at the dash, so "1000-1999" gives 1000.
        const uint32_t start = RangeOf(request).empty() ? 0 : std::stoul(RangeOf(request));
        // The Content-Range names just the start of the part, and the downloader has to accept
        // that.
        return peer.SendAll(
            Answer(206, "Content-Range: bytes " + std::to_string(start) + "-\r\n", file.substr(start, 1000)));
      });
      port = server.port();
      // Each form begins anew. A downloader kept from the round before could still hold that
      // round's connection and redirected base, and the old pieces in the sink would be counted
      // again.
      DownloaderFixture::TearDown();
      downloader_ = nullptr;
      sink_ = RecordingSink();

      ASSERT_TRUE(Start(0, 1000, 3000, server.Url("/old/f.pak")));
      EXPECT_EQ(Run(), 2);
      // This URL has the base the first one had before its redirect, "/old/", and that is what
      // sends it to the redirected directory without asking "/old/" again.
      ASSERT_TRUE(Start(1000, 1000, 3000, server.Url("/old/g.pak")));
      EXPECT_EQ(Run(), 2);
      // A URL with another base is fetched as given.
      ASSERT_TRUE(Start(2000, 1000, 3000, server.Url("/other/h.pak")));
      EXPECT_EQ(Run(), 2);
      auto seen = server.requests();
      // In order: the request that is redirected, its follow-up, the next range at the redirected
      // base, and the one with another base. A fifth would mean that the second range was
      // redirected anew.
      ASSERT_EQ(seen.size(), 4u);
      EXPECT_EQ(PathOf(seen[3].text), "/other/h.pak");
      // A relative location is resolved against the directory of the redirected URL: "sub/f.pak"
      // seen from "/old/f.pak" is "/old/sub/f.pak".
      const std::string dir = std::string(form) == "rel" ? "/old/sub/" : "/new/";
      EXPECT_EQ(PathOf(seen[1].text), dir + "f.pak");
      // The text of a Set-Cookie header goes back whole, attributes included, with one Cookie line
      // for each.
      EXPECT_NE(seen[1].text.find("Cookie: a=1; path=/\r\nCookie: b=2\r\nConnection: Keep-Alive\r\n"),
                std::string::npos)
          << seen[1].text;
      EXPECT_NE(seen[1].text.find("Host: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos);
      // The next range goes to the redirected base while its connection lives;
      // cookies belong to one request.
      EXPECT_EQ(PathOf(seen[2].text), dir + "g.pak");
      EXPECT_EQ(seen[2].text.find("Cookie:"), std::string::npos);
      EXPECT_EQ(Range(0), file.substr(0, 1000));
      EXPECT_EQ(Range(1000), file.substr(1000, 1000));
      EXPECT_TRUE(Logged("redirect file " + server.Url("/old/f.pak") + " to "));
    }
  }
}

TEST_F(HttpDownloaderTest, FallsBackToTheRequestedUrlWhenTheRedirectedOneFails) {
  const std::string file = Pattern(500, 5);
  ScriptedHttpServer server([&](int index, const std::string&, nettest::RawSocket& peer) {
    if (index == 0) return peer.SendAll(Answer(302, "Location: /moved/f.pak\r\n", ""));
    // One 404 from the redirected URL is enough to give it up; the third request is back at the
    // original path.
    if (index == 1) return peer.SendAll(Answer(404, "", "gone"));
    return peer.SendAll(Answer(200, "", file));
  });
  ASSERT_TRUE(Start(0, 500, 500, server.Url("/orig/f.pak")));
  EXPECT_EQ(Run(), 2);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(PathOf(seen[1].text), "/moved/f.pak");
  EXPECT_EQ(PathOf(seen[2].text), "/orig/f.pak");
  // The way back to the original URL waits 0 milliseconds, unlike the 100 after a broken body.
  EXPECT_TRUE(Logged("process redirect head failed, wait for 0 mini seconds to retry when downloading file " +
                     server.Url("/orig/f.pak") + "."));
  EXPECT_EQ(Range(0), file);
}

TEST_F(HttpDownloaderTest, ARedirectedUrlFailingFiveRetriesFallsBackToTheRequestedOne) {
  const std::string file = Pattern(500, 6);
  ScriptedHttpServer server([&](int index, const std::string&, nettest::RawSocket& peer) {
    if (index == 0) return peer.SendAll(Answer(302, "Location: /moved/f.pak\r\n", ""));
    // Requests 1 to 4 go to the moved URL and are closed unanswered, and request 5 is back at the
    // original. Unlike the 404 above, a closed connection does not end the redirection at once.
    if (index < 5) return false;  // closed without an answer
    return peer.SendAll(Answer(200, "", file));
  });
  ASSERT_TRUE(Start(0, 500, 500, server.Url("/orig/f.pak")));
  EXPECT_EQ(Run(), 2);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(PathOf(seen[i].text), "/moved/f.pak");
  EXPECT_EQ(PathOf(seen[5].text), "/orig/f.pak");
  EXPECT_TRUE(Logged("retry redirected url more than 5 times, try original url " + server.Url("/orig/f.pak") + "."));
}

// ---- Limits ----

TEST_F(HttpDownloaderTest, TheTenthHeadFailureEndsTheRequest) {
  // Each row answers every request the same way until the downloader gives up. "URL" in `log`
  // stands for the address, which is not known before the server runs, and `level` is the log
  // level the line must have.
  struct Case {
    const char* name;
    std::function<bool(nettest::RawSocket&)> answer;
    const char* log;
    unsigned level;
  } cases[] = {
      {"closed", [](nettest::RawSocket&) { return false; }, "RecvRawData head of file", 0},
      {"404", [](nettest::RawSocket& p) { return p.SendAll(Answer(404, "", "no")); },
       "get http head of file URL, ret code fail 404.", 2},
      {"302 without Location", [](nettest::RawSocket& p) { return p.SendAll(Answer(302, "", "")); },
       "get http head of file URL, ret code fail 302.", 2},
      // A head that never ends is cut off, not collected without bound.
      {"endless head",
       [](nettest::RawSocket& p) {
         p.SendAll("HTTP/1.1 200 OK\r\n");
         // The loop ends when sending fails because the downloader has hung up, or after 100
         // lines. One line is 1012 bytes, so with the status line the 33rd takes the head past the
         // limit of 32768.
         for (int i = 0; i < 100 && p.SendAll("X-Filler: " + std::string(1000, 'x') + "\r\n"); ++i) {
         }
         return false;
       },
       "longer than 32768 bytes.", 0},
      // A ranged request answered with the whole file would put its bytes
      // in the wrong place.
      {"200 to a range", [](nettest::RawSocket& p) { return p.SendAll(Answer(200, "", std::string(300, 'z'))); },
       "get http head of file URL, ret code fail 200.", 2},
      {"206 from elsewhere",
       [](nettest::RawSocket& p) {
         // The request starts at byte 100 and the body has the right length of 100, so nothing but
         // the start in Content-Range shows that these are the wrong bytes.
         return p.SendAll(Answer(206, "Content-Range: bytes 0-99/300\r\n", std::string(100, 'z')));
       },
       "get http head of file URL, ret code fail 206.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloaderFixture::TearDown();
    downloader_ = nullptr;
    sink_ = RecordingSink();
    // Lines of an earlier row, such as the one about ten head failures, could otherwise satisfy
    // the checks of this one.
    store_.log.Clear();
    ScriptedHttpServer server([&](int, const std::string&, nettest::RawSocket& peer) { return c.answer(peer); });
    const std::string url = server.Url("/f.pak");
    // Bytes 100 to 199 of 300: a part of the file, so that the 200 and the misplaced 206 are wrong
    // answers to it.
    ASSERT_TRUE(Start(100, 100, 300, url));
    EXPECT_EQ(Run(), 3);
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_EQ(sink_.stops, std::vector<int>{0});
    // Several of the answers carry a body, yet no byte of a refused answer may reach the sink.
    EXPECT_TRUE(sink_.pieces.empty());
    std::string expected = c.log;
    if (expected.find("URL") != std::string::npos) expected.replace(expected.find("URL"), 3, url);
    bool found = false;
    for (auto& [level, text] : store_.log.Lines())
      found |= level == c.level && text.find(expected) != std::string::npos;
    EXPECT_TRUE(found) << expected;
    EXPECT_TRUE(Logged("get file head error more than 10 times, download file " + url + " from 100 to 100 failed"));
  }
}

TEST_F(HttpDownloaderTest, AFailureAfterTwentyRetriesEndsTheRequest) {
  const std::string file = Pattern(100, 7);
  ScriptedHttpServer server([&](int, const std::string& request, nettest::RawSocket& peer) {
    // One more byte each time, then the connection breaks.
    const uint32_t from = std::stoul(RangeOf(request));
    std::string answer = Answer(206, "Content-Range: bytes " + std::to_string(from) + "-99/100\r\n", file.substr(from));
    // The body holds 100 - `from` bytes, so taking those off leaves the head, and adding 1 keeps a
    // single body byte. For `from` 20 that is the head and byte 20 of the file.
    peer.SendAll(answer.substr(0, answer.size() - (file.size() - from) + 1));
    return false;
  });
  // The total of 200 makes even the first request a ranged one, which the handler needs to find
  // its start.
  ASSERT_TRUE(Start(0, 100, 200, server.Url("/f.pak")));
  EXPECT_EQ(Run(), 3);
  auto seen = server.requests();
  // The first request and 20 retries. Each brought one byte, so the last one starts at 20 and 21
  // bytes are held: progress does not set the count of retries back.
  ASSERT_EQ(seen.size(), 21u);
  EXPECT_EQ(RangeOf(seen[20].text), "20-99");
  EXPECT_EQ(Range(0), file.substr(0, 21));
  EXPECT_TRUE(sink_.Contiguous(0));
  EXPECT_EQ(sink_.stops, std::vector<int>{0});
  EXPECT_TRUE(Logged("retry more than 20 times, download file " + server.Url("/f.pak") + " from 0 to 100 failed"));
}

TEST_F(HttpDownloaderTest, TimeOutsGrowByASecondUpToTenAndCountAsHeadFailures) {
  ScriptedHttpServer server([](int, const std::string&, nettest::RawSocket&) { return true; });  // silent
  http()->SetTickSource(FakeNow);
  ASSERT_TRUE(Start(0, 100, 100, server.Url("/f.pak")));
  std::vector<uint32_t> timeouts;
  for (int round = 0; round < 10; ++round) {
    // Connect and send; wait until the request is out.
    for (int i = 0; i < 2000 && http()->state() != HttpDownloader::kWaitHead; ++i) {
      // The sockets need real time here while the fake clock stands still, so no time-out can
      // happen in this loop, however slow the machine is.
      downloader()->Process();
      os::SleepMilliseconds(1);
    }
    ASSERT_EQ(http()->state(), HttpDownloader::kWaitHead);
    const uint32_t limit = http()->timeout();
    g_now += limit;  // exactly the time-out is not yet too long
    downloader()->Process();
    ASSERT_EQ(http()->state(), HttpDownloader::kWaitHead);
    g_now += 1;
    downloader()->Process();
    ASSERT_EQ(http()->state(), HttpDownloader::kWaitRetry);
    EXPECT_TRUE(
        Logged("RecvRawData head of file " + server.Url("/f.pak") + " timeout " + std::to_string(limit + 1) + "."));
    // Read after the failure, so it is already the next limit. The first is 3000, and the list
    // therefore starts at 4000 and reaches 10000 at the seventh failure.
    timeouts.push_back(http()->timeout());
    // Lets the wait before the next try pass. After the tenth failure the following call ends the
    // request instead of connecting again.
    g_now += 100;
    downloader()->Process();
  }
  EXPECT_EQ(timeouts, (std::vector<uint32_t>{4000, 5000, 6000, 7000, 8000, 9000, 10000, 10000, 10000, 10000}));
  EXPECT_EQ(http()->state(), HttpDownloader::kFailed);
  EXPECT_EQ(sink_.stops, std::vector<int>{0});
}

TEST_F(HttpDownloaderTest, ABodyThatStallsIsResumedAfterItsTimeOut) {
  const std::string file = Pattern(1000, 9);
  std::atomic<bool> done{false};
  ScriptedHttpServer server([&](int index, const std::string& request, nettest::RawSocket& peer) {
    if (index == 0) {
      std::string answer = Answer(206, "", file.substr(0, 500));  // a 500-byte range
      // Leaves out the last 200 of 500 bytes, so the second request must ask for 300-499.
      peer.SendAll(answer.substr(0, answer.size() - 200));
      while (!done) os::SleepMilliseconds(5);  // then silence
      return false;
    }
    EXPECT_EQ(RangeOf(request), "300-499");
    return peer.SendAll(Answer(206, "", file.substr(300, 200)));
  });
  http()->SetTickSource(FakeNow);
  ASSERT_TRUE(Start(0, 500, 1000, server.Url("/f.pak")));
  for (int i = 0; i < 2000 && sink_.pieces.empty(); ++i) {
    downloader()->Process();
    os::SleepMilliseconds(1);
  }
  ASSERT_EQ(http()->state(), HttpDownloader::kReceiveBody);
  // One past the first limit of 3000, which is the 3001 in the log line.
  g_now += 3001;
  downloader()->Process();
  // Set after the time-out has happened. Earlier, the handler would return and close the
  // connection, and the test would see a cut instead of a stall.
  done = true;
  EXPECT_EQ(http()->state(), HttpDownloader::kWaitRetry);
  EXPECT_EQ(http()->timeout(), 4000u);
  EXPECT_TRUE(
      Logged("RecvRawData head of file " + server.Url("/f.pak") + " timeout 3001, wait for 100 mini seconds retry."));
  g_now += 100;
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(0), file.substr(0, 500));
}

// A bandwidth cap asks before every piece of a body: while it holds the
// downloader back nothing more is taken from the connection, and the hold
// is no stall (no time-out, no second request).
class SwitchGate : public FileSystem::IReceiveGate {
 public:
  // Notes who asks even while the gate is closed, so the test can compare the id that the
  // downloader passes.
  bool MayReceive(uint64_t id) override {
    ids.insert(id);
    return open;
  }
  std::atomic<bool> open{false};
  std::set<uint64_t> ids;
};

TEST_F(HttpDownloaderTest, AGateHoldsTheBodyBackWithoutATimeOutAndLetsItFinishOnceOpen) {
  const std::string file = Pattern(100000, 12);
  ScriptedHttpServer server(
      [&](int, const std::string&, nettest::RawSocket& peer) { return peer.SendAll(Answer(200, "", file)); });
  SwitchGate gate;
  FileSystem::HttpFileDownloadSystem gated(store_.context(), &sink_, &gate);
  FileSystem::IFileDownloader* downloader = gated.CreateFileDownloader();
  auto* http = static_cast<HttpDownloader*>(downloader);
  http->SetTickSource(FakeNow);
  // The first two numbers are the low and the high half of the file id; the gate gets them joined
  // as 0x0123456789abcdef.
  ASSERT_TRUE(downloader->Start(0x89abcdef, 0x01234567, 3, 7, 0, 100000, 100000, 0, server.Url("/f.pak").c_str()));
  for (int i = 0; i < 2000 && http->state() != HttpDownloader::kReceiveBody; ++i) {
    downloader->Process();
    os::SleepMilliseconds(1);
  }
  ASSERT_EQ(http->state(), HttpDownloader::kReceiveBody);
  for (int i = 0; i < 20; ++i) {
    g_now += 20000;  // past the longest time-out each time
    EXPECT_EQ(downloader->Process(), FileSystem::kDownloaderWorking);
    os::SleepMilliseconds(5);
  }
  EXPECT_EQ(http->state(), HttpDownloader::kReceiveBody);
  EXPECT_LE(Range(0).size(), 4096u);  // only what came with the head
  gate.open = true;
  // Polls for as long as Process returns 1, which means still working, and hands back the first
  // other result.
  EXPECT_EQ(nettest::PollWhile(
                1, [&] { return downloader->Process(); }, 20000),
            FileSystem::kDownloaderDone);
  EXPECT_EQ(Range(0), file);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(gate.ids, std::set<uint64_t>{0x0123456789abcdefull});
  // The test made this downloader itself, so it also gives it back, while the system and the gate
  // it uses still exist.
  downloader->Release();
}

TEST_F(HttpDownloaderTest, AKeptConnectionClosedByTheServerIsReplacedWithoutAFailure) {
  const std::string file = Pattern(2000, 10);
  ScriptedHttpServer server([&](int index, const std::string&, nettest::RawSocket& peer) {
    peer.SendAll(Answer(206, "", file.substr(index * 1000, 1000)));
    return false;  // the server does not keep connections
  });
  ASSERT_TRUE(Start(0, 1000, 2000, server.Url("/f.pak")));
  EXPECT_EQ(Run(), 2);
  // Without this wait the second request could be sent on the old connection before its end is
  // noticed, and would then fail.
  os::SleepMilliseconds(50);  // the close has arrived
  ASSERT_TRUE(Start(1000, 1000, 2000, server.Url("/f.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(1000), file.substr(1000));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_FALSE(Logged("recv file head failed"));
}

// ---- Untrusted answers and the interface ----

TEST_F(HttpDownloaderTest, BytesBeyondTheRangeAreDroppedWithTheirConnection) {
  const std::string file = Pattern(1100, 8);
  ScriptedHttpServer server([&](int, const std::string&, nettest::RawSocket& peer) {
    // Announces 1000 bytes and sends 1100. The last 100 must not reach the sink, and on a kept
    // connection they would be read as the head of the next answer; hence the second connection
    // below.
    return peer.SendAll("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + file);
  });
  ASSERT_TRUE(Start(0, 1000, 1000, server.Url("/f.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(0), file.substr(0, 1000));
  ASSERT_TRUE(Start(0, 1000, 1000, server.Url("/f.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpDownloaderTest, StartChecksTheRangeAndStopGoesIdleWithoutAReport) {
  EXPECT_FALSE(Start(900, 101, 1000, "http://127.0.0.1:1/f.pak"));
  // 0xFFFFFF00 + 0x200 is 0x100 in 32 bits, which looks smaller than the total. In the line above
  // the end is simply one too far: 900 + 101 = 1001.
  EXPECT_FALSE(Start(0xFFFFFF00u, 0x200, 0xFFFFFFFFu, "http://127.0.0.1:1/f.pak"));  // wraps in 32 bits
  EXPECT_EQ(downloader()->Process(), 0);
  ASSERT_TRUE(Start(900, 100, 1000, "http://127.0.0.1:1/f.pak"));
  EXPECT_TRUE(downloader()->IsSameRequest(0x89abcdef, 0x01234567, 3, 7, 900, 100, 1000, 0));
  // This line and the next differ from the started request in one number each, and one is enough
  // to make it another request.
  EXPECT_FALSE(downloader()->IsSameRequest(0x89abcdef, 0x01234567, 3, 8, 900, 100, 1000, 0));
  EXPECT_FALSE(downloader()->IsSameRequest(0x89abcdef, 0x01234567, 3, 7, 900, 100, 1000, 1));
  EXPECT_EQ(downloader()->Process(), 1);
  downloader()->Stop();
  EXPECT_EQ(downloader()->Process(), 0);
  EXPECT_TRUE(sink_.stops.empty());
}

TEST_F(HttpDownloaderTest, AnEmptyRangeEndsAsASuccessWithoutDataOrAConnection) {
  // Refused, the block would be offered again forever; it ends instead, and
  // its caller decides what an empty download is worth.
  ScriptedHttpServer server(
      [&](int, const std::string&, nettest::RawSocket& peer) { return peer.SendAll(Answer(200, "", "x")); });
  // An empty file, nothing from the middle of one, and nothing at its very end, where start equals
  // total.
  struct {
    uint32_t start, total;
  } cases[] = {{0, 0}, {10, 1000}, {1000, 1000}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Start(c.start, 0, c.total, server.Url("/f.pak"))) << c.start << " " << c.total;
    EXPECT_EQ(Run(), 2) << c.start << " " << c.total;
  }
  EXPECT_EQ(sink_.stops, (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(sink_.pieces.empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpDownloaderTest, AWholeFileAnsweredWithAPartFromElsewhereIsRefused) {
  // To a whole-file request a server may answer 206 for the whole file; one
  // that starts at another byte would put its bytes at position 0.
  const std::string file = Pattern(1000, 11);
  ScriptedHttpServer server([&](int index, const std::string& request, nettest::RawSocket& peer) {
    // Counts as a failed head, so the downloader asks again. The second answer has the same status
    // but starts at byte 0 and is taken.
    if (index == 0) return peer.SendAll(Answer(206, "Content-Range: bytes 500-999/1000\r\n", file.substr(500)));
    if (index == 1) return peer.SendAll(Answer(206, "Content-Range: bytes 0-999/1000\r\n", file));
    ADD_FAILURE() << request;
    return false;
  });
  ASSERT_TRUE(Start(0, 1000, 1000, server.Url("/f.pak")));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Range(0), file);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(Logged("ret code fail 206"));
}

TEST_F(HttpDownloaderTest, ARefusedConnectionIsRetriedAfterASecond) {
  const uint16_t port = nettest::RefusedPort();
  ASSERT_TRUE(Start(0, 10, 10, "http://127.0.0.1:" + std::to_string(port) + "/f.pak"));
  // The 0 stops the polling as soon as the downloader waits. Polled on, it would leave this state
  // again when the second is over.
  nettest::PollWhile(
      1, [&] { return http()->state() == HttpDownloader::kWaitRetry ? 0 : downloader()->Process(); }, 10000);
  EXPECT_EQ(http()->state(), HttpDownloader::kWaitRetry);
  EXPECT_TRUE(Logged("connect to 127.0.0.1:" + std::to_string(port) + " to download file"));
  EXPECT_TRUE(Logged("check connect result failed, wait for 1000 mini seconds to retry"));
}

TEST_F(HttpDownloaderTest, DownloadersComeFromTheStoreAllocator) {
  auto* d = system_.CreateFileDownloader();
  ASSERT_NE(d, nullptr);
  // Exactly one live allocation with this tag shows that the downloader's memory comes from the
  // store's allocator and not from plain new.
  EXPECT_EQ(store_.allocator.LiveTags(),
            std::vector<std::string>{"FileSystem::HttpFileDownloadSystem::CreateFileDownloader"});
  d->Release();
  // The next allocation fails, and the caller gets a null pointer for it rather than an exception.
  store_.allocator.FailAfter(0);
  EXPECT_EQ(system_.CreateFileDownloader(), nullptr);
  EXPECT_FALSE(system_.Unused3());
}

}  // namespace
