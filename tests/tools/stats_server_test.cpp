// The statistics collector against SQLite and against a PostgreSQL cluster
// of its own: reports from the loader's own reporter are stored and shown,
// bad input is refused with nothing stored, and the page needs its token.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "platform/http_client.h"
#include "platform/stat_manager.h"
#include "report_data.h"
#include "schema.h"
#include "test_util.h"
#include "tools/throwaway_postgres.h"

namespace {

constexpr char kToken[] = "operator-token-0123456789";

// One cluster for every PostgreSQL case of this process; each case gets a
// database of its own.
testutil::ThrowawayPostgres& Postgres() {
  static testutil::ThrowawayPostgres cluster;
  return cluster;
}

class StatsCollector : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { Open(CollectorOptions{kToken, 0, 0, 16}); }
  void TearDown() override { Close(); }

  std::string Target() {
    if (std::string(GetParam()) == "sqlite") return (dir_.path() / "stats.db").string();
    testutil::ThrowawayPostgres& pg = Postgres();
    if (!pg.problem().empty()) return "";
    if (database_.empty()) {
      static int next = 0;
      database_ = "case_" + std::to_string(getpid()) + "_" + std::to_string(next++);
      std::string error;
      auto admin = OpenDatabase(pg.Url(), error);
      if (!admin || !admin->Exec("CREATE DATABASE " + database_, error)) ADD_FAILURE() << error;
    }
    return pg.Url(database_);
  }

  void Open(const CollectorOptions& options) {
    const std::string target = Target();
    ASSERT_FALSE(target.empty()) << Postgres().problem();
    std::string error;
    store_ = ReportStore::Open(target, error);
    ASSERT_TRUE(store_) << error;
    collector_ = std::make_unique<Collector>(*store_, options);
    port_ = collector_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { collector_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  void Close() {
    if (collector_) collector_->Stop();
    if (serving_.joinable()) serving_.join();
    client_.reset();
    collector_.reset();
    store_.reset();
  }

  int PostBody(const std::string& body) {
    auto res = client_->Post("/stat", body, "application/x-www-form-urlencoded");
    return res ? res->status : -1;
  }
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return client_->Get(path.c_str(), headers);
  }
  httplib::Headers Bearer() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

  testutil::TempDir dir_;
  std::string database_;
  std::unique_ptr<ReportStore> store_;
  std::unique_ptr<Collector> collector_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
};

// The loader's reporter, Detail on and off, over its own HTTP/1.0 client:
// every body is stored, and the page and its CSV show that run.
TEST_P(StatsCollector, LoaderReportsAreStoredAndShownOnThePage) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/stat";
  HttpClient http;
  StatManager plain(StatSettings{true, url, false}, http);
  StatManager detailed(StatSettings{true, url, true}, http);
  plain.ReportStart("plain-client");
  plain.ReportStage(7);
  struct Step {
    unsigned code;
    const char* stage;
    int64_t run_ms;
  };
  for (int run = 0; run < 10; ++run) {
    detailed.UpdateDetail([&](StatDetail& d) {
      d.client_id = "client-" + std::to_string(run);
      d.product = "demo";
      d.loader_version = "1.0.0.2";
      d.release_announced = "2";
      d.base_url = run < 5 ? "http://127.0.0.1:81/a/" : "http://127.0.0.1:82/b/";
      d.base_url_speed = (run + 1) * 1024;
      d.manifest_checked = 1;
    });
    detailed.ReportStart(("client-" + std::to_string(run)).c_str());
    for (Step step : {Step{12, "selfupdate", 0}, Step{9, "update", 0}, Step{10, "loading", 0},
                      Step{11, "loading", (run + 1) * 1000}}) {
      if (run >= 8 && step.code == 11) break;  // two runs never reach the game
      detailed.UpdateDetail([&](StatDetail& d) {
        d.stage = step.stage;
        d.run_ms = step.run_ms > 0 ? step.run_ms : -1;
      });
      detailed.ReportStage(step.code);
    }
    if (run >= 8) {
      detailed.UpdateDetail([](StatDetail& d) {
        d.result = "failed";
        d.error_code = 4;
      });
      detailed.ReportDetailOnly(kStatStageFailed);
      detailed.UpdateDetail([](StatDetail& d) { d.error_code = 0; });
    }
  }
  ASSERT_TRUE(http.StartWorker());
  http.StopWorker();
  EXPECT_EQ(store_->Count(), 2 + 10 * 5 - 2 + 2);

  ReportData data;
  std::string error;
  store_->Read([&](Database& db) { ASSERT_TRUE(ReadReportData(db, data, error)) << error; });
  const ReportTable* funnel = data.Find("funnel");
  ASSERT_NE(funnel, nullptr);
  std::vector<std::vector<std::string>> expected_funnel = {{"(unknown)", "(unknown)", "1", "0", "0", "0", "0", "0.0"},
                                                           {"demo", "2", "10", "10", "10", "10", "8", "80.0"}};
  EXPECT_EQ(funnel->rows, expected_funnel);
  // Runs reached the game after 1..8 s: median 4 s, 90th percentile 8 s.
  const ReportTable* time = data.Find("time_to_game");
  ASSERT_EQ(time->rows.size(), 1u);
  EXPECT_EQ(time->rows[0], (std::vector<std::string>{"demo", "2", "8", "4.0", "8.0"}));
  // Each mirror's stage speeds (two reports a run): 1..5 KiB/s and 6..10 KiB/s.
  const ReportTable* mirrors = data.Find("mirrors");
  EXPECT_EQ(mirrors->rows, (std::vector<std::vector<std::string>>{{"http://127.0.0.1:81/a/", "10", "3", "5"},
                                                                  {"http://127.0.0.1:82/b/", "10", "8", "10"}}));
  EXPECT_EQ(data.Find("failures")->rows, (std::vector<std::vector<std::string>>{{"demo", "2", "loading", "4", "2"}}));

  auto page = Get("/report", Bearer());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* shown : {"<svg", "http://127.0.0.1:81/a/", "1.0.0.2", "report.csv?table=funnel"}) {
    EXPECT_NE(page->body.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
  auto csv = Get("/report.csv?table=funnel", Bearer());
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->body,
            "product,release,started,self-updated,resources done,loading started,game reached,reached %\r\n"
            "(unknown),(unknown),1,0,0,0,0,0.0\r\n"
            "demo,2,10,10,10,10,8,80.0\r\n");
}

// Every refusal answers 4xx and stores nothing.
TEST_P(StatsCollector, BadInputIsRefusedAndNothingStored) {
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"over the size limit", "Type=9&Product=" + std::string(3000, 'a'), 413},
      {"empty body", "", 400},
      {"no Type", "Product=demo", 400},
      {"field the loader never sends", "Type=9&Evil=1", 400},
      {"pair without '='", "Type=9&Product", 400},
      {"broken escape", "Type=9&Product=%G1", 400},
      {"cut escape", "Type=9&Product=ab%4", 400},
      {"control character", "Type=9&Product=a%0Ab", 400},
      {"repeated field", "Type=9&Type=10", 400},
      {"number that is not one", "Type=9&Bytes=12x", 400},
      {"negative byte count", "Type=9&Bytes=-5", 400},
      {"manifest flag out of range", "Type=9&Manifest=2", 400},
      {"long text", "Type=9&Mirror=" + std::string(600, 'm'), 400},
      {"unknown code", "Type=99", 422},
      {"code as text", "Type=nine", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PostBody(c.body), c.status) << c.what;
  }
  EXPECT_EQ(store_->Count(), 0);

  // A flood from one address: the burst is served, the rest refused unstored.
  Close();
  Open(CollectorOptions{kToken, 0.001, 3, 16});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PostBody("Type=5"), 200);
  EXPECT_EQ(PostBody("Type=5"), 429);
  EXPECT_EQ(PostBody("Type=1000&ClientID=x"), 429);
  EXPECT_EQ(store_->Count(), 3);
}

TEST_P(StatsCollector, ThePageNeedsTheToken) {
  ASSERT_EQ(PostBody("Type=1000&ClientID=abc"), 200);
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/report", {}, 401},
      {"/report", {{"Authorization", "Bearer wrong-token-0123456789"}}, 401},
      {"/report", {{"Authorization", std::string("Basic ") + kToken}}, 401},
      {"/report?token=wrong", {}, 401},
      {"/report?token=", {}, 401},
      {"/report.csv?table=funnel", {}, 401},
      {"/report", Bearer(), 200},
      {std::string("/report?token=") + kToken, {}, 200},
      {std::string("/report.csv?table=releases&token=") + kToken, {}, 200},
      {"/report.csv?table=nothing", Bearer(), 404},
  };
  for (const Case& c : cases) {
    auto res = Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 401) {
      EXPECT_EQ(res->body.find("abc"), std::string::npos);
    }
  }
  // Opened with ?token=, its CSV links carry it.
  auto page = Get(std::string("/report?token=") + kToken);
  EXPECT_NE(page->body.find(std::string("report.csv?table=funnel&amp;token=") + kToken), std::string::npos);
}

// What a client sends is data: stored as sent, escaped on the page, and no
// CSV cell of it starts a spreadsheet formula.
TEST_P(StatsCollector, ClientTextIsStoredAsDataAndEscaped) {
  const std::string hostile_product = "x'); DROP TABLE reports; --<script>alert(1)</script>";
  const std::string hostile_mirror = "\"><img src=x onerror=alert(2)>";
  ASSERT_EQ(PostBody("Type=9&ClientID=c1&Product=" + FormEncode(hostile_product) +
                     "&Announced=%3Cb%3E2&Mirror=" + FormEncode(hostile_mirror) + "&Speed=2048"),
            200);
  ASSERT_EQ(PostBody("Type=1000&ClientID=c2&Product=%3DHYPERLINK(%22http%3A%2F%2Fx%22)&Loader=-1%2B1&Held=3"), 200);
  EXPECT_EQ(store_->Count(), 2);
  std::vector<SqlRow> rows;
  std::string error;
  store_->Read([&](Database& db) {
    ASSERT_TRUE(db.Query("SELECT product, mirror FROM reports WHERE client_id = ?", {"c1"}, rows, error)) << error;
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], hostile_product);
  EXPECT_EQ(*rows[0][1], hostile_mirror);

  auto page = Get("/report", Bearer());
  ASSERT_TRUE(page);
  for (const char* absent : {"<script", "<img", "<b>"}) EXPECT_EQ(page->body.find(absent), std::string::npos) << absent;
  EXPECT_NE(page->body.find("&lt;script&gt;alert(1)"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  auto csv = Get("/report.csv?table=loader_versions", Bearer());
  ASSERT_TRUE(csv);
  EXPECT_NE(csv->body.find(",'-1+1,"), std::string::npos) << csv->body;
  auto funnel = Get("/report.csv?table=funnel", Bearer());
  EXPECT_NE(funnel->body.find("\"'=HYPERLINK(\"\"http://x\"\")\""), std::string::npos) << funnel->body;
}

// Reports stored together travel as one statement: texts that mean something
// to its encoding (quotes, backslashes, braces, commas, a bare NULL) come
// back as sent, and an absent field stays NULL.
TEST_P(StatsCollector, BatchedTextsComeBackExactly) {
  const std::vector<std::string> texts = {"a\\b", "\"q\"", "{x,y}", "NULL", "\\\"", " , ", "\xc3\xa9t\xc3\xa9"};
  std::vector<std::thread> posters;
  std::vector<int> status(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    posters.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port_);
      auto res = client.Post("/stat",
                             "Type=9&ClientID=t" + std::to_string(i) + "&Product=" + FormEncode(texts[i]) +
                                 "&Stage=" + FormEncode(texts[i]) + "&Speed=" + std::to_string(i),
                             "application/x-www-form-urlencoded");
      status[i] = res ? res->status : -1;
    });
  }
  for (std::thread& t : posters) t.join();
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(status[i], 200) << i;
  std::vector<SqlRow> rows;
  std::string error;
  store_->Read([&](Database& db) {
    ASSERT_TRUE(db.Query("SELECT client_id, product, stage, speed, mirror FROM reports", {}, rows, error)) << error;
  });
  ASSERT_EQ(rows.size(), texts.size());
  for (const SqlRow& row : rows) {
    const size_t i = std::stoul(row[0]->substr(1));
    ASSERT_LT(i, texts.size());
    EXPECT_EQ(row[1], texts[i]) << i;
    EXPECT_EQ(row[2], texts[i]) << i;
    EXPECT_EQ(row[3], std::to_string(i));
    EXPECT_FALSE(row[4]) << i;
  }
}

// A self update is reported before the update server names a release: it
// counts in the funnel of the release its player then reports for.
TEST_P(StatsCollector, SelfUpdateCountsForTheReleaseItsPlayerWentOnTo) {
  for (const char* body : {"Type=1000&ClientID=c1&Product=demo&Stage=start",
                           "Type=12&ClientID=c1&Product=demo&Stage=selfupdate&Result=ok",
                           "Type=9&ClientID=c1&Product=demo&Announced=3&Stage=update&Result=ok",
                           "Type=1000&ClientID=c2&Product=demo&Stage=start"}) {
    ASSERT_EQ(PostBody(body), 200) << body;
  }
  ReportData data;
  std::string error;
  store_->Read([&](Database& db) { ASSERT_TRUE(ReadReportData(db, data, error)) << error; });
  EXPECT_EQ(data.Find("funnel")->rows,
            (std::vector<std::vector<std::string>>{{"(unknown)", "(unknown)", "1", "0", "0", "0", "0", "0.0"},
                                                   {"demo", "3", "1", "1", "1", "0", "0", "0.0"}}));
}

// The journal holds exactly the reports stored, in the lines --import reads,
// and replays into a fresh database (how an operator moves to another one).
TEST_P(StatsCollector, JournalHoldsWhatWasStoredAndReplaysIntoAnotherDatabase) {
  Close();
  ReportJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open((dir_.path() / "journal").string(), error)) << error;
  CollectorOptions options{kToken, 0, 0, 4};
  options.journal = &journal;
  Open(options);
  const std::vector<std::string> stored = {"Type=1000&ClientID=abc", "Type=9&Product=far%20hollow&Bytes=12",
                                           "Type=11&Mirror=http%3A%2F%2F127.0.0.1%2F"};
  for (const std::string& body : stored) ASSERT_EQ(PostBody(body), 200) << body;
  ASSERT_EQ(PostBody("Type=9&Evil=1"), 400);
  Close();

  std::vector<std::pair<int64_t, std::string>> lines;
  std::istringstream in(testutil::ReadFile(dir_.path() / "journal"));
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    lines.emplace_back(std::stoll(line.substr(0, tab)), line.substr(tab + 1));
  }
  ASSERT_EQ(lines.size(), stored.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].second, stored[i]);
    EXPECT_GT(lines[i].first, 1700000000);
  }

  database_.clear();  // PostgreSQL: a database of its own
  const std::string target = std::string(GetParam()) == "sqlite" ? (dir_.path() / "replayed.db").string() : Target();
  auto replayed = ReportStore::Open(target, error);
  ASSERT_TRUE(replayed) << error;
  Collector importer(*replayed, CollectorOptions{kToken, 0, 0, 4});
  std::string reason;
  for (const auto& [when, body] : lines) EXPECT_EQ(importer.Accept(body, when, reason), 200) << reason;
  EXPECT_EQ(replayed->Count(), static_cast<int64_t>(stored.size()));
}

// The collector makes its schema and reopens it; a newer schema than its own
// is refused rather than written into.
TEST_P(StatsCollector, SchemaIsCreatedAndMigratedOnce) {
  ASSERT_EQ(PostBody("Type=5"), 200);
  Close();
  Open(CollectorOptions{kToken, 0, 0, 4});
  EXPECT_EQ(store_->Count(), 1);
  std::vector<SqlRow> rows;
  std::string error;
  store_->Read([&](Database& db) {
    EXPECT_EQ(SchemaVersionOf(db), kSchemaVersion);
    ASSERT_TRUE(db.Query("SELECT COUNT(*) FROM schema_version", {}, rows, error)) << error;
    ASSERT_TRUE(db.Exec("INSERT INTO schema_version (version) VALUES (?)", {std::to_string(kSchemaVersion + 1)}, error))
        << error;
  });
  EXPECT_EQ(*rows[0][0], "1");
  Close();
  EXPECT_FALSE(ReportStore::Open(Target(), error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Answering before the commit is on disk is PostgreSQL's to offer: asked of
// SQLite it refuses to start rather than pretend; on PostgreSQL reports are
// stored as before.
TEST_P(StatsCollector, AsyncCommitIsPostgresOnly) {
  Close();
  std::string error;
  auto store = ReportStore::Open(Target(), error, /*async_commit=*/true);
  if (std::string(GetParam()) == "sqlite") {
    EXPECT_FALSE(store);
    EXPECT_NE(error.find("PostgreSQL only"), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(store) << error;
  StatReport report;
  report.type = 9;
  report.client_id = "async";
  EXPECT_TRUE(store->Store(report, 1700000000));
  EXPECT_EQ(store->Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, StatsCollector, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(StatsPercentile, NearestRank) {
  struct Case {
    std::vector<int64_t> values;
    double p;
    int64_t expected;
  } cases[] = {{{}, 0.5, 0},
               {{7}, 0.9, 7},
               {{1, 2, 3, 4}, 0.5, 2},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 9},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.5, 5},
               {{5, 9}, 1.0, 9}};
  for (const Case& c : cases) EXPECT_EQ(Percentile(c.values, c.p), c.expected);
}

}  // namespace
