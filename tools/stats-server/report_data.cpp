#include "report_data.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_set>

namespace {

// The release a report speaks of: the one announced, else the one held.
constexpr char kRelease[] = "COALESCE(release_announced, release_held)";

// Report codes of the funnel's steps, in order.
struct FunnelStep {
  int type;
  const char* name;
};
constexpr FunnelStep kFunnel[] = {{1000, "started"},
                                  {12, "self-updated"},
                                  {9, "resources done"},
                                  {10, "loading started"},
                                  {11, "game reached"}};

std::string Str(const SqlValue& v) { return v ? *v : std::string(); }
int64_t Int(const SqlValue& v) { return v && !v->empty() ? std::stoll(*v) : 0; }

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "(unknown)" : s; }

// Players counted once each by client id; reports without one count alone.
constexpr char kPlayers[] = "COUNT(DISTINCT client_id) + SUM(CASE WHEN client_id IS NULL THEN 1 ELSE 0 END)";

// A run's reports after the start name the release it went for, so every
// player who reported anything for a release started it. Start reports of
// clients that never named a release, and plain reports (no client, no
// release), make the "(unknown)" row, counted as reports. Counted here in one
// pass: distinct players per group cost the databases a sort each.
bool Funnel(Database& db, ReportTable& t, std::string& error) {
  std::vector<SqlRow> rows;
  if (!db.Query(std::string("SELECT type, client_id, COALESCE(product, ''), ") + kRelease + " FROM reports", {}, rows,
                error)) {
    return false;
  }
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
  auto in_funnel = [](int type) {
    for (const FunnelStep& step : kFunnel) {
      if (step.type == type) return true;
    }
    return false;
  };
  std::map<std::pair<std::string, std::string>, std::map<int, Players>> groups;
  std::unordered_set<std::string> released_clients;
  for (const SqlRow& row : rows) {
    if (!row[3]) continue;
    const int type = static_cast<int>(Int(row[0]));
    auto& group = groups[{Str(row[2]), *row[3]}];
    group[1000].Add(row[1]);
    if (type != 1000 && in_funnel(type)) group[type].Add(row[1]);
    if (row[1]) released_clients.insert(*row[1]);
  }
  std::map<int, int64_t> unknown;
  for (const SqlRow& row : rows) {
    const int type = static_cast<int>(Int(row[0]));
    if (row[3] || !in_funnel(type) || (row[1] && released_clients.count(*row[1]) != 0)) continue;
    ++unknown[type];
  }

  t = {"funnel", "Funnel: players per step", {"product", "release"}, {false, false}, {}};
  for (const FunnelStep& step : kFunnel) {
    t.columns.push_back(step.name);
    t.numeric.push_back(true);
  }
  t.columns.push_back("reached %");
  t.numeric.push_back(true);
  auto add_row = [&t](const std::string& product, const std::string& release, std::map<int, int64_t> counts) {
    std::vector<std::string> row = {OrUnknown(product), OrUnknown(release)};
    for (const FunnelStep& step : kFunnel) row.push_back(std::to_string(counts[step.type]));
    const int64_t started = counts[1000];
    row.push_back(started > 0 ? Fixed(100.0 * static_cast<double>(counts[11]) / static_cast<double>(started), 1)
                              : "");
    t.rows.push_back(std::move(row));
  };
  if (!unknown.empty()) add_row("", "", unknown);
  for (auto& [key, by_type] : groups) {
    std::map<int, int64_t> counts;
    for (auto& [type, players] : by_type) counts[type] = players.Count();
    add_row(key.first, key.second, counts);
  }
  return true;
}

bool Failures(Database& db, ReportTable& t, std::string& error) {
  const std::string sql = std::string("SELECT COALESCE(product, ''), COALESCE(") + kRelease +
                          ", ''), COALESCE(stage, ''), COALESCE(error_code, 0), COUNT(*) FROM reports"
                          " WHERE type = 13 GROUP BY 1, 2, 3, 4";
  std::vector<SqlRow> rows;
  if (!db.Query(sql, {}, rows, error)) return false;
  std::sort(rows.begin(), rows.end(), [](const SqlRow& a, const SqlRow& b) {
    return std::make_tuple(-Int(a[4]), Str(a[0]), Str(a[1]), Str(a[2]), Int(a[3])) <
           std::make_tuple(-Int(b[4]), Str(b[0]), Str(b[1]), Str(b[2]), Int(b[3]));
  });
  t = {"failures",
       "Failures by stage and error code",
       {"product", "release", "stage", "error", "reports"},
       {false, false, false, true, true},
       {}};
  for (const SqlRow& row : rows) {
    t.rows.push_back({OrUnknown(Str(row[0])), OrUnknown(Str(row[1])), OrUnknown(Str(row[2])),
                      std::to_string(Int(row[3])), std::to_string(Int(row[4]))});
  }
  return true;
}

// Groups of values as count, median and 90th percentile.
using Samples = std::map<std::vector<std::string>, std::vector<int64_t>>;

void Summarise(Samples& samples, ReportTable& t, double scale, int decimals) {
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

bool TimeToGame(Database& db, ReportTable& t, std::string& error) {
  const std::string sql = std::string("SELECT COALESCE(product, ''), COALESCE(") + kRelease +
                          ", ''), run_ms FROM reports WHERE type = 11 AND run_ms IS NOT NULL";
  std::vector<SqlRow> rows;
  if (!db.Query(sql, {}, rows, error)) return false;
  Samples samples;
  for (const SqlRow& row : rows) samples[{Str(row[0]), Str(row[1])}].push_back(Int(row[2]));
  t = {"time_to_game",
       "Time to game (seconds from the loader's start)",
       {"product", "release", "runs", "median s", "p90 s"},
       {false, false, true, true, true},
       {}};
  Summarise(samples, t, 0.001, 1);
  return true;
}

bool MirrorSpeed(Database& db, ReportTable& t, std::string& error) {
  std::vector<SqlRow> rows;
  if (!db.Query("SELECT COALESCE(mirror, ''), speed FROM reports WHERE type IN (9, 12) AND speed IS NOT NULL", {},
                rows, error)) {
    return false;
  }
  Samples samples;
  for (const SqlRow& row : rows) samples[{Str(row[0])}].push_back(Int(row[1]));
  t = {"mirrors",
       "Mirror speed per base URL (KiB/s, stage average)",
       {"base URL", "reports", "median KiB/s", "p90 KiB/s"},
       {false, true, true, true},
       {}};
  Summarise(samples, t, 1.0 / 1024.0, 0);
  return true;
}

bool VersionsPerDay(Database& db, ReportTable& loaders, ReportTable& releases, std::string& error) {
  std::vector<SqlRow> rows;
  if (!db.Query(std::string("SELECT day, COALESCE(loader_version, ''), ") + kPlayers +
                    " FROM reports WHERE type = 1000 GROUP BY 1, 2",
                {}, rows, error)) {
    return false;
  }
  loaders = {"loader_versions", "Loader versions in the field per day (players starting)",
             {"day", "loader version", "players"}, {false, false, true}, {}};
  for (const SqlRow& row : rows) {
    loaders.rows.push_back({Str(row[0]), OrUnknown(Str(row[1])), std::to_string(Int(row[2]))});
  }
  if (!db.Query(std::string("SELECT day, COALESCE(product, ''), ") + kRelease + ", " + kPlayers +
                    " FROM reports WHERE " + kRelease + " IS NOT NULL GROUP BY 1, 2, 3",
                {}, rows, error)) {
    return false;
  }
  releases = {"releases", "Releases in the field per day (players reporting)",
              {"day", "product", "release", "players"}, {false, false, false, true}, {}};
  for (const SqlRow& row : rows) {
    releases.rows.push_back({Str(row[0]), OrUnknown(Str(row[1])), OrUnknown(Str(row[2])), std::to_string(Int(row[3]))});
  }
  auto by_text = [](const std::vector<std::string>& a, const std::vector<std::string>& b) { return a < b; };
  std::sort(loaders.rows.begin(), loaders.rows.end(), by_text);
  std::sort(releases.rows.begin(), releases.rows.end(), by_text);
  return true;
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
  std::vector<SqlRow> rows;
  if (!db.Query("SELECT COUNT(*), COALESCE(SUM(dropped), 0) FROM reports", {}, rows, error)) return false;
  if (!rows.empty()) {
    out.reports = Int(rows[0][0]);
    out.dropped = Int(rows[0][1]);
  }
  out.tables.resize(6);
  return Funnel(db, out.tables[0], error) && Failures(db, out.tables[1], error) &&
         TimeToGame(db, out.tables[2], error) && MirrorSpeed(db, out.tables[3], error) &&
         VersionsPerDay(db, out.tables[4], out.tables[5], error);
}
