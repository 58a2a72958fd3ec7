// The update-server client: base-URL order, picks and scores as the engine
// sees them; queries against the reference server and against peers that
// misbehave; at most three servers contacted at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "net/net_test_util.h"
#include "os/child_process.h"
#include "store/file_id.h"
#include "store/store_test_util.h"
#include "test_util.h"
#include "update/update_protocol.h"
#include "update/update_server.h"

using FileSystem::SharedString;
using FileSystem::UpdateServer;
using nettest::RawSocket;

namespace {

// The clock for the timeout test. It is a global because the tick source is a plain function and
// cannot carry a captured variable.
std::atomic<uint32_t> g_now{5000};
uint32_t FakeNow() { return g_now; }

class UpdateServerClientTest : public testing::Test {
 protected:
  void SetUp() override {
    os::NetStartup();
    client_.SetQueryText(SharedString("frhlw"));
  }
  // Keeps calling PollQuery while it returns 0, meaning still under way, for at most `ms`
  // milliseconds. A query that is decided ends the wait with 1 for success or -1 for failure.
  int Poll(int ms = 10000) {
    return nettest::PollWhile(
        0, [this] { return client_.PollQuery(); }, ms);
  }
  std::vector<std::pair<std::string, float>> List() {
    std::vector<std::pair<std::string, float>> out;
    for (auto& [url, score] : client_.BaseUrlList()) out.emplace_back(url.c_str(), score);
    return out;
  }
  // The level and the whole text must match; a line that only contains `text` does not count.
  bool Logged(unsigned level, const std::string& text) {
    for (auto& line : store_.log.Lines())
      if (line.first == level && line.second == text) return true;
    return false;
  }
  void Add(const char* url, bool preferred) { ASSERT_TRUE(client_.AddBaseUrl(SharedString(url), preferred)); }
  // Not a plain read: every call counts as a pick and so affects which URL a later call returns.
  std::string Pick() { return client_.PickBaseUrl().c_str(); }

  // Must be declared before client_, which is built from its context and is then also destroyed
  // before it.
  storetest::StoreFixtureContext store_;
  UpdateServer client_{store_.context()};
};

// ---- Base URLs, picks and scores ----

TEST_F(UpdateServerClientTest, PreferredUrlsLeadInArrivalOrderAndTheFirstUrlGetsTwoHundred) {
  Add("http://a/", false);
  Add("http://p/", true);
  Add("http://b/", false);
  EXPECT_EQ(List(), (std::vector<std::pair<std::string, float>>{
                        {"http://p/", 1000.0f}, {"http://a/", 200.0f}, {"http://b/", 100.0f}}));
  Add("http://q/", true);
  Add("http://c/", false);
  EXPECT_EQ(List(), (std::vector<std::pair<std::string, float>>{{"http://p/", 1000.0f},
                                                                {"http://q/", 1000.0f},
                                                                {"http://a/", 200.0f},
                                                                {"http://b/", 100.0f},
                                                                {"http://c/", 100.0f}}));
  EXPECT_EQ(store_.allocator.LiveTags().front(), "FileSystem::UpdateServer::AddBaseUrl");
}

TEST_F(UpdateServerClientTest, FourPicksInFiveGoToTheBestAndEveryFifthWalksThePreferred) {
  EXPECT_EQ(Pick(), "");  // an empty list
  Add("http://p1/", true);
  Add("http://p2/", true);
  Add("http://a/", false);
  // Let the plain URL lead on score, so the fifth picks stand out.
  client_.AdjustBaseUrlScore(SharedString("http://a/"), 5000.0f);
  client_.PickBaseUrl();  // the empty-list pick above counted as pick 1
  std::vector<std::string> picks;
  // Picks 1 and 2 are already used up, so the loop starts at 3 to keep i equal to the client's own
  // pick count.
  for (int i = 3; i <= 26; ++i) picks.push_back(Pick());
  // picks 3..26: 5 -> p1, 10 -> p2, 15 -> position 2 is not preferred: head, 20 -> p1, 25 -> p2
  std::vector<std::string> expected;
  for (int i = 3; i <= 26; ++i) {
    const char* fifth[] = {"http://p1/", "http://p2/", "http://p1/", "http://p1/", "http://p2/"};
    // i / 5 - 1 turns picks 5, 10, 15, 20 and 25 into the indexes 0 to 4 of the table.
    expected.push_back(i % 5 == 0 ? fifth[i / 5 - 1] : "http://a/");
  }
  EXPECT_EQ(picks, expected);
}

TEST_F(UpdateServerClientTest, OnePreferredUrlIsEveryFifthPickAndEqualScoresGoToTheFirst) {
  Add("http://a/", false);
  Add("http://p/", true);
  Add("http://b/", false);
  client_.AdjustBaseUrlScore(SharedString("http://p/"), -900.0f);  // p 100, a 200, b 100
  client_.AdjustBaseUrlScore(SharedString("http://b/"), 100.0f);   // b 200: equal to a, behind it
  // The list is p, a, b. Pick 5 looks at position 0 and finds p; pick 10 looks at position 1,
  // finds the plain a and falls back to the head, which is p again. The other picks choose between
  // a and b at 200 each, and the earlier one wins.
  for (int pick = 1; pick <= 10; ++pick) EXPECT_EQ(Pick(), pick % 5 == 0 ? "http://p/" : "http://a/") << pick;
}

TEST_F(UpdateServerClientTest, FiveFailedDownloadsCostFiveHundredAndScoresStayWithinTenThousand) {
  Add("http://a/", false);
  Add("http://p/", true);
  for (int i = 0; i < 5; ++i) client_.AdjustBaseUrlScore(SharedString("http://p/"), -100.0f);
  EXPECT_EQ(List()[0], (std::pair<std::string, float>{"http://p/", 500.0f}));
  for (int pick = 1; pick <= 4; ++pick) EXPECT_EQ(Pick(), "http://p/");

  client_.AdjustBaseUrlScore(SharedString("http://a/"), 9900.0f);  // 200 -> 10100: added while below
  client_.AdjustBaseUrlScore(SharedString("http://a/"), 1.0f);     // no longer below 10,000
  // The limit is tested against the score before the change, so one large step may overshoot it:
  // 500 - 20000 gives -19500. The later -1 is then dropped because the score is already past the
  // lower limit.
  client_.AdjustBaseUrlScore(SharedString("http://p/"), -20000.0f);
  client_.AdjustBaseUrlScore(SharedString("http://p/"), 0.0f);
  client_.AdjustBaseUrlScore(SharedString("http://p/"), -1.0f);
  client_.AdjustBaseUrlScore(SharedString("http://none/"), 5.0f);
  // The list keeps its order whatever the scores are, and adjusting a URL that is not in it
  // neither fails nor adds it.
  EXPECT_EQ(List(), (std::vector<std::pair<std::string, float>>{{"http://p/", -19500.0f}, {"http://a/", 10100.0f}}));
}

// ---- Queries against peers on 127.0.0.1 ----

// Accepts one connection and runs `serve` on it, on a thread of its own.
class Peer {
 public:
  explicit Peer(std::function<void(RawSocket&)> serve) {
    // Started in the constructor body, when listener_ already exists, so port() is usable as soon
    // as the object is built. `serve` is copied into the thread.
    thread_ = std::thread([this, serve] {
      RawSocket s = listener_.Accept();
      if (s.get() != os::kNoSocket) serve(s);
    });
  }
  // Waits for `serve` to return, so a `serve` that loops needs a signal from the test before the
  // Peer goes out of scope.
  ~Peer() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }

 private:
  nettest::Listener listener_;
  std::thread thread_;
};

std::string Query(const std::string& text) {
  std::vector<uint8_t> q;
  UpdateProtocol::EncodeQuery(text, q);
  // Built from a pair of iterators because the message contains zero bytes, at which a C string
  // would end.
  return std::string(q.begin(), q.end());
}

std::string Response(const std::string& echo, uint32_t version = 12, uint32_t size = 1200) {
  UpdateProtocol::ProductInfo info;
  info.version = version;
  info.package_size = size;
  info.further = 77;
  // The preferred URL is sent second, so a client that merely keeps the order of the answer is
  // found out.
  info.base_urls = {{"http://files/a/", false}, {"http://files/p/", true}};
  std::vector<uint8_t> out;
  UpdateProtocol::EncodeResponse(echo, info, out);
  return std::string(out.begin(), out.end());
}

// Reads the query, checks it, and answers `answer` in the given pieces.
std::function<void(RawSocket&)> Answer(std::string answer, std::vector<size_t> cuts = {}) {
  // Both arguments are captured by value, since the function runs later on the Peer's thread. The
  // cuts are offsets from the start of the answer and must ascend: {19, 25} sends bytes 0 to 18,
  // then 19 to 24, then the rest.
  return [answer, cuts](RawSocket& s) {
    EXPECT_EQ(s.RecvExactly(Query("frhlw").size()), Query("frhlw"));
    size_t from = 0;
    for (size_t cut : cuts) {
      s.SendAll(answer.substr(from, cut - from));
      // The pause gives the client time to read and judge each piece by itself before the next one
      // arrives.
      os::SleepMilliseconds(100);
      from = cut;
    }
    s.SendAll(answer.substr(from));
    s.RecvFor(300);
  };
}

TEST_F(UpdateServerClientTest, AResponseInPiecesIsDecidedOnlyWhenWhole) {
  // The first piece already holds the total length, the status at offset 16 and the count at
  // offset 17. The client still has to wait for the URLs before it decides.
  Peer peer(Answer(Response("frhlw"), {19, 25}));
  ASSERT_TRUE(client_.AddServer("127.0.0.1", peer.port()));
  ASSERT_TRUE(client_.BeginQuery());
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(client_.version_file_version(), 12u);
  EXPECT_EQ(client_.version_file_package_size(), 1200u);
  EXPECT_EQ(client_.further_number(), 77u);
  EXPECT_EQ(List(),
            (std::vector<std::pair<std::string, float>>{{"http://files/p/", 1000.0f}, {"http://files/a/", 200.0f}}));
  const std::string where = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_TRUE(Logged(0, "Add update server " + where));
  EXPECT_TRUE(Logged(0, "connect to update server " + where + " success."));
  EXPECT_TRUE(Logged(0, "send to update server success."));
  EXPECT_EQ(client_.entry_state(0), UpdateServer::kEntryIdle);  // reset after success
}

TEST_F(UpdateServerClientTest, AMalformedOrMismatchingResponseFailsItsEntry) {
  std::string type5 = Response("frhlw");
  type5[2] = 5;
  std::string count0 = Response("frhlw");
  count0[17] = 0;
  std::string status0 = Response("frhlw");
  status0[16] = 0;
  std::string url_past_end = Response("frhlw");
  // Lowers only the low byte of the total length and sends all the bytes, so the message
  // contradicts itself rather than being cut short.
  url_past_end[0] = static_cast<char>(url_past_end[0] - 5);  // the last URL reaches past the total length
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {{"type 5", type5},
               {"count 0", count0},
               {"status 0", status0},
               {"other product", Response("other")},
               {"url past the end", url_past_end},
               {"closed early", Response("frhlw").substr(0, 30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so no server, URL or version from the case before can hide a
    // failure.
    UpdateServer client(store_.context());
    client.SetQueryText(SharedString("frhlw"));
    Peer peer(Answer(c.answer));
    ASSERT_TRUE(client.AddServer("127.0.0.1", peer.port()));
    client.BeginQuery();
    EXPECT_EQ(nettest::PollWhile(
                  0, [&] { return client.PollQuery(); }, 10000),
              -1);
    // A refused answer must leave nothing behind, not even the URLs that could be read before the
    // error.
    EXPECT_TRUE(client.BaseUrlList().empty());
    EXPECT_EQ(client.version_file_version(), 0u);
  }
}

TEST_F(UpdateServerClientTest, SilencePastTheDeadlineFailsTheEntry) {
  // With the clock frozen, the real time spent on connecting and sending does not count towards
  // the timeout; only the steps added to g_now do.
  client_.SetTickSource(FakeNow);
  std::atomic<bool> done{false};
  Peer peer([&](RawSocket& s) {
    s.RecvExactly(Query("frhlw").size());
    while (!done) os::SleepMilliseconds(5);
  });
  ASSERT_TRUE(client_.AddServer("127.0.0.1", peer.port()));
  client_.BeginQuery();
  // Polls until the query is sent and the client waits for the answer, so that the timeout is
  // tested in that state and not while connecting.
  for (int i = 0; i < 2000 && client_.entry_state(0) != UpdateServer::kEntryReceiving; ++i) {
    client_.PollQuery();
    os::SleepMilliseconds(1);
  }
  ASSERT_EQ(client_.entry_state(0), UpdateServer::kEntryReceiving);
  g_now += UpdateServer::kQueryTimeout;
  EXPECT_EQ(client_.PollQuery(), 0);  // the deadline itself is not past
  g_now += 1;
  EXPECT_EQ(client_.PollQuery(), -1);
  // Ends the peer's loop; without it the destructor of Peer would wait forever.
  done = true;
}

TEST_F(UpdateServerClientTest, ARefusedServerIsLoggedAndFails) {
  // Nothing listens on this port, so the connection is refused at once and the result does not
  // depend on a timeout.
  const uint16_t port = nettest::RefusedPort();
  ASSERT_TRUE(client_.AddServer("127.0.0.1", port));
  client_.BeginQuery();
  EXPECT_EQ(Poll(), -1);
  EXPECT_TRUE(Logged(2, "connect to update server 127.0.0.1:" + std::to_string(port) + " failed."));
}

TEST_F(UpdateServerClientTest, FourServersAreContactedThreeAtATime) {
  // These never accept, yet the connections succeed because the system completes them in the
  // listen queue. The three entries therefore get as far as waiting for an answer and stay there.
  nettest::Listener silent[3];
  Peer fourth(Answer(Response("frhlw", 21, 2100)));
  for (auto& l : silent) ASSERT_TRUE(client_.AddServer("127.0.0.1", l.port()));
  ASSERT_TRUE(client_.AddServer("127.0.0.1", fourth.port()));
  client_.BeginQuery();
  for (int i = 0; i < 2000; ++i) {
    if (client_.entry_state(0) == 2 && client_.entry_state(1) == 2 && client_.entry_state(2) == 2) break;
    EXPECT_EQ(client_.PollQuery(), 0);
    os::SleepMilliseconds(1);
  }
  for (int e = 0; e < 3; ++e) EXPECT_EQ(client_.entry_state(e), UpdateServer::kEntryReceiving) << e;
  EXPECT_EQ(client_.entry_state(3), UpdateServer::kEntryIdle);
  // Further polls show that the fourth server is held back by the limit and has not simply been
  // reached too late.
  for (int i = 0; i < 20; ++i) client_.PollQuery();
  EXPECT_EQ(client_.entry_state(3), UpdateServer::kEntryIdle);

  // The second server hangs up: the fourth gets its turn and answers.
  RawSocket second = silent[1].Accept();
  second.Close();
  // One good answer is enough for success, although one server has failed and two are still
  // silent.
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(client_.version_file_version(), 21u);
  EXPECT_EQ(client_.version_file_package_size(), 2100u);
}

#ifdef UPDATE_SERVER_PATH
// The reference update server, started as its own process.
TEST_F(UpdateServerClientTest, TheReferenceServerAnswersWithThePublishedValues) {
  testutil::TempDir dir;
  auto publish = dir.path() / "publish";
  std::filesystem::create_directories(publish);
  char name[64];
  // The announced version comes from this name: the 16-digit hexadecimal file id, then 0, then
  // version 9. The announced package size is the length of the file, 900 bytes.
  std::snprintf(name, sizeof(name), "%016" PRIx64 "_0_9.pak", FileSystem::ComputeFileId("version.pcfg"));
  testutil::WriteFile(publish / name, std::string(900, 'v'));
  const uint16_t port = nettest::RefusedPort();
  testutil::WriteFile(dir.path() / "server.conf", "listen 127.0.0.1 " + std::to_string(port) + "\nproduct frhlw " +
                                                      publish.string() +
                                                      "\nbaseurl frhlw http://127.0.0.1:1/a/\n"
                                                      "baseurl frhlw http://127.0.0.1:1/b/ preferred\n");
  os::ChildProcess server;
  ASSERT_TRUE(os::StartChildProcess({UPDATE_SERVER_PATH, (dir.path() / "server.conf").string()}, &server));
  // The first attempts may find the server not yet listening.
  int result = -1;
  for (int attempt = 0; attempt < 100 && result != 1; ++attempt) {
    // Removes the entry of the failed attempt, so that each round asks exactly one server.
    client_.RemoveServers();
    ASSERT_TRUE(client_.AddServer("127.0.0.1", port));
    client_.BeginQuery();
    result = Poll();
    if (result != 1) os::SleepMilliseconds(20);
  }
  // Done before the result is checked, because a failed ASSERT returns at once and would leave the
  // server running.
  os::KillChildProcess(&server);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(client_.version_file_version(), 9u);
  EXPECT_EQ(client_.version_file_package_size(), 900u);
  EXPECT_EQ(List(), (std::vector<std::pair<std::string, float>>{{"http://127.0.0.1:1/b/", 1000.0f},
                                                                {"http://127.0.0.1:1/a/", 200.0f}}));
}
#endif

}  // namespace
