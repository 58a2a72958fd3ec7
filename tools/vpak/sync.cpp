// vpak sync: brings a store directory up to date from update servers, as a
// client does: the product query, the version file, then every file and
// resource group of the version file (a full update).
//
//   vpak sync --server HOST[:PORT] [--server ...] [--threads N] [--unit BYTES]
//             [--retries N] [--key PUBLIC_KEY] [--min-release N] [--log FILE] PRODUCT DIR
//
// With --key (the publisher's public key, as `vpak keygen` printed it) every
// package is checked against the release's signed manifest, as a loader with
// that key would. With --min-release a release older than N is refused, as a
// loader built for release N refuses it.
//
// Exit code 0 only when every file is current; otherwise the files and
// groups that failed are listed. On a terminal a progress line shows files,
// bytes, speed and the time left; otherwise a plain line every few seconds.
#include "sync.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/file_system.h"
#include "os/clock.h"
#include "os/process.h"
#include "os/socket.h"
#include "store/texture_file_converter.h"
#include "update/package_signing.h"

using namespace FileSystem;
using Store = ::FileSystem::FileSystem;

namespace {

// Store lines go to the log file when one is named; errors also to stderr.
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
    if (file_ != nullptr) {
      std::fprintf(file_, "%u %s\n", level, text);
      std::fflush(file_);
    }
  }

 private:
  std::mutex lock_;
  FILE* file_;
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

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

int SyncUsage() {
  std::fprintf(stderr,
               "usage: vpak sync --server HOST[:PORT] [--server ...] [--threads N] [--unit BYTES] [--retries N] "
               "[--key PUBLIC_KEY] [--min-release N] [--log FILE] PRODUCT DIR\n");
  return 2;
}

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

bool ParseNumber(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == nullptr || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(value);
  return true;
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

// Files, bytes, speed and the time left.
std::string ProgressLine(Store* store) {
  UpdateManager* engine = store->update_manager();
  const uint64_t files = engine->version_table_size() + engine->resource_groups().size();
  const uint64_t remaining = store->GetRemainingFileCount();
  ProgressRecord bytes;
  store->GetDownloadStatistics(&bytes);
  const float speed = store->GetDownloadSpeed();
  char left[32] = "--:--";
  if (speed > 1.0f && bytes.total > bytes.done) {
    const uint64_t seconds = static_cast<uint64_t>((bytes.total - bytes.done) / 1024.0 / speed);
    std::snprintf(left, sizeof(left), "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
  }
  char line[256];
  std::snprintf(line, sizeof(line), "files %" PRIu64 "/%" PRIu64 "  %s/%s  %.0f KiB/s  %s left",
                files >= remaining ? files - remaining : 0, files, Bytes(bytes.done).c_str(),
                Bytes(bytes.total).c_str(), speed, left);
  return line;
}

}  // namespace

int SyncCommand(int argc, char** argv) {
  FileSystemInitParams params;
  const char* log_path = nullptr;
  std::vector<std::string> rest;
  params.download_unit = 0x500000;
  params.update_thread_count = 5;
  params.retry_budget = 100;
  params.recompress_thread_count = 2;
  // Textures are kept converted, as the loader keeps them.
  TextureFileConverter converter;
  params.content_converter = &converter;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--server" && has_value) {
      UpdateServerAddress address;
      if (!ParseServer(argv[++i], &address)) return SyncUsage();
      params.update_servers.push_back(address);
    } else if (a == "--threads" && has_value) {
      if (!ParseNumber(argv[++i], &params.update_thread_count)) return SyncUsage();
    } else if (a == "--unit" && has_value) {
      if (!ParseNumber(argv[++i], &params.download_unit)) return SyncUsage();
    } else if (a == "--key" && has_value) {
      params.publisher_key = SharedString(argv[++i]);
      Signing::PublicKey key;
      if (!Signing::ParsePublicKey(params.publisher_key.c_str(), key)) return SyncUsage();
    } else if (a == "--min-release" && has_value) {
      if (!ParseNumber(argv[++i], &params.min_release)) return SyncUsage();
    } else if (a == "--retries" && has_value) {
      if (!ParseNumber(argv[++i], &params.retry_budget)) return SyncUsage();
    } else if (a == "--log" && has_value) {
      log_path = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return SyncUsage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2 || params.update_servers.empty()) return SyncUsage();

  FILE* log_file = nullptr;
  if (log_path != nullptr && (log_file = std::fopen(log_path, "a")) == nullptr) {
    std::fprintf(stderr, "vpak: cannot open %s\n", log_path);
    return 1;
  }
  os::NetStartup();
  ReusingAllocator allocator;
  SyncLog log(log_file);
  params.product_name = SharedString(rest[0]);
  params.root_directory = SharedString(rest[1]);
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
    std::fprintf(stderr, "vpak: cannot open the store in %s\n", rest[1].c_str());
    if (log_file != nullptr) std::fclose(log_file);
    return 1;
  }
  auto* store = static_cast<Store*>(created);
  const bool terminal = os::StandardOutputIsTerminal();
  const uint32_t spacing = terminal ? 250 : 5000;
  uint32_t last_line = os::TickCount();
  bool requested = false;
  int result = 1;
  for (;;) {
    os::SleepMilliseconds(50);
    if (g_interrupted) {
      std::fprintf(stderr, "\nvpak: interrupted\n");
      break;
    }
    const unsigned state = store->GetState();
    if (state == kStateFailed) {
      std::fprintf(stderr,
                   "%svpak: the update stopped: no product information, no usable version file or no valid signed "
                   "manifest (see the log)\n",
                   terminal ? "\n" : "");
      break;
    }
    if (state != kStateReady) continue;
    if (!requested) {
      store->RequestFullUpdate();
      requested = true;
    }
    const uint32_t now = os::TickCount();
    if (now - last_line >= spacing) {
      last_line = now;
      std::printf(terminal ? "\r%-78s" : "%s\n", ProgressLine(store).c_str());
      std::fflush(stdout);
    }
    if (store->IsUpdateDone()) {
      result = 0;
      break;
    }
    // Everything that could be done is done, and something failed.
    if (store->GetRemainingFileCount() == 0 && store->HasUpdateFailures()) break;
  }
  if (requested) {
    std::printf(terminal ? "\r%-78s\n" : "%s\n", ProgressLine(store).c_str());
    const uint64_t received = store->update_manager()->bytes_received();
    std::printf("received %s (%" PRIu64 " bytes) from the network\n", Bytes(received).c_str(), received);
  }
  if (result != 0 && requested) {
    UpdateManager* engine = store->update_manager();
    for (uint64_t id : engine->FailedFiles()) std::printf("failed file %016" PRIx64 ".pak\n", id);
    for (uint64_t id : engine->FailedGroups()) std::printf("failed group %016" PRIx64 ".pak\n", id);
  }
  std::fflush(stdout);
  created->Release();
  if (log_file != nullptr) std::fclose(log_file);
  return result;
}
