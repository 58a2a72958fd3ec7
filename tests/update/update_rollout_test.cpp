// Staged rollouts in the reference update server: which release each player
// is told, halts that outlive the process, channels, reloads on SIGHUP and
// the --check mode. Players are 1,000 distinct loopback addresses 127.x.y.z
// (Linux routes all of 127/8 to the loopback interface).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "catalog.h"
#include "loopback.h"
#include "os/child_process.h"
#include "rollout.h"
#include "store/file_id.h"
#include "test_util.h"
#include "update/download_package.h"
#include "update/publisher.h"
#include "update/update_protocol.h"

namespace {

namespace fs = std::filesystem;
using testutil::FreePort;

// With 1,000 players one percent is 10 of them, so a 10 % share should reach about 100. The tests
// allow a margin around such numbers because the share is decided player by player.
constexpr int kPlayers = 1000;

uint32_t Address(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

// 1,000 distinct addresses spread over 127/8.
std::vector<uint32_t> Players() {
  std::vector<uint32_t> players;
  for (int i = 0; i < kPlayers; ++i) players.push_back(Address(127, 1 + i % 200, 1 + i / 200, 2 + (i * 7) % 250));
  return players;
}

// Asks the server from `address` as the loader does: the announced version,
// or 0 when no answer came.
uint32_t AskFrom(uint32_t address, uint16_t port, const std::string& product) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Bounds each recv to 5 seconds, so a server that never answers yields version 0 instead of
  // hanging the test.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // The port stays 0, which lets the kernel choose one. Only the source address matters here, as
  // it is what the server identifies the player by.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> query;
  UpdateProtocol::EncodeQuery(product, query);
  uint32_t version = 0;
  // bind has to come before connect: it fixes the source address, and without it all queries would
  // come from the same loopback address. MSG_NOSIGNAL turns a connection closed by the server into
  // a send error instead of a SIGPIPE that would end the test process.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0 &&
      send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size())) {
    std::vector<uint8_t> answer;
    uint8_t buffer[1024];
    UpdateProtocol::ProductInfo info;
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      // TCP may deliver the answer in pieces, so everything received so far is decoded again after
      // each recv. kNeedMore goes on reading; a malformed answer ends the loop with the version
      // still 0.
      answer.insert(answer.end(), buffer, buffer + n);
      UpdateProtocol::Decode result = UpdateProtocol::DecodeResponse(answer.data(), answer.size(), product, info);
      if (result == UpdateProtocol::Decode::kDone) version = info.version;
      if (result != UpdateProtocol::Decode::kNeedMore) break;
    }
  }
  close(fd);
  return version;
}

// Picks out the players who were told `release`. Asking for both possible releases and adding up
// the sizes shows whether anyone went unanswered, because those players hold version 0 and land in
// neither set.
std::set<uint32_t> Given(const std::map<uint32_t, uint32_t>& answers, uint32_t release) {
  std::set<uint32_t> players;
  for (const auto& [address, version] : answers) {
    if (version == release) players.insert(address);
  }
  return players;
}

bool Includes(const std::set<uint32_t>& outer, const std::set<uint32_t>& inner) {
  // std::includes needs both ranges sorted, which std::set guarantees. Equal sets pass too, so a
  // test that expects growth must compare the sizes as well.
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// Three releases of "frhlw" (versions 1, 2 and 3 of version.pcfg), each
// changing a file and a resource group.
class PublishedReleases : public testing::Test {
 protected:
  // Must stay declared before release_ and publish_, whose initialisers call dir_.path().
  testutil::TempDir dir_;
  fs::path release_ = dir_.path() / "release";
  fs::path publish_ = dir_.path() / "publish";

  void SetUp() override {
    fs::create_directories(release_ / "maps");
    Publish::Manifest manifest;
    std::string error;
    ASSERT_TRUE(Publish::ParseManifest("product frhlw\ngroup maps maps\ncodec * lzo\n", manifest, error));
    // The same two source files are overwritten for each release, while the packages of all three
    // collect in publish_. That leaves the older releases available for catalogs that announce 1
    // or 2. The version check ties the loop counter to the release numbers used throughout the
    // tests.
    for (int release = 1; release <= 3; ++release) {
      testutil::WriteFile(release_ / "game.dll", "game of release " + std::to_string(release));
      testutil::WriteFile(release_ / "maps/one.map", "map of release " + std::to_string(release));
      Publish::Report report;
      ASSERT_TRUE(Publish::PublishRelease(manifest, release_, publish_, report, error)) << error;
      ASSERT_EQ(report.version_file_version, static_cast<unsigned>(release));
    }
  }

  // A catalog with the main product and its beta channel in one directory.
  std::string Catalog(uint16_t port, const std::string& lines) const {
    return "listen 127.0.0.1 " + std::to_string(port) + "\nmaxclients 2000\nproduct frhlw " + publish_.string() +
           "\nbaseurl frhlw http://127.0.0.1:1/files/\nproduct frhlw-beta " + publish_.string() +
           "\nbaseurl frhlw-beta http://127.0.0.1:1/files/ preferred\n" + lines;
  }
};

// ---- the catalog alone ----------------------------------------------------

TEST(RolloutPercent, ParsesHundredthsOnly) {
  // Shares are kept as whole hundredths of a percent, so "2.5" is 250 and "100" is 10000. More
  // than two decimals, a missing digit on either side of the point, a sign or an exponent is
  // refused.
  const struct {
    const char* text;
    bool ok;
    uint32_t hundredths;
  } cases[] = {
      {"10", true, 1000},   {"2.5", true, 250},  {"0.25", true, 25}, {"100", true, 10000}, {"0", true, 0},
      {"100.01", false, 0}, {"1.234", false, 0}, {"-1", false, 0},   {"", false, 0},       {"5.", false, 0},
      {".5", false, 0},     {"ten", false, 0},   {"1e2", false, 0},  {"1000", false, 0},
  };
  for (const auto& c : cases) {
    // Starts above the largest valid share, 10000, so an accepted text that leaves the value unset
    // fails the comparison.
    uint32_t hundredths = 12345;
    EXPECT_EQ(Rollout::ParsePercent(c.text, hundredths), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(hundredths, c.hundredths) << c.text;
      // Formatting must give back the exact text that was parsed, without padding zeros: 250
      // becomes "2.5", not "2.50".
      EXPECT_EQ(Rollout::FormatPercent(hundredths), c.text);
    }
  }
}

TEST_F(PublishedReleases, CatalogErrorsNameTheirLine) {
  // The catalog's fixed part takes lines 1 to 6.
  const struct {
    const char* lines;
    const char* error;
  } cases[] = {
      {"rollout frhlw 2 10\n", "line 7: a rollout of frhlw needs an announce line"},
      {"announce frhlw 9\n", "line 7: release 9 of frhlw is not published"},
      {"announce frhlw 2\nrollout frhlw 1 10\n", "line 8: the rollout release of frhlw must be newer"},
      {"announce frhlw 1\nrollout frhlw 2 101\n", "line 8: percent 101 is not 0 to 100"},
      {"announce frhlw 1\nhalt frhlw\n", "line 8: frhlw has no rollout to halt"},
      {"announce frhlw 1\nannounce frhlw 2\n", "line 8: a second announce line for frhlw"},
      {"announce frhlw-gamma 1\n", "line 7: frhlw-gamma has no product line"},
      {"announce frhlw one\n", "line 7: release one is no version"},
      {"maxclients 0\n", "line 7: maxclients N"},
      {"frobnicate frhlw\n", "line 7: unknown keyword frobnicate"},
  };
  for (const auto& c : cases) {
    // Inside the fixture the plain name Catalog means the method that builds the text, which is
    // why the class is written ::Catalog.
    testutil::WriteFile(dir_.path() / "catalog", Catalog(9009, c.lines));
    ::Catalog catalog;
    std::string error;
    EXPECT_FALSE(catalog.Load((dir_.path() / "catalog").string(), error)) << c.lines;
    // Searches for the expected text instead of comparing the whole message, so the catalog may
    // put more around it.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.lines << " gave: " << error;
  }
  // All three kinds of line together, in the order they depend on each other: announce, rollout,
  // halt. The share may carry a percent sign, and 12.5% is stored as 1250 hundredths.
  testutil::WriteFile(dir_.path() / "catalog", Catalog(9009, "announce frhlw 1\nrollout frhlw 3 12.5%\nhalt frhlw\n"));
  ::Catalog catalog;
  std::string error;
  ASSERT_TRUE(catalog.Load((dir_.path() / "catalog").string(), error)) << error;
  EXPECT_EQ(catalog.products().at("frhlw").rollout_hundredths, 1250u);
}

TEST_F(PublishedReleases, ReleaseWithAMissingPackageIsRefused) {
  // Release 1's game.dll was replaced in release 2: only release 1 needs it.
  fs::remove(publish_ / DownloadPackage::Name(FileSystem::ComputeFileId("game.dll"), 0, 1));
  ::Catalog catalog;
  std::string error;
  // The main product offers releases 2 and 3 here and the channel follows release 3. Nobody can be
  // told release 1, so its missing package does not stop the catalog from loading.
  testutil::WriteFile(dir_.path() / "catalog", Catalog(9009, "announce frhlw 2\nrollout frhlw 3 10\n"));
  EXPECT_TRUE(catalog.Load((dir_.path() / "catalog").string(), error)) << error;
  testutil::WriteFile(dir_.path() / "catalog", Catalog(9009, "announce frhlw 1\nrollout frhlw 3 10\n"));
  EXPECT_FALSE(catalog.Load((dir_.path() / "catalog").string(), error));
  EXPECT_NE(error.find("line 7: release 1 of frhlw is incomplete: " +
                       DownloadPackage::Name(FileSystem::ComputeFileId("game.dll"), 0, 1) + " is missing"),
            std::string::npos)
      << error;
}

TEST_F(PublishedReleases, SpreadGivesEachPlayerItsOwnFirstMirror) {
  // The main product ends up with three base URLs: the plain one from the fixed part, listed
  // first, and two preferred ones after it. Spreading may vary the order of the preferred ones,
  // but the plain one has to move to the end.
  testutil::WriteFile(
      dir_.path() / "catalog",
      Catalog(9009,
              "baseurl frhlw http://127.0.0.2:1/ preferred\nbaseurl frhlw http://127.0.0.3:1/ preferred\n"
              "spread frhlw\n"));
  ::Catalog catalog;
  std::string error;
  ASSERT_TRUE(catalog.Load((dir_.path() / "catalog").string(), error)) << error;
  std::map<std::string, int> first;
  for (uint32_t player : Players()) {
    UpdateProtocol::ProductInfo info, again;
    ASSERT_TRUE(catalog.Lookup("frhlw", player, info));
    ASSERT_EQ(info.base_urls.size(), 3u);
    EXPECT_TRUE(info.base_urls[0].preferred && info.base_urls[1].preferred) << "preferred URLs stay in front";
    EXPECT_EQ(info.base_urls[2].url, "http://127.0.0.1:1/files/");
    ++first[info.base_urls[0].url];
    ASSERT_TRUE(catalog.Lookup("frhlw", player, again));
    EXPECT_EQ(again.base_urls[0].url, info.base_urls[0].url) << "the same order every time";
  }
  // Two distinct first URLs mean that both preferred mirrors lead for some players and the plain
  // one leads for none.
  ASSERT_EQ(first.size(), 2u);
  for (const auto& [url, players] : first) {
    // An even split of 1,000 players is 500 each; 50 either way is tolerated.
    EXPECT_GE(players, 450) << url;
    EXPECT_LE(players, 550) << url;
  }
  // Without the spread line every player gets the catalog's order.
  UpdateProtocol::ProductInfo info;
  ASSERT_TRUE(catalog.Lookup("frhlw-beta", Players()[0], info));
  EXPECT_EQ(info.base_urls[0].url, "http://127.0.0.1:1/files/");
}

// ---- the running server ---------------------------------------------------

class RolloutServer : public PublishedReleases {
 protected:
  uint16_t port_ = FreePort();
  fs::path catalog_ = dir_.path() / "catalog";
  fs::path log_ = dir_.path() / "server.log";
  os::ChildProcess server_;
  bool running_ = false;
  // How many bytes of the log NewLog has handed out so far. It stays valid across a restart
  // because Start appends to the log instead of truncating it.
  size_t log_read_ = 0;

  void TearDown() override {
    // Stops a server that a failed assertion left running. Stop clears running_, so a process that
    // was already waited for is not killed again.
    if (running_) os::KillChildProcess(&server_);
  }

  void WriteCatalog(const std::string& lines) { testutil::WriteFile(catalog_, Catalog(port_, lines)); }

  void Start() {
    // The shell is there for the log redirection; $0, $1 and $2 are the server, the catalog and
    // the log. With exec the server replaces the shell and keeps its process id, so the signals
    // sent by Stop and Reload reach the server itself.
    ASSERT_TRUE(os::StartChildProcess(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" >>\"$2\" 2>&1", UPDATE_SERVER_PATH, catalog_.string(), log_.string()},
        &server_));
    // Set before the wait for the port, so TearDown also kills a server that started but never
    // began to listen.
    running_ = true;
    ASSERT_TRUE(testutil::WaitForPort(port_)) << testutil::ReadFile(log_);
  }

  void Stop() {
    // SIGTERM asks for an orderly exit, and the status must be 0. The tests rely on this when they
    // check what survives a restart.
    kill(static_cast<pid_t>(server_.handle), SIGTERM);
    EXPECT_EQ(os::WaitChildProcess(&server_), 0);
    running_ = false;
  }

  // The server's log lines written since the last call (every query logs one).
  std::string NewLog() {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_read_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The server may be in the middle of writing a line. Only text up to the last newline is
    // returned, and log_read_ advances by just that much: from "one\ntwo" the caller gets "one\n",
    // and "two" is read again next time.
    size_t end = text.rfind('\n');
    if (end == std::string::npos) return "";
    text.resize(end + 1);
    log_read_ += text.size();
    return text;
  }

  // Sends SIGHUP and waits until the server has taken or refused the
  // catalog; returns what it logged meanwhile.
  std::string Reload() {
    // Discards the lines already written. Without this, the message of an earlier reload would be
    // taken for the result of this one.
    NewLog();
    kill(static_cast<pid_t>(server_.handle), SIGHUP);
    std::string logged;
    // 500 rounds of 10 ms make the 5 seconds named in the failure message. Both outcomes end the
    // wait, so callers that expect a refusal must look at the returned text.
    for (int i = 0; i < 500; ++i) {
      logged += NewLog();
      if (logged.find("configuration reloaded") != std::string::npos ||
          logged.find("configuration refused") != std::string::npos) {
        return logged;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no reload within 5 s";
    return logged;
  }

  // Asks one player after another and keys the answers by address, so results from different
  // moments can be compared player by player. A version of 0 marks a player who got no answer.
  std::map<uint32_t, uint32_t> AskAll(const std::string& product) {
    std::map<uint32_t, uint32_t> answers;
    for (uint32_t player : Players()) answers[player] = AskFrom(player, port_, product);
    return answers;
  }
};

TEST_F(RolloutServer, RaisedShareAddsPlayersAndHaltKeepsThemAcrossARestart) {
  WriteCatalog("announce frhlw 1\nrollout frhlw 2 10\n");
  Start();
  std::map<uint32_t, uint32_t> answers = AskAll("frhlw");
  const std::set<uint32_t> at10 = Given(answers, 2);
  // Only releases 1 and 2 can be announced, so the two groups must add up to 1,000; a lost query
  // would leave the sum short.
  EXPECT_EQ(at10.size() + Given(answers, 1).size(), static_cast<size_t>(kPlayers)) << "every player is answered";
  EXPECT_GE(at10.size(), 80u);
  EXPECT_LE(at10.size(), 120u);
  EXPECT_EQ(Given(AskAll("frhlw"), 2), at10) << "the same players every time";

  WriteCatalog("announce frhlw 1\nrollout frhlw 2 30\n");
  Reload();
  const std::set<uint32_t> at30 = Given(AskAll("frhlw"), 2);
  EXPECT_GE(at30.size(), 270u);
  EXPECT_LE(at30.size(), 330u);
  EXPECT_TRUE(Includes(at30, at10)) << "a raised share keeps the first players";

  // Halted, then the share raised in the catalog: nobody new gets release 2.
  WriteCatalog("announce frhlw 1\nrollout frhlw 2 30\nhalt frhlw\n");
  // This reload has to happen before the share is raised to 50: it is what freezes the rollout at
  // 30 %. A catalog that went straight to 50 with a halt line would not show that the earlier
  // share is kept.
  Reload();
  WriteCatalog("announce frhlw 1\nrollout frhlw 2 50\nhalt frhlw\n");
  const std::string logged = Reload();
  EXPECT_NE(logged.find("halted at 30 %; the catalog's 50 % waits"), std::string::npos) << logged;
  EXPECT_EQ(Given(AskAll("frhlw"), 2), at30);

  // The catalog on disk still says 50 %, so after the restart the 30 % can only come from what the
  // server stored next to the catalog.
  Stop();
  Start();
  EXPECT_EQ(Given(AskAll("frhlw"), 2), at30) << "the halt outlives the process";

  // Lifting the halt applies the catalog's share: more players, the same first ones.
  WriteCatalog("announce frhlw 1\nrollout frhlw 2 50\n");
  Reload();
  const std::set<uint32_t> at50 = Given(AskAll("frhlw"), 2);
  // A strict comparison, because Includes alone would also accept a share that never grew.
  EXPECT_GT(at50.size(), at30.size());
  EXPECT_TRUE(Includes(at50, at30));
  // The space after the name keeps an entry for frhlw-beta from matching.
  EXPECT_EQ(testutil::ReadFile(fs::path(catalog_.string() + ".state")).find("frhlw "), std::string::npos)
      << "a lifted halt leaves the state file";
}

TEST_F(RolloutServer, ChannelHasItsOwnReleaseFromTheSameDirectory) {
  WriteCatalog("announce frhlw 1\nannounce frhlw-beta 2\nrollout frhlw-beta 3 50\n");
  Start();
  std::map<uint32_t, uint32_t> main = AskAll("frhlw");
  std::map<uint32_t, uint32_t> beta = AskAll("frhlw-beta");
  // The main product has no rollout, so a rollout on the channel must leave all its 1,000 players
  // on release 1, although both publish from one directory.
  EXPECT_EQ(Given(main, 1).size(), static_cast<size_t>(kPlayers));
  EXPECT_EQ(Given(beta, 2).size() + Given(beta, 3).size(), static_cast<size_t>(kPlayers));
  EXPECT_GE(Given(beta, 3).size(), 450u);
  EXPECT_LE(Given(beta, 3).size(), 550u);
  // Buckets come from the product name too: a channel's first players are
  // not always the main product's.
  std::set<uint32_t> main_first;
  for (uint32_t player : Players()) {
    // There are 10,000 buckets, one for each hundredth of a percent, so a 50 % share takes those
    // below 5000. This is the group the main product would pick at the same share.
    if (Rollout::Bucket(player, "frhlw") < 5000) main_first.insert(player);
  }
  EXPECT_NE(Given(beta, 3), main_first);
}

TEST_F(RolloutServer, ReloadUnderLoadLosesNoQueryAndBrokenCatalogKeepsTheOldOne) {
  WriteCatalog("announce frhlw 1\n");
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, lost{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Each thread has its own second byte, so no two threads use the same source address at
        // once. The third byte changes with each query and the fourth after every 250: query 251
        // of thread 0 comes from 127.50.2.2.
        uint32_t version = AskFrom(Address(127, 50 + t, i % 250 + 1, 1 + i / 250 % 250), port_, "frhlw");
        (version == 1 || version == 2 ? answered : lost)++;
      }
    });
  }
  // Even rounds announce 2 and odd rounds 1, so round 9 leaves release 1 in force. An asker may
  // see either version at any moment, which is why both count as answered.
  for (int round = 0; round < 10; ++round) {
    WriteCatalog(round % 2 == 0 ? "announce frhlw 2\n" : "announce frhlw 1\n");
    Reload();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last good catalog announces 1; a broken one would announce 3.
  WriteCatalog("announce frhlw 3\nrollout frhlw 4 10\n");
  const std::string logged = Reload();
  // The askers run on for a moment after the refusal, so queries answered while the old catalog is
  // still in force are counted too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(lost.load(), 0);
  // Guards against a run in which the askers hardly got going and "nothing lost" would prove
  // nothing.
  EXPECT_GT(answered.load(), 100);
  EXPECT_NE(
      logged.find("configuration refused, still serving the previous one: line 8: release 4 of frhlw is not published"),
      std::string::npos)
      << logged;
  EXPECT_EQ(AskFrom(Address(127, 0, 0, 1), port_, "frhlw"), 1u);
}

TEST_F(RolloutServer, FullServerLetsNewPlayersWaitInsteadOfDroppingThem) {
  // The fixed part already says maxclients 2000; the test depends on this later line taking
  // effect.
  testutil::WriteFile(catalog_, Catalog(port_, "maxclients 20\nannounce frhlw 2\n"));
  Start();
  std::vector<int> silent;
  // These connections never send a query, so each holds one of the 20 places until the test closes
  // it.
  for (int i = 0; i < 20; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all 20 taken in
  std::atomic<uint32_t> version{0};
  std::thread waiting([&] { version = AskFrom(Address(127, 9, 9, 9), port_, "frhlw"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A dropped connection would also leave 0 here. What tells waiting from dropping is the version
  // 2 after the places are freed, which must come within the 5 seconds AskFrom allows.
  EXPECT_EQ(version.load(), 0u) << "no room: the query waits";
  for (int fd : silent) close(fd);
  waiting.join();
  EXPECT_EQ(version.load(), 2u);
}

TEST_F(RolloutServer, CheckPrintsWhatEachProductAnnounces) {
  auto check = [this](std::string* output, const std::string& more = "") {
    fs::path out = dir_.path() / "check.out";
    os::ChildProcess child;
    EXPECT_TRUE(os::StartChildProcess({"/bin/sh", "-c", "exec \"$0\" --check \"$1\" $3 >\"$2\" 2>&1",
                                       UPDATE_SERVER_PATH, catalog_.string(), out.string(), more},
                                      &child));
    // Waiting comes before reading the output file, since only then is everything the child wrote
    // in it.
    int status = os::WaitChildProcess(&child);
    *output = testutil::ReadFile(out);
    return status;
  };
  std::string output;
  WriteCatalog("announce frhlw 1\nrollout frhlw 2 10\nhalt frhlw\nannounce frhlw-beta 3\n");
  EXPECT_EQ(check(&output), 0) << output;
  EXPECT_NE(
      output.find("frhlw: release 2 to 10 % of players, release 1 to the others (halted); from " + publish_.string()),
      std::string::npos)
      << output;
  EXPECT_NE(output.find("frhlw-beta: release 3 to everyone"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(catalog_.string() + ".state")) << "a check changes nothing";

  // What one player is told, by the same rule the server answers with.
  const uint32_t bucket = Rollout::Bucket(Address(127, 0, 0, 1), "frhlw");
  EXPECT_EQ(check(&output, "--player 127.0.0.1"), 0) << output;
  EXPECT_NE(output.find("frhlw, player 127.0.0.1 (bucket " + std::to_string(bucket) + " of 10000): release " +
                        (bucket < 1000 ? "2" : "1")),
            std::string::npos)
      << output;
  EXPECT_NE(check(&output, "--player 127.0.0"), 0) << "not an address";

  // A product that follows the newest release has that release checked too.
  fs::remove(publish_ / DownloadPackage::Name(FileSystem::ComputeFileId("game.dll"), 0, 3));
  // Only the main product gets an announce line, so frhlw-beta falls back to release 3, whose
  // package has just been removed. The check must report that and exit with 1, although release 1
  // is complete.
  WriteCatalog("announce frhlw 1\n");
  EXPECT_EQ(check(&output), 1) << output;
  EXPECT_NE(output.find("frhlw-beta: release 3: " + DownloadPackage::Name(FileSystem::ComputeFileId("game.dll"), 0, 3) +
                        " is missing"),
            std::string::npos)
      << output;
}

}  // namespace
