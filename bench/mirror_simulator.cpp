// A release played to one million players over several mirrors, on paper.
//
// Every player is a loader: it gets the base URLs from the update server in
// the order the server gives (the catalog's, or spread per player), keeps
// them in the loader's own client (FileSystem::UpdateServer: scores, the
// preferred run at the head, four picks in five to the best score, every
// fifth walking the preferred URLs) and picks one for every download. The
// loader raises no score for a good download and lowers it by 100 only for
// a failed one; a slow mirror still delivers, so nothing here changes a
// score, and the simulation shows what that means.
//
// Fluid model, 1 s steps: players arrive evenly over the arrival window, each
// fetches its packages with 5 downloads at a time, each download at most the
// player's link / 5; a mirror shares its capacity evenly among the downloads
// it serves. Each mirror keeps its downloads in a heap by the point of its
// per-download progress at which they end, so a step costs O(mirrors) plus
// the downloads that end.
//
//   mirror_simulator [PLAYERS]   (1000000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/shared_string.h"
#include "base/store_context.h"
#include "base_url_order.h"
#include "update/update_server.h"

namespace {

constexpr double kMiB = 1048576.0;

struct Setup {
  const char* name;
  std::vector<UpdateProtocol::BaseUrlRecord> catalog;  // as the catalog lists them
  bool spread = false;
  int slow_mirror = -1;  // slows to a tenth at slow_at seconds
};

struct Parameters {
  long players = 1000000;
  double arrival_window = 2 * 3600;      // players start evenly over two hours
  int packages = 10;                     // per player
  double package_bytes = 2 * kMiB;       // a 20 MiB update
  double link = 2.5 * kMiB;              // per player, shared by its 5 downloads
  int downloads_at_once = 5;             // Config.Update.MaxUpdateThreadCount
  double mirror_capacity = 1250 * kMiB;  // 10 Gbit/s each
  double slow_at = 30 * 60;
  double report_every = 30 * 60;
};

struct Download {
  double ends_at;  // the mirror's per-download progress at which it ends
  int player;
  bool operator>(const Download& other) const { return ends_at > other.ends_at; }
};

struct Mirror {
  double capacity = 0;
  double progress = 0;  // bytes each of its downloads has received so far
  std::priority_queue<Download, std::vector<Download>, std::greater<Download>> running;
  double served = 0;  // bytes in the current report interval
};

struct Player {
  std::unique_ptr<FileSystem::UpdateServer> client;
  int to_start = 0;
  int running = 0;
  float arrived = 0;
};

void Run(const Parameters& p, const Setup& setup) {
  FileSystem::MallocAllocator allocator;
  FileSystem::StoreContext context;
  context.allocator = &allocator;
  const size_t mirror_count = setup.catalog.size();
  std::vector<FileSystem::SharedString> urls;
  for (const auto& record : setup.catalog) urls.emplace_back(record.url.c_str());
  auto mirror_of = [&](const FileSystem::SharedString& url) {
    for (size_t i = 0; i < urls.size(); ++i) {
      if (urls[i] == url) return static_cast<int>(i);
    }
    return 0;
  };

  std::vector<Mirror> mirrors(mirror_count);
  for (Mirror& m : mirrors) m.capacity = p.mirror_capacity;
  std::vector<Player> players(static_cast<size_t>(p.players));
  std::vector<float> finish_times;
  finish_times.reserve(players.size());
  std::mt19937 random(12345);
  std::uniform_int_distribution<uint32_t> bucket_of(0, 9999);

  auto start_download = [&](int id) {
    Player& player = players[static_cast<size_t>(id)];
    const int m = mirror_of(player.client->PickBaseUrl());
    mirrors[static_cast<size_t>(m)].running.push({mirrors[static_cast<size_t>(m)].progress + p.package_bytes, id});
    --player.to_start;
    ++player.running;
  };

  std::printf("\n%s\n", setup.name);
  std::printf("%8s %10s %10s", "minute", "playing", "done");
  for (size_t i = 0; i < mirror_count; ++i)
    std::printf("  mirror %zu%-3s", i + 1, setup.catalog[i].preferred ? "*" : "");
  std::printf("   (share of the bytes served in the interval; * preferred)\n");

  long arrived = 0, playing = 0;
  double next_report = p.report_every, interval_start = 0;
  for (double now = 0;; now += 1) {
    if (setup.slow_mirror >= 0 && now == p.slow_at) {
      mirrors[static_cast<size_t>(setup.slow_mirror)].capacity = p.mirror_capacity / 10;
    }
    // Arrivals: a query, then the first downloads.
    long due = std::min<long>(p.players, static_cast<long>(p.players * std::min(1.0, (now + 1) / p.arrival_window)));
    for (; arrived < due; ++arrived) {
      Player& player = players[static_cast<size_t>(arrived)];
      player.client = std::make_unique<FileSystem::UpdateServer>(context);
      const auto order = setup.spread ? BaseUrlOrder::Spread(setup.catalog, bucket_of(random)) : setup.catalog;
      for (const auto& record : order) {
        player.client->AddBaseUrl(FileSystem::SharedString(record.url.c_str()), record.preferred);
      }
      player.to_start = p.packages;
      player.arrived = static_cast<float>(now);
      ++playing;
      for (int i = 0; i < p.downloads_at_once && player.to_start > 0; ++i) start_download(static_cast<int>(arrived));
    }
    // One second of transfer on every mirror.
    for (Mirror& m : mirrors) {
      if (m.running.empty()) continue;
      const double rate = std::min(p.link / p.downloads_at_once, m.capacity / static_cast<double>(m.running.size()));
      m.progress += rate;
      m.served += rate * static_cast<double>(m.running.size());
      while (!m.running.empty() && m.running.top().ends_at <= m.progress) {
        const int id = m.running.top().player;
        m.running.pop();
        Player& player = players[static_cast<size_t>(id)];
        --player.running;
        if (player.to_start > 0) {
          start_download(id);
        } else if (player.running == 0) {
          finish_times.push_back(static_cast<float>(now + 1) - player.arrived);
          player.client.reset();
          --playing;
        }
      }
    }
    const bool all_done = arrived == p.players && playing == 0;
    if (now + 1 >= next_report || all_done) {
      double total = 0;
      for (const Mirror& m : mirrors) total += m.served;
      std::printf("%8.0f %10ld %10zu", (now + 1) / 60, playing, finish_times.size());
      for (Mirror& m : mirrors) {
        std::printf("  %9.1f %%", total > 0 ? 100 * m.served / total : 0.0);
        m.served = 0;
      }
      std::printf("   %6.2f GiB/s\n", total / (now + 1 - interval_start) / 1024 / kMiB);
      interval_start = now + 1;
      next_report += p.report_every;
    }
    if (all_done || now > 48 * 3600) break;
  }
  std::sort(finish_times.begin(), finish_times.end());
  if (!finish_times.empty()) {
    std::printf("time from start to a current game: median %.0f s, 99th percentile %.0f s, longest %.0f s\n",
                finish_times[finish_times.size() / 2], finish_times[finish_times.size() * 99 / 100],
                finish_times.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  FileSystem::CreateSharedStringTable();
  Parameters p;
  if (argc > 1) p.players = std::atol(argv[1]);
  std::printf(
      "%ld players over %.0f minutes, %d packages of %.0f MiB each, link %.1f MiB/s, %d downloads at once;\n"
      "mirrors of %.0f MiB/s; where a mirror slows, it does so to a tenth at minute %.0f\n",
      p.players, p.arrival_window / 60, p.packages, p.package_bytes / kMiB, p.link / kMiB, p.downloads_at_once,
      p.mirror_capacity / kMiB, p.slow_at / 60);
  auto urls = [](int count, int preferred) {
    std::vector<UpdateProtocol::BaseUrlRecord> list;
    for (int i = 0; i < count; ++i) {
      list.push_back({"http://mirror" + std::to_string(i + 1) + ".example/frhlw/", i < preferred});
    }
    return list;
  };
  const Setup setups[] = {
      {"4 mirrors, the first preferred, the catalog's order for everyone", urls(4, 1), false, -1},
      {"4 mirrors, all preferred, the catalog's order for everyone", urls(4, 4), false, -1},
      {"4 mirrors, none preferred, spread", urls(4, 0), true, -1},
      {"4 mirrors, all preferred, spread", urls(4, 4), true, -1},
      {"4 mirrors, all preferred, spread; mirror 2 slows to a tenth", urls(4, 4), true, 1},
      {"4 mirrors, none preferred, spread; mirror 2 slows to a tenth", urls(4, 0), true, 1},
  };
  for (const Setup& setup : setups) Run(p, setup);
  return 0;
}
