// vpak sync: brings a store directory up to date from update servers, as a
// client does: the product query, the version file, then every file and
// resource group of the version file (a full update).
//
// With --limit-rate every byte fetched counts against one cap, as the
// loader's Config.Update.MaxBytesPerSecond does.
//
// With --key (the publisher's public key, as `vpak keygen` printed it) every
// package is checked against the release's signed manifest, as a loader with
// that key would. With --min-release a release older than N is refused, as a
// loader built for release N refuses it.
//
// With --repair every stored file of the release is checked first (CRC-32,
// and with --key its SHA-256 against the ledger of checked content); what is
// damaged is dropped, and the update then fetches exactly what is missing.
// Before the update starts, what it still fetches (plus the room a new
// update package reserves, plus --reserve) is compared with the free space of
// DIR's volume: when it does not fit nothing is fetched and both figures are
// named; a disk that fills up during the update ends the run the same way.
//
// Exit code 0 only when every file is current; otherwise the files and
// groups that failed are listed (by path with --release MANIFEST DIR). A run
// that makes no progress for --timeout seconds ends with what it waited for:
// no server listening, or no product information (an unknown product, or
// nothing published). On a terminal a progress line shows files, bytes,
// speed and the time left; otherwise a plain line every five seconds.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "filesystem/file_system.h"
#include "os/clock.h"
#include "os/process.h"
#include "os/socket.h"
#include "store/file_id.h"
#include "store/texture_file_converter.h"
#include "update/package_signing.h"
#include "update/publisher.h"

using namespace FileSystem;
using Store = ::FileSystem::FileSystem;

namespace {

// Store lines go to the log file when one is named; errors also to stderr.
// The last warnings and errors are kept to explain a failure.
class SyncLog final : public ILogSystem {
 public:
  explicit SyncLog(FILE* file) : file_(file) {}
  void Output(unsigned level, const char* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    // What the signature check refuses is what an operator checking a
    // deployment came for: shown whether or not a log file is kept.
    if (level == kLogError &&
        (std::strstr(text, "signed manifest") != nullptr || std::strstr(text, "Signed manifest") != nullptr ||
         std::strstr(text, "below the release floor") != nullptr)) {
      std::fprintf(stderr, "%s\n", text);
    }
    if (level >= kLogWarning) {
      recent_.push_back(text);
      if (recent_.size() > kKept) recent_.pop_front();
    }
    if (file_ != nullptr) {
      std::fprintf(file_, "%u %s\n", level, text);
      std::fflush(file_);
    }
  }
  std::vector<std::string> Recent() {
    std::lock_guard<std::mutex> guard(lock_);
    return {recent_.begin(), recent_.end()};
  }

 private:
  static constexpr size_t kKept = 5;
  std::mutex lock_;
  FILE* file_;
  std::deque<std::string> recent_;
};

// The store's memory, with freed blocks of 64 KiB and more kept (up to
// 64 MiB in all) for the next allocation of about their size: downloads and
// their delivered files come and go by the thousand, and fresh blocks from
// the system cost a page fault per page.
class ReusingAllocator final : public IMemoryAllocator {
 public:
  static constexpr size_t kLarge = 64 * 1024;
  static constexpr size_t kKept = 64u << 20;

  ~ReusingAllocator() {
    for (auto& [capacity, block] : kept_) std::free(block);
  }
  void* Alloc(size_t size, const char*, int) override {
    if (size >= kLarge) {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = kept_.lower_bound(size);
      if (it != kept_.end() && it->first <= size * 2) {
        void* block = it->second;
        kept_total_ -= it->first;
        kept_.erase(it);
        return static_cast<char*>(block) + kHeader;
      }
    }
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    const size_t capacity = size >= kLarge ? size : 0;
    std::memcpy(block, &capacity, sizeof(capacity));
    return block + kHeader;
  }
  void Free(void* memory) override {
    if (memory == nullptr) return;
    char* block = static_cast<char*>(memory) - kHeader;
    size_t capacity;
    std::memcpy(&capacity, block, sizeof(capacity));
    if (capacity != 0) {
      std::lock_guard<std::mutex> guard(lock_);
      if (kept_total_ + capacity <= kKept) {
        kept_.emplace(capacity, block);
        kept_total_ += capacity;
        return;
      }
    }
    std::free(block);
  }

 private:
  static constexpr size_t kHeader = 16;  // keeps the blocks' alignment
  std::mutex lock_;
  std::multimap<size_t, void*> kept_;
  size_t kept_total_ = 0;
};

// VPAK_SYNC_WRITE_RATE=BYTES_PER_SECOND makes the store's writer no faster
// than that: a disk slower than the network, for measuring what the engine
// then holds in memory (bench/engine_bench). VPAK_SYNC_WRITE_DELAY_MS=N makes
// every batch wait N ms before it is written, however small: the window
// between two writes held open for the kill tests. Nothing else slows the
// writer.
void SlowTheWriter(UpdateManager* engine) {
  const char* text = std::getenv("VPAK_SYNC_WRITE_RATE");
  const double rate = text != nullptr ? std::strtod(text, nullptr) : 0;
  const char* delay_text = std::getenv("VPAK_SYNC_WRITE_DELAY_MS");
  const double delay_ms = delay_text != nullptr ? std::strtod(delay_text, nullptr) : 0;
  if (!(rate > 0) && !(delay_ms > 0)) return;
  using Clock = std::chrono::steady_clock;
  auto due = std::make_shared<Clock::time_point>(Clock::now());
  engine->SetWriteHook([rate, delay_ms, due](uint64_t batch_bytes, uint64_t) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay_ms));
    if (!(rate > 0)) return;
    // Each batch takes its share of time after the one before it.
    *due = std::max(*due, Clock::now()) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(batch_bytes / rate));
    std::this_thread::sleep_until(*due);
  });
}

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

bool ParseServer(const std::string& text, UpdateServerAddress* out) {
  std::string host = text;
  unsigned long port = 9009;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    char* end = nullptr;
    port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (end == nullptr || *end != '\0' || port == 0 || port > 65535) return false;
  }
  if (host.empty()) return false;
  out->name = SharedString(host);
  out->port = static_cast<uint16_t>(port);
  return true;
}

// "RATE", "RATEk" or "RATEM" (KiB, MiB) as bytes per second; false for
// anything else, 0 or more than 32 bits hold.
bool ParseRate(const std::string& text, uint32_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  uint64_t scale = 1;
  if (*end == 'k' || *end == 'K') {
    scale = 1024;
    ++end;
  } else if (*end == 'm' || *end == 'M') {
    scale = 1024 * 1024;
    ++end;
  }
  if (*end != '\0' || number == 0 || number > 0xFFFFFFFFull / scale) return false;
  *out = static_cast<uint32_t>(number * scale);
  return true;
}

// Whether something accepts connections at the server's address, within a
// few seconds; `why` says what went wrong when not.
bool Reachable(const UpdateServerAddress& server, std::string& why) {
  os::SockAddrRecord address;
  if (!os::ResolveFirstAddress(server.name.c_str(), server.port, &address)) {
    why = "the name does not resolve";
    return false;
  }
  os::AddressParts parts;
  os::SocketHandle s = os::SplitSockAddr(address, &parts) ? os::OpenTcpSocket(parts.family) : os::kNoSocket;
  if (s == os::kNoSocket) {
    why = "no socket";
    return false;
  }
  os::SetNonBlocking(s, true);
  bool connected = os::ConnectSocket(s, address) == 0;
  if (!connected && os::IsWouldBlockError(os::SocketError())) {
    const os::WaitTime wait{3, 0};
    connected = os::WaitWritable(s, &wait) == 1 && os::PendingSocketError(s) == 0;
    if (!connected) why = "no connection (refused or timed out)";
  } else if (!connected) {
    why = "connection refused";
  }
  os::CloseSocket(s);
  return connected;
}

std::string Bytes(uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30))
    std::snprintf(text, sizeof(text), "%.2f GiB", bytes / 1073741824.0);
  else if (bytes >= (1ull << 20))
    std::snprintf(text, sizeof(text), "%.1f MiB", bytes / 1048576.0);
  else
    std::snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024.0);
  return text;
}

// Files, bytes, speed and the time left. The byte total is what the engine
// estimated was left at its largest; once everything arrived the bytes
// received stand for both.
std::string ProgressLine(Store* store) {
  UpdateManager* engine = store->update_manager();
  const uint64_t files = engine->version_table_size() + engine->resource_groups().size();
  const uint64_t remaining = store->GetRemainingFileCount();
  ProgressRecord bytes;
  store->GetDownloadStatistics(&bytes);
  const uint64_t received = engine->bytes_received();
  const float speed = store->GetDownloadSpeed();
  char amount[64];
  if (bytes.total == 0 || bytes.complete) {
    std::snprintf(amount, sizeof(amount), "%s received", Bytes(received).c_str());
  } else {
    std::snprintf(amount, sizeof(amount), "%s/%s", Bytes(bytes.done).c_str(), Bytes(bytes.total).c_str());
  }
  char left[40] = "";
  if (speed > 1.0f && bytes.total > bytes.done && !bytes.complete) {
    const uint64_t seconds = static_cast<uint64_t>((bytes.total - bytes.done) / 1024.0 / speed);
    std::snprintf(left, sizeof(left), "  %" PRIu64 ":%02" PRIu64 " left", seconds / 60, seconds % 60);
  }
  char rate[32] = "";  // while bytes are on their way
  if (!bytes.complete && bytes.total != 0) std::snprintf(rate, sizeof(rate), "  %.0f KiB/s", speed);
  char line[256];
  std::snprintf(line, sizeof(line), "files %" PRIu64 "/%" PRIu64 "  %s%s%s", files >= remaining ? files - remaining : 0,
                files, amount, rate, left);
  return line;
}

// The check pass of a repair: bytes checked of the bytes stored.
std::string RepairLine(const RepairReport& repair) {
  char line[160];
  std::snprintf(line, sizeof(line), "checking %u files  %s/%s", repair.files, Bytes(repair.check_done).c_str(),
                Bytes(repair.check_total).c_str());
  return line;
}

// Both figures of a refused or stopped update.
void ReportDiskFull(const DiskSpace& space, bool during) {
  if (during) {
    std::fprintf(stderr,
                 "vpak: the disk filled up during the update: %" PRIu64
                 " bytes could not be stored (storing them "
                 "needs %" PRIu64 " bytes of disk), %" PRIu64
                 " bytes are free; the store holds what was stored before\n",
                 space.fetch, space.need, space.available);
  } else {
    std::fprintf(stderr,
                 "vpak: not enough disk space: the update needs %" PRIu64 " bytes (%s) of disk for the %" PRIu64
                 " bytes it fetches, the disk has %" PRIu64 " bytes (%s) free; nothing was fetched\n",
                 space.need, Bytes(space.need).c_str(), space.fetch, space.available, Bytes(space.available).c_str());
  }
}

// Names for the ids a failure report shows: every file of the release, the
// idle task lists and groups of its manifest, and the version file.
std::map<uint64_t, std::string> KnownNames(const std::vector<std::string>& release) {
  std::map<uint64_t, std::string> names;
  names[ComputeFileId("version.pcfg")] = "version.pcfg";
  if (release.size() != 2) return names;
  std::ifstream in(release[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Publish::Manifest manifest;
  std::string error;
  if (in && Publish::ParseManifest(text, manifest, error)) {
    for (const auto& group : manifest.groups) names[ComputeFileId(group.name)] = "group " + group.name;
    for (const auto& idle : manifest.idle) {
      const std::string path = idle.task + Publish::kIdleTaskSuffix;
      names[ComputeFileId(path)] = path;
    }
  }
  std::error_code ec;
  const std::filesystem::path root = release[1];
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string path = std::filesystem::relative(it->path(), root, ec).generic_string();
    names[ComputeFileId(path)] = path;
  }
  return names;
}

std::string NameOf(const std::map<uint64_t, std::string>& names, uint64_t id) {
  char package[32];
  std::snprintf(package, sizeof(package), "%016" PRIx64 ".pak", id);
  auto it = names.find(id);
  return it == names.end() ? std::string(package) : it->second + " (" + package + ")";
}

// Why no product information came within the time-out, as far as can be told
// from outside: nothing listens, or a server listens and does not answer for
// this product.
void ExplainNoAnswer(const std::vector<UpdateServerAddress>& servers, const std::string& product, unsigned timeout,
                     const std::vector<std::string>& recent) {
  std::vector<std::string> listening;
  for (const UpdateServerAddress& server : servers) {
    const std::string where = std::string(server.name.c_str()) + ":" + std::to_string(server.port);
    std::string why;
    if (Reachable(server, why)) {
      listening.push_back(where);
    } else {
      std::fprintf(stderr, "vpak: no update server at %s: %s\n", where.c_str(), why.c_str());
    }
  }
  if (listening.empty()) {
    std::fprintf(stderr, "vpak: no update server could be reached within %u s\n", timeout);
  } else {
    for (const std::string& where : listening)
      std::fprintf(stderr,
                   "vpak: the update server at %s gave no product information for \"%s\" within %u s: it does not "
                   "know the product, or nothing is published for it (see the server's log)\n",
                   where.c_str(), product.c_str(), timeout);
  }
  for (const std::string& line : recent) std::fprintf(stderr, "vpak: store: %s\n", line.c_str());
}

}  // namespace

namespace Vpak {

int Sync(const SyncOptions& options) {
  FileSystemInitParams params;
  params.download_unit = options.unit;
  params.update_thread_count = options.threads;
  params.retry_budget = options.retries;
  params.min_release = options.min_release;
  params.disk_space_reserve = options.reserve;
  params.recompress_thread_count = 2;
  // Textures are kept converted, as the loader keeps them.
  TextureFileConverter converter;
  params.content_converter = &converter;
  for (const std::string& text : options.servers) {
    UpdateServerAddress address;
    if (!ParseServer(text, &address)) {
      std::fprintf(stderr, "vpak: --server takes HOST[:PORT], not %s\n", text.c_str());
      return 2;
    }
    params.update_servers.push_back(address);
  }
  if (!options.limit_rate.empty() && !ParseRate(options.limit_rate, &params.max_bytes_per_second)) {
    std::fprintf(stderr, "vpak: --limit-rate takes bytes per second, or a number with k or M (500k, 2M), not %s\n",
                 options.limit_rate.c_str());
    return 2;
  }
  if (!options.key.empty()) {
    Signing::PublicKey key;
    if (!Signing::ParsePublicKey(options.key, key)) {
      std::fprintf(stderr, "vpak: --key %s is not a public key: it takes the 64 hex digits `vpak keygen` printed\n",
                   options.key.c_str());
      return 2;
    }
    params.publisher_key = SharedString(options.key);
  }

  FILE* log_file = nullptr;
  if (!options.log.empty() && (log_file = std::fopen(options.log.c_str(), "a")) == nullptr) {
    std::fprintf(stderr, "vpak: cannot open %s\n", options.log.c_str());
    return 1;
  }
  os::NetStartup();
  ReusingAllocator allocator;
  SyncLog log(log_file);
  params.product_name = SharedString(options.product);
  params.root_directory = SharedString(options.directory);
  params.update_package_base_name = SharedString("data");
  params.update_package_extension = SharedString("pak");
  params.update_groups.push_back({SharedString("default"), true, false});
  params.allocator = &allocator;
  params.log_system = &log;
  params.run_time_update = 1;
  params.check_out_stage = 1;
  CreateDirectoriesAlong(params.root_directory.c_str(), true);

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  IFileSystem* created = CreateFileSystem(&params);
  if (created == nullptr) {
    std::fprintf(stderr, "vpak: cannot open the store in %s\n", options.directory.c_str());
    if (log_file != nullptr) std::fclose(log_file);
    return 1;
  }
  auto* store = static_cast<Store*>(created);
  SlowTheWriter(store->update_manager());
  const bool terminal = os::StandardOutputIsTerminal();
  const uint32_t spacing = terminal ? 250 : 5000;
  uint32_t last_line = os::TickCount();
  // Progress is any change of the state, the bytes received or the files
  // left; --timeout seconds without any ends the run.
  uint32_t last_progress = os::TickCount();
  uint64_t progress_mark[3] = {~0ull, ~0ull, ~0ull};
  bool requested = false;
  bool shown = false;
  RepairReport repair;
  int result = 1;
  for (;;) {
    os::SleepMilliseconds(50);
    if (g_interrupted) {
      std::fprintf(stderr, "%svpak: interrupted\n", shown && terminal ? "\n" : "");
      break;
    }
    const unsigned state = store->GetState();
    const uint32_t now = os::TickCount();
    const uint64_t mark[3] = {state, store->update_manager()->bytes_received(),
                              state == kStateReady ? store->GetRemainingFileCount() : 0};
    if (std::memcmp(mark, progress_mark, sizeof(mark)) != 0) {
      std::memcpy(progress_mark, mark, sizeof(mark));
      last_progress = now;
    }
    const bool timed_out = now - last_progress >= options.timeout * 1000u;
    DiskSpace full;
    if (store->IsDiskFull(&full)) {
      if (shown && terminal) std::printf("\n");
      ReportDiskFull(full, true);
      break;
    }
    if (state == kStateFailed) {
      std::fprintf(stderr,
                   "%svpak: the update stopped: no product information, no usable version file or no valid "
                   "signed manifest\n",
                   shown && terminal ? "\n" : "");
      for (const std::string& line : log.Recent()) std::fprintf(stderr, "vpak: store: %s\n", line.c_str());
      break;
    }
    if (state != kStateReady) {
      if (timed_out) {
        // A version file announced (its size known) but not received: the
        // update server answered, the file servers did not deliver.
        ProgressRecord announced;
        if (store->GetSelfUpdateState(&announced) && announced.total != 0) {
          std::fprintf(stderr,
                       "vpak: the update server announced a version file of %" PRIu64
                       " bytes, but it could not be "
                       "fetched from the base URLs within %u s: are the file servers up and serving the publish "
                       "directory?\n",
                       announced.total, options.timeout);
          for (const std::string& line : log.Recent()) std::fprintf(stderr, "vpak: store: %s\n", line.c_str());
        } else {
          ExplainNoAnswer(params.update_servers, options.product, options.timeout, log.Recent());
        }
        break;
      }
      continue;
    }
    if (!requested) {
      DiskSpace space;
      if (options.repair) {
        // The check runs first; its fetch is watched for a full disk below.
        if (!store->StartRepair()) {
          std::fprintf(stderr, "vpak: the repair could not be started\n");
          break;
        }
      } else if (!store->CheckDiskSpace({}, &space)) {
        ReportDiskFull(space, false);
        break;
      } else {
        store->RequestFullUpdate();
      }
      requested = true;
    }
    store->GetRepairReport(&repair);
    if (now - last_line >= spacing) {
      last_line = now;
      const std::string line = repair.checking ? RepairLine(repair) : ProgressLine(store);
      std::printf(terminal ? "\r%-78s" : "%s\n", line.c_str());
      std::fflush(stdout);
      shown = true;
    }
    if (repair.checking) {
      last_progress = now;  // the check is progress too
      continue;
    }
    if (store->IsUpdateDone()) {
      result = 0;
      break;
    }
    // Everything that could be done is done, and something failed.
    if (store->GetRemainingFileCount() == 0 && store->HasUpdateFailures()) break;
    if (timed_out) {
      std::fprintf(stderr, "%svpak: no progress for %u s: %u file(s) and group(s) still missing\n",
                   shown && terminal ? "\n" : "", options.timeout,
                   static_cast<unsigned>(store->GetRemainingFileCount()));
      for (const std::string& line : log.Recent()) std::fprintf(stderr, "vpak: store: %s\n", line.c_str());
      shown = false;
      break;
    }
  }
  if (requested) {
    std::printf(terminal ? "\r%-78s\n" : "%s\n", ProgressLine(store).c_str());
    if (options.repair) {
      store->GetRepairReport(&repair);
      std::printf("repair checked %u files (%" PRIu64
                  " bytes) in %u ms: %u missing, %u damaged, %u unpackaged "
                  "files written again from the store\n",
                  repair.files, repair.check_done, repair.check_ms, repair.missing, repair.damaged, repair.rewritten);
    }
    const uint64_t received = store->update_manager()->bytes_received();
    std::printf("received %s (%" PRIu64 " bytes) from the network\n", Bytes(received).c_str(), received);
  }
  if (result != 0 && requested) {
    const std::map<uint64_t, std::string> names = KnownNames(options.release);
    UpdateManager* engine = store->update_manager();
    for (uint64_t id : engine->FailedFiles()) std::printf("failed file %s\n", NameOf(names, id).c_str());
    for (uint64_t id : engine->FailedGroups()) std::printf("failed group %s\n", NameOf(names, id).c_str());
    if (options.log.empty()) std::printf("run again with --log FILE to keep the store's log\n");
  }
  std::fflush(stdout);
  created->Release();
  if (log_file != nullptr) std::fclose(log_file);
  return result;
}

}  // namespace Vpak
