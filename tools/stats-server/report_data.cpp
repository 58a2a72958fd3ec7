#include "report_data.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_set>

namespace {

// Report codes of the funnel's steps, in order.
struct FunnelStep {
  int type;
  const char* name;
};
constexpr FunnelStep kFunnel[] = {
    {1000, "started"}, {12, "self-updated"}, {9, "resources done"}, {10, "loading started"}, {11, "game reached"}};

bool InFunnel(int type) {
  return std::any_of(std::begin(kFunnel), std::end(kFunnel), [type](const FunnelStep& s) { return s.type == type; });
}

// The columns of the one pass over the reports. The release a report speaks
// of is the one announced, else the one held.
enum Column { kType, kClient, kProduct, kRelease, kDay, kLoader, kStage, kError, kRunMs, kMirror, kSpeed, kDropped };
constexpr char kScan[] =
    "SELECT type, client_id, product, COALESCE(release_announced, release_held), day, loader_version, stage,"
    " error_code, run_ms, mirror, speed, dropped FROM reports";

std::string Str(const SqlValue& v) { return v ? *v : std::string(); }
int64_t Int(const SqlValue& v) { return v && !v->empty() ? std::stoll(*v) : 0; }

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "(unknown)" : s; }

// Players counted once each by client id; reports without one count alone.
struct Players {
  std::unordered_set<std::string> clients;
  int64_t anonymous = 0;
  void Add(const SqlValue& client) {
    if (client) {
      clients.insert(*client);
    } else {
      ++anonymous;
    }
  }
  int64_t Count() const { return static_cast<int64_t>(clients.size()) + anonymous; }
};

using Key = std::vector<std::string>;
using Samples = std::map<Key, std::vector<int64_t>>;

// Everything the page shows, gathered while the rows stream past: the page
// reads the table once instead of asking the database for distinct players
// per group several times over (a sort each).
struct Tally {
  int64_t reports = 0, dropped = 0;
  std::map<Key, std::map<int, Players>> funnel;  // product, release -> step
  std::unordered_set<std::string> released_clients;
  std::vector<std::pair<int, SqlValue>> unreleased;  // type, client of reports naming no release
  std::map<Key, int64_t> failures;                   // product, release, stage, error
  Samples time_to_game, mirror_speed;
  std::map<Key, Players> loaders_per_day, releases_per_day;

  void Add(const SqlRow& r) {
    ++reports;
    dropped += Int(r[kDropped]);
    const int type = static_cast<int>(Int(r[kType]));
    const std::string product = Str(r[kProduct]);
    const std::string release = Str(r[kRelease]);
    if (r[kRelease]) {
      // Every player who reported for a release started it.
      auto& steps = funnel[{product, release}];
      steps[1000].Add(r[kClient]);
      if (type != 1000 && InFunnel(type)) steps[type].Add(r[kClient]);
      if (r[kClient]) released_clients.insert(*r[kClient]);
      releases_per_day[{Str(r[kDay]), product, release}].Add(r[kClient]);
    } else if (InFunnel(type)) {
      unreleased.emplace_back(type, r[kClient]);
    }
    if (type == 13) ++failures[{product, release, Str(r[kStage]), std::to_string(Int(r[kError]))}];
    if (type == 11 && r[kRunMs]) time_to_game[{product, release}].push_back(Int(r[kRunMs]));
    if ((type == 9 || type == 12) && r[kSpeed]) mirror_speed[{Str(r[kMirror])}].push_back(Int(r[kSpeed]));
    if (type == 1000) loaders_per_day[{Str(r[kDay]), Str(r[kLoader])}].Add(r[kClient]);
  }
};

void AddFunnelRow(ReportTable& t, const std::string& product, const std::string& release,
                  std::map<int, int64_t> counts) {
  std::vector<std::string> row = {OrUnknown(product), OrUnknown(release)};
  for (const FunnelStep& step : kFunnel) row.push_back(std::to_string(counts[step.type]));
  const int64_t started = counts[1000];
  row.push_back(started > 0 ? Fixed(100.0 * static_cast<double>(counts[11]) / static_cast<double>(started), 1) : "");
  t.rows.push_back(std::move(row));
}

// Start reports of clients that never named a release, and plain reports
// (no client, no release), make the "(unknown)" row, counted as reports.
ReportTable FunnelTable(const Tally& tally) {
  ReportTable t{"funnel", "Funnel: players per step", {"product", "release"}, {false, false}, {}};
  for (const FunnelStep& step : kFunnel) {
    t.columns.push_back(step.name);
    t.numeric.push_back(true);
  }
  t.columns.push_back("reached %");
  t.numeric.push_back(true);
  std::map<int, int64_t> unknown;
  for (const auto& [type, client] : tally.unreleased) {
    if (!client || tally.released_clients.count(*client) == 0) ++unknown[type];
  }
  if (!unknown.empty()) AddFunnelRow(t, "", "", unknown);
  for (const auto& [key, steps] : tally.funnel) {
    std::map<int, int64_t> counts;
    for (const auto& [type, players] : steps) counts[type] = players.Count();
    AddFunnelRow(t, key[0], key[1], counts);
  }
  return t;
}

ReportTable FailureTable(const Tally& tally) {
  ReportTable t{"failures",
                "Failures by stage and error code",
                {"product", "release", "stage", "error", "reports"},
                {false, false, false, true, true},
                {}};
  std::vector<std::pair<Key, int64_t>> sorted(tally.failures.begin(), tally.failures.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [key, count] : sorted) {
    t.rows.push_back({OrUnknown(key[0]), OrUnknown(key[1]), OrUnknown(key[2]), key[3], std::to_string(count)});
  }
  return t;
}

// Groups of values as count, median and 90th percentile.
void Summarise(Samples samples, ReportTable& t, double scale, int decimals) {
  for (auto& [key, values] : samples) {
    std::sort(values.begin(), values.end());
    std::vector<std::string> row;
    for (const std::string& k : key) row.push_back(OrUnknown(k));
    row.push_back(std::to_string(values.size()));
    row.push_back(Fixed(static_cast<double>(Percentile(values, 0.5)) * scale, decimals));
    row.push_back(Fixed(static_cast<double>(Percentile(values, 0.9)) * scale, decimals));
    t.rows.push_back(std::move(row));
  }
}

ReportTable PerDayTable(const std::map<Key, Players>& groups, ReportTable t) {
  for (const auto& [key, players] : groups) {
    std::vector<std::string> row;
    for (size_t i = 0; i < key.size(); ++i) row.push_back(i == 0 ? key[i] : OrUnknown(key[i]));
    row.push_back(std::to_string(players.Count()));
    t.rows.push_back(std::move(row));
  }
  return t;
}

}  // namespace

int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

const ReportTable* ReportData::Find(const std::string& id) const {
  for (const ReportTable& t : tables) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

bool ReadReportData(Database& db, ReportData& out, std::string& error) {
  out = ReportData();
  Tally tally;
  if (!db.ForEach(
          kScan, {}, [&tally](const SqlRow& row) { tally.Add(row); }, error))
    return false;
  out.reports = tally.reports;
  out.dropped = tally.dropped;
  out.tables.push_back(FunnelTable(tally));
  out.tables.push_back(FailureTable(tally));
  ReportTable time{"time_to_game",
                   "Time to game (seconds from the loader's start)",
                   {"product", "release", "runs", "median s", "p90 s"},
                   {false, false, true, true, true},
                   {}};
  Summarise(std::move(tally.time_to_game), time, 0.001, 1);
  out.tables.push_back(std::move(time));
  ReportTable mirrors{"mirrors",
                      "Mirror speed per base URL (KiB/s, stage average)",
                      {"base URL", "reports", "median KiB/s", "p90 KiB/s"},
                      {false, true, true, true},
                      {}};
  Summarise(std::move(tally.mirror_speed), mirrors, 1.0 / 1024.0, 0);
  out.tables.push_back(std::move(mirrors));
  out.tables.push_back(PerDayTable(tally.loaders_per_day, {"loader_versions",
                                                           "Loader versions in the field per day (players starting)",
                                                           {"day", "loader version", "players"},
                                                           {false, false, true},
                                                           {}}));
  out.tables.push_back(PerDayTable(tally.releases_per_day, {"releases",
                                                            "Releases in the field per day (players reporting)",
                                                            {"day", "product", "release", "players"},
                                                            {false, false, false, true},
                                                            {}}));
  return true;
}
