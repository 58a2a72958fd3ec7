#include "report_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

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

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "(unknown)" : s; }

using Key = std::vector<std::string>;
using Samples = std::map<Key, std::vector<int64_t>>;

// Texts seen while scanning, each held once and named by a small number, so
// that grouping compares integers and copies no text per row.
class Names {
 public:
  Names() { Id(""); }
  int Id(std::string_view text) {
    const auto found = ids_.find(text);
    if (found != ids_.end()) return found->second;
    const std::string& kept = texts_.emplace_back(text);  // a deque: kept texts never move
    const int id = static_cast<int>(texts_.size()) - 1;
    ids_.emplace(kept, id);
    return id;
  }
  const std::string& operator[](int id) const { return texts_[static_cast<size_t>(id)]; }

 private:
  std::unordered_map<std::string_view, int> ids_;
  std::deque<std::string> texts_;
};

// Players counted once each by client number; reports without a client (-1)
// count alone. Numbers are gathered as they come and made distinct once.
struct Players {
  std::vector<int> clients;
  int64_t anonymous = 0;
  void Add(int client) {
    if (client >= 0) {
      clients.push_back(client);
    } else {
      ++anonymous;
    }
  }
  int64_t Count() {
    std::sort(clients.begin(), clients.end());
    return (std::unique(clients.begin(), clients.end()) - clients.begin()) + anonymous;
  }
};

template <size_t N>
using Ids = std::array<int64_t, N>;

// Everything the page shows, gathered while the rows stream past: the page
// reads the table once instead of asking the database for distinct players
// per group several times over (a sort each).
struct Tally {
  int64_t reports = 0, dropped = 0;
  Names names, clients;
  std::map<Ids<2>, std::map<int, Players>> funnel;  // product, release -> step
  std::vector<bool> released_clients;
  std::vector<std::pair<int, int>> unreleased;  // type, client of reports naming no release
  std::map<int, std::set<Ids<2>>> client_releases;  // client -> product, release it reported for
  std::map<Ids<4>, int64_t> failures;           // product, release, stage, error
  std::map<Ids<2>, std::vector<int64_t>> time_to_game;
  std::map<Ids<1>, std::vector<int64_t>> mirror_speed;
  std::map<Ids<2>, Players> loaders_per_day;
  std::map<Ids<3>, Players> releases_per_day;

  void Add(const SqlCursor& r) {
    ++reports;
    dropped += r.Int(kDropped);
    const int type = static_cast<int>(r.Int(kType));
    const int client = r.Null(kClient) ? -1 : clients.Id(r.Text(kClient));
    const int product = names.Id(r.Text(kProduct));
    const int release = names.Id(r.Text(kRelease));
    if (!r.Null(kRelease)) {
      // Every player who reported for a release started it.
      auto& steps = funnel[{product, release}];
      steps[1000].Add(client);
      if (type != 1000 && InFunnel(type)) steps[type].Add(client);
      if (client >= 0) {
        if (released_clients.size() <= static_cast<size_t>(client)) released_clients.resize(client + 1);
        released_clients[client] = true;
        client_releases[client].insert({product, release});
      }
      releases_per_day[{names.Id(r.Text(kDay)), product, release}].Add(client);
    } else if (InFunnel(type)) {
      unreleased.emplace_back(type, client);
    }
    if (type == 13) ++failures[{product, release, names.Id(r.Text(kStage)), r.Int(kError)}];
    if (type == 11 && !r.Null(kRunMs)) time_to_game[{product, release}].push_back(r.Int(kRunMs));
    if ((type == 9 || type == 12) && !r.Null(kSpeed)) {
      mirror_speed[{names.Id(r.Text(kMirror))}].push_back(r.Int(kSpeed));
    }
    if (type == 1000) loaders_per_day[{names.Id(r.Text(kDay)), names.Id(r.Text(kLoader))}].Add(client);
  }

  bool Released(int client) const {
    return client >= 0 && static_cast<size_t>(client) < released_clients.size() && released_clients[client];
  }
  template <size_t N>
  Key Texts(const Ids<N>& ids) const {
    Key key;
    for (int64_t id : ids) key.push_back(names[static_cast<int>(id)]);
    return key;
  }
  // The groups under their texts, in the texts' order.
  template <size_t N>
  std::map<Key, int64_t> Counted(std::map<Ids<N>, Players>& groups) const {
    std::map<Key, int64_t> out;
    for (auto& [ids, players] : groups) out[Texts(ids)] = players.Count();
    return out;
  }
  template <size_t N>
  Samples Sampled(std::map<Ids<N>, std::vector<int64_t>>& groups) const {
    Samples out;
    for (auto& [ids, values] : groups) out[Texts(ids)] = std::move(values);
    return out;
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
ReportTable FunnelTable(Tally& tally) {
  ReportTable t{"funnel", "Funnel: players per step", {"product", "release"}, {false, false}, {}};
  for (const FunnelStep& step : kFunnel) {
    t.columns.push_back(step.name);
    t.numeric.push_back(true);
  }
  t.columns.push_back("reached %");
  t.numeric.push_back(true);
  // A self update comes before the update server names a release: it counts
  // for the releases its player went on to report for.
  std::map<int, int64_t> unknown;
  for (const auto& [type, client] : tally.unreleased) {
    if (!tally.Released(client)) {
      ++unknown[type];
    } else if (type != 1000) {
      for (const Ids<2>& release : tally.client_releases[client]) tally.funnel[release][type].Add(client);
    }
  }
  if (!unknown.empty()) AddFunnelRow(t, "", "", unknown);
  std::map<Key, std::map<int, int64_t>> groups;
  for (auto& [ids, steps] : tally.funnel) {
    std::map<int, int64_t>& counts = groups[tally.Texts(ids)];
    for (auto& [type, players] : steps) counts[type] = players.Count();
  }
  for (const auto& [key, counts] : groups) AddFunnelRow(t, key[0], key[1], counts);
  return t;
}

ReportTable FailureTable(const Tally& tally) {
  ReportTable t{"failures",
                "Failures by stage and error code",
                {"product", "release", "stage", "error", "reports"},
                {false, false, false, true, true},
                {}};
  std::map<Key, int64_t> failures;
  for (const auto& [ids, count] : tally.failures) {
    failures[{tally.names[static_cast<int>(ids[0])], tally.names[static_cast<int>(ids[1])],
              tally.names[static_cast<int>(ids[2])], std::to_string(ids[3])}] = count;
  }
  std::vector<std::pair<Key, int64_t>> sorted(failures.begin(), failures.end());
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

ReportTable PerDayTable(const std::map<Key, int64_t>& groups, ReportTable t) {
  for (const auto& [key, players] : groups) {
    std::vector<std::string> row;
    for (size_t i = 0; i < key.size(); ++i) row.push_back(i == 0 ? key[i] : OrUnknown(key[i]));
    row.push_back(std::to_string(players));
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
          kScan, {}, [&tally](const SqlCursor& row) { tally.Add(row); }, error))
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
  Summarise(tally.Sampled(tally.time_to_game), time, 0.001, 1);
  out.tables.push_back(std::move(time));
  ReportTable mirrors{"mirrors",
                      "Mirror speed per base URL (KiB/s, stage average)",
                      {"base URL", "reports", "median KiB/s", "p90 KiB/s"},
                      {false, true, true, true},
                      {}};
  Summarise(tally.Sampled(tally.mirror_speed), mirrors, 1.0 / 1024.0, 0);
  out.tables.push_back(std::move(mirrors));
  out.tables.push_back(
      PerDayTable(tally.Counted(tally.loaders_per_day), {"loader_versions",
                                                         "Loader versions in the field per day (players starting)",
                                                         {"day", "loader version", "players"},
                                                         {false, false, true},
                                                         {}}));
  out.tables.push_back(
      PerDayTable(tally.Counted(tally.releases_per_day), {"releases",
                                                          "Releases in the field per day (players reporting)",
                                                          {"day", "product", "release", "players"},
                                                          {false, false, false, true},
                                                          {}}));
  return true;
}
