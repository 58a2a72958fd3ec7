/*
 * Checks statistics reporting from URL parsing and exact request text up to what a local HTTP
 * server receives. StatManager turns a stage into a form body and hands it to HttpClient, whose
 * worker thread sends the queue in order. StopWorker returns once the queue is dealt with, so the
 * tests read the server's records after it, or wait for a request to arrive. Where order or queue
 * length matters, the reports are queued before StartWorker. The log goes to the current
 * directory, which the fixture points at a temporary one.
 */
#include "platform/stat_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/log_mgr.h"
#include "os/clock.h"
#include "os/socket.h"
#include "platform/http_client.h"
#include "platform/recording_server.h"
#include "test_util.h"

namespace {

using testutil::RecordingServer;

std::string Body(const std::string& request) {
  size_t head = request.find("\r\n\r\n");
  return head == std::string::npos ? "" : request.substr(head + 4);
}

TEST(HttpUrl, Parsing) {
  // Blanks around the URL and the case of the scheme do not matter, a missing port means 80, and a
  // missing path stays empty. Port 99999 is refused because it does not fit 16 bits.
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://stats.example:8080/stat", true, "stats.example", 8080, "/stat"},
      {"  HTTP://stats.example/a/b?c=d  ", true, "stats.example", 80, "/a/b?c=d"},
      {"http://stats.example", true, "stats.example", 80, ""},
      {"http://stats.example:81", true, "stats.example", 81, ""},
      {"https://stats.example/stat", false, "", 0, ""},
      {"ftp://stats.example/", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"http://h:99999/x", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    HttpUrl url;
    ASSERT_EQ(ParseHttpUrl(c.url, url), c.ok) << c.url;
    // For a refused URL only the result is checked, not what is left in `url`.
    if (!c.ok) continue;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.path, c.path) << c.url;
  }
}

TEST(HttpUrl, RequestTextIsExact) {
  HttpUrl url;
  ASSERT_TRUE(ParseHttpUrl("http://stats.example:8080/stat", url));
  // The Host line leaves out the port, although the URL names 8080. The length 6 counts the
  // characters of "Type=7".
  EXPECT_EQ(BuildPostRequest(url, "Type=7"),
            "POST /stat HTTP/1.0\r\n"
            "Host: stats.example\r\n"
            "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9.2.3) "
            "Gecko/20100401 Firefox/3.6.3\r\n"
            "Content-Type:application/x-www-form-urlencoded\r\n"
            "Content-Length:6\r\n"
            "Connection:close\r\n\r\n"
            "Type=7");
}

class StatReporting : public testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::ScopedCurrentDir cwd_{dir_.path()};
  StatSettings settings_;
  // The line goes in as an argument to "%s" and not as the format, since encoded bodies contain
  // percent signs such as %20.
  PlatformLogSink log_ = [](const std::string& line) { LogMgr::Instance().Print(INF, "%s", line.c_str()); };

  void Configure(const std::string& enable, const std::string& url) {
    // Only the exact text "true" enables reporting.
    settings_.enabled = enable == "true";
    settings_.url = url;
  }
  std::string Log() { return testutil::ReadFile(dir_.path() / "gameupdater.log"); }
};

TEST_F(StatReporting, StartAndStageReportsReachTheServer) {
  RecordingServer server;
  Configure("true", "http://127.0.0.1:" + std::to_string(server.port()) + "/stat");
  ASSERT_TRUE(LogMgr::Instance().Open());
  HttpClient client;
  client.SetLogSink(log_);
  StatManager stat(settings_, client, log_);
  ASSERT_TRUE(client.StartWorker());
  stat.ReportStart("abc");
  // A null client ID is allowed: the report goes out without the ClientID field.
  stat.ReportStart(nullptr);
  stat.ReportStage(7);
  client.StopWorker();  // sends everything queued before it returns
  // Closed before Log reads the file, so that it is complete.
  LogMgr::Instance().Close();

  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Body(requests[0]), "Type=1000&ClientID=abc");
  EXPECT_EQ(Body(requests[1]), "Type=1000");
  EXPECT_EQ(Body(requests[2]), "Type=7");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(requests[0].rfind("POST /stat HTTP/1.0\r\nHost: 127.0.0.1\r\n", 0), 0u) << requests[0];
  // The parameters keep the values of the last report, here stage 7.
  EXPECT_STREQ(stat.GetParam("Type"), "7");

  std::string log = Log();
  EXPECT_NE(log.find("Stat Url=http://127.0.0.1:" + std::to_string(server.port()) +
                     "/stat, Param=Type=1000&ClientID=abc\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Post POST /stat HTTP/1.0"), std::string::npos);
  EXPECT_NE(log.find("Post Result HTTP/1.0 200 OK"), std::string::npos);
}

TEST_F(StatReporting, DisabledOrHttpsSendsNothingAndLogsNothing) {
  RecordingServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/stat";
  for (auto [enable, target] : {std::pair<std::string, std::string>{"false", url},
                                {"true", "https://127.0.0.1:" + std::to_string(server.port()) + "/"}}) {
    Configure(enable, target);
    ASSERT_TRUE(LogMgr::Instance().Open());
    HttpClient client;
    StatManager stat(settings_, client, log_);
    client.StartWorker();
    stat.ReportStart("abc");
    stat.ReportStage(5);
    client.StopWorker();
    LogMgr::Instance().Close();
    // The disabled round runs first, so the log it reads cannot hold lines from the https round,
    // whose log is not checked.
    if (enable == "false") {
      EXPECT_EQ(Log().find("Stat Url="), std::string::npos);
    }
  }
  // Counts connections and not requests, so even a connection without a request would fail the
  // test.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(StatReporting, SilentServerOnlyDelaysTheNextRequest) {
  RecordingServer silent(true);
  RecordingServer answering;
  // Short timeouts make the worker give up on the silent server soon, well within the time WaitFor
  // allows.
  HttpClient::Timeouts quick{1, 1, 1, 1};
  HttpClient client(quick);
  ASSERT_TRUE(client.StartWorker());
  std::string body = "Type=6";
  // True means the request was queued, not answered: this server never replies.
  ASSERT_TRUE(client.Post(("http://127.0.0.1:" + std::to_string(silent.port()) + "/s").c_str(), body.c_str()));
  ASSERT_TRUE(client.Post(("http://127.0.0.1:" + std::to_string(answering.port()) + "/a").c_str(), body.c_str()));
  EXPECT_FALSE(client.Post(nullptr, "x"));
  ASSERT_TRUE(answering.WaitFor(1));
  // The silent server records a request before it falls silent, so one entry shows that the
  // request was sent in full and not repeated.
  EXPECT_EQ(silent.Requests().size(), 1u);
  EXPECT_EQ(Body(answering.Requests()[0]), "Type=6");
  client.StopWorker();
}

TEST_F(StatReporting, UnresolvableHostIsDropped) {
  RecordingServer server;
  HttpClient client;
  client.StartWorker();
  // The .invalid domain is reserved and never resolves. The second request shows that the worker
  // carries on after the failure.
  client.Post("http://no-such-host.invalid/stat", "Type=5");
  client.Post(("http://127.0.0.1:" + std::to_string(server.port()) + "/ok").c_str(), "Type=9");
  client.StopWorker();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(Body(server.Requests()[0]), "Type=9");
}

// The same run with Detail off and on: off sends the plain bodies byte for
// byte; on appends the encoded fields the loader filled, and the count of
// reports the full queue dropped goes out with the next report.
TEST_F(StatReporting, DetailOffKeepsPlainBodiesAndOnAppendsEncodedFields) {
  for (bool detail : {false, true}) {
    RecordingServer server;
    Configure("true", "http://127.0.0.1:" + std::to_string(server.port()) + "/stat");
    settings_.detail = detail;
    HttpClient client;
    StatManager stat(settings_, client);
    stat.UpdateDetail([](StatDetail& d) {
      d.client_id = "abc";
      d.product = "demo game";
      d.loader_version = "1.0.0.2";
      d.release_announced = "2";
      d.stage = "update";
      d.result = "ok";
      d.stage_ms = 1500;
      d.run_ms = 4000;
      d.bytes = 123456;
      d.base_url = "http://127.0.0.1:81/pub/?a=b&c";
      d.base_url_speed = 82304;
      d.manifest_checked = 1;
    });
    // Queued before the worker starts, so both rounds send the reports in this order.
    stat.ReportStart("abc");
    stat.ReportStage(9);
    // Sends nothing with Detail off, hence two requests in that round and three in the other, the
    // last as Type=13.
    stat.ReportDetailOnly(kStatStageFailed);
    ASSERT_TRUE(client.StartWorker());
    client.StopWorker();
    std::vector<std::string> requests = server.Requests();
    // Reserved characters are percent-encoded: a space becomes %20, a colon %3A and a slash %2F.
    const std::string fields =
        "&Product=demo%20game&Loader=1.0.0.2&Announced=2&Stage=update&Result=ok"
        "&Mirror=http%3A%2F%2F127.0.0.1%3A81%2Fpub%2F%3Fa%3Db%26c"
        "&StageMs=1500&RunMs=4000&Bytes=123456&Speed=82304&Manifest=1";
    if (!detail) {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(Body(requests[0]), "Type=1000&ClientID=abc");
      EXPECT_EQ(Body(requests[1]), "Type=9");
      continue;
    }
    ASSERT_EQ(requests.size(), 3u);
    // The start report already carries ClientID, so the detail does not add it a second time; the
    // other two reports gain it.
    EXPECT_EQ(Body(requests[0]), "Type=1000&ClientID=abc" + fields);
    EXPECT_EQ(Body(requests[1]), "Type=9&ClientID=abc" + fields);
    EXPECT_EQ(Body(requests[2]), "Type=13&ClientID=abc" + fields);
  }
}

TEST(StatDetail, LongValuesAreCutToFitTheLimit) {
  StatDetail d;
  d.client_id = std::string(3000, '/');  // 9000 bytes encoded
  d.product = "demo";
  d.base_url = "http://mirror.example/" + std::string(3000, 'x');
  d.stage = "update";
  d.bytes = 7;
  // The last argument is the count of dropped reports and comes out as "&Dropped=3".
  const std::string body = AppendStatDetail("Type=9", d, 3);
  EXPECT_LE(body.size(), kStatDetailBodyLimit);
  EXPECT_EQ(body.rfind("Type=9", 0), 0u);
  // Short values stay whole, numbers always go out, and no cut splits "%2F".
  for (const char* whole :
       {"&Product=demo", "&Stage=update", "&Bytes=7", "&Dropped=3", "&ClientID=%2F", "&Mirror=http"}) {
    EXPECT_NE(body.find(whole), std::string::npos) << whole;
  }
  // 10 is the length of "&ClientID=", so `id` is where the value starts.
  const size_t id = body.find("&ClientID=") + 10;
  const size_t id_end = body.find('&', id);
  // The ID was all slashes and each became the three characters %2F, so a length divisible by 3
  // means that none was cut apart.
  EXPECT_EQ((id_end - id) % 3, 0u);
  EXPECT_GT(id_end - id, 300u);
  // Each 16-bit group is one part of the version: 0001, 0000, 0002 and 0003 give 1.0.2.3.
  EXPECT_EQ(FormatFileVersion(0x0001000000020003ull), "1.0.2.3");
}

TEST(StatQueue, FullQueueDropsTheOldestAndCountsThem) {
  RecordingServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/stat";
  HttpClient client;
  client.SetQueueLimit(3);
  // Detail is on, because the Dropped field is part of the detail.
  StatSettings settings{true, url, true};
  StatManager stat(settings, client);
  // 8 pushes 5 out, 9 carries that count and pushes 6 out, 10 carries that
  // one and pushes 7 out: each drop is counted in the report after it.
  for (unsigned code : {5, 6, 7, 8, 9, 10}) stat.ReportStage(code);
  // Started only now: a running worker would take reports out of the queue, and the drops would
  // depend on timing.
  ASSERT_TRUE(client.StartWorker());
  client.StopWorker();
  std::vector<std::string> bodies;
  for (const std::string& r : server.Requests()) bodies.push_back(Body(r));
  EXPECT_EQ(bodies, (std::vector<std::string>{"Type=8", "Type=9&Dropped=1", "Type=10&Dropped=1"}));
  // Report 7 was dropped as 10 went in, after 10 had taken its count, so that one drop is still
  // waiting for a next report.
  EXPECT_EQ(client.TakeDropped(), 1u);
}

}  // namespace
