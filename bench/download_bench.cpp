// End-to-end download benchmark: 1 GiB fetched from nginx on 127.0.0.1 in
// 5 MiB ranges by 5 HttpDownloaders polled from one thread (as the update
// engine drives them), against aria2c fetching the same file with 5
// connections and 5 MiB pieces, in the same run. Prints wall and CPU time.
//
//   download_bench [MiB]     (default 1024)
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "os/child_process.h"
#include "os/clock.h"
#include "os/socket.h"
#include "store/http_downloader.h"

namespace {

// Writes a patterned file, serves it with nginx and fetches it twice, first with the in-process
// downloaders and then with aria2c as a child process. In the first fetch the main loop polls the
// downloaders, and the sink receives their bytes and compares each finished range with the pattern
// still held in memory. The loop reads the sink's byte count to decide when to sleep, and the exit
// code comes from the sink's counters. nginx is stopped and waited for after both measurements, so
// that its CPU time stays out of aria2c's figure.
constexpr uint32_t kUnit = 5 * 1024 * 1024;
// Also the number of sink blocks, since a downloader's index is its slot. The aria2c options
// repeat this 5 and the 5 MiB of kUnit by hand, so a change here needs the same change there.
constexpr int kDownloaders = 5;

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
// User plus system time. RUSAGE_SELF covers all threads of this process, RUSAGE_CHILDREN only
// children that have ended and been waited for.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The content of byte i of the served file.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Copies each range into its own 5 MiB block, as the engine's blocks do, and
// checks every block when it is complete.
class BlockSink : public FileSystem::IDownloadDataSink {
 public:
  explicit BlockSink(const std::vector<uint8_t>& pattern) : pattern_(pattern), blocks_(kDownloaders) {
    for (auto& b : blocks_) b.resize(kUnit);
  }
  // `position` counts from the start of the range, not of the file, and position + size must stay
  // within kUnit because nothing here checks it.
  void SetDownloadingFileData(uint32_t slot, uint32_t, uint16_t, uint16_t, uint32_t, uint32_t, const void* data,
                              uint32_t position, uint32_t size) override {
    std::memcpy(blocks_[slot].data() + position, data, size);
    bytes += size;
  }
  void StopDownloadingFile(uint32_t slot, uint32_t, uint16_t, uint16_t, uint32_t start, uint32_t length,
                           int success) override {
    // A failed range counts as bad without a comparison, which is why main subtracts its own count
    // of failures to get the ranges with wrong content.
    if (!success || std::memcmp(blocks_[slot].data(), pattern_.data() + start, length) != 0) ++bad;
    ++stops;
  }
  // Main compares this before and after a polling pass to see whether anything arrived.
  uint64_t bytes = 0;
  int stops = 0;
  int bad = 0;

 private:
  const std::vector<uint8_t>& pattern_;
  // One block per slot, reused by the slot's next range. That works because a range is compared
  // when it stops, before the slot is started again.
  std::vector<std::vector<uint8_t>> blocks_;
};

bool Accepting(uint16_t port) {
  os::SocketHandle s = os::OpenTcpSocket(os::FamilyInet());
  const bool ok = os::ConnectSocket(s, os::MakeSockAddr(os::LoopbackAddress(port))) == 0;
  os::CloseSocket(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // Cut to 32 bits: 1024 MiB gives 1073741824, while 4096 MiB would wrap to 0.
  const uint32_t total = static_cast<uint32_t>(mib * 1024 * 1024);
  os::NetStartup();

  const auto dir = std::filesystem::temp_directory_path() / ("download-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "root");
  std::vector<uint8_t> pattern(total);
  for (uint64_t i = 0; i < total; ++i) pattern[i] = PatternByte(i);
  {
    std::ofstream out(dir / "root" / "big.pak", std::ios::binary);
    out.write(reinterpret_cast<const char*>(pattern.data()), total);
  }

  uint16_t port = 0;
  // The listener serves only to obtain a port number, and is closed at once so that nginx can bind
  // the same port.
  os::CloseSocket(os::ListenLoopback(&port));
  os::ChildProcess nginx;
  if (!os::StartChildProcess(
          {"/bin/bash", NGINX_SERVE_SCRIPT, (dir / "root").string(), std::to_string(port), (dir / "nginx").string()},
          &nginx)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  for (int i = 0; i < 500 && !Accepting(port); ++i) os::SleepMilliseconds(10);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.pak";
  // Warm the page cache for both runs alike.
  {
    std::ifstream in(dir / "root" / "big.pak", std::ios::binary);
    std::vector<char> b(1 << 20);
    while (in.read(b.data(), b.size())) {
    }
  }

  // ---- the loader's downloaders ----
  FileSystem::MallocAllocator allocator;
  FileSystem::StoreContext context{&allocator, nullptr};
  BlockSink sink(pattern);
  FileSystem::HttpFileDownloadSystem system(context, &sink);
  std::vector<FileSystem::IFileDownloader*> downloaders;
  for (int i = 0; i < kDownloaders; ++i) downloaders.push_back(system.CreateFileDownloader());
  // File offset of the first byte not yet handed to a downloader.
  uint32_t next = 0;
  int failed = 0;
  auto start_next = [&](int slot) {
    if (next >= total) return false;
    // The last range may be short: 1024 MiB is 204 ranges of 5 MiB and one of 4 MiB.
    const uint32_t length = std::min(kUnit, total - next);
    downloaders[slot]->Start(slot, 0, 0, 1, next, length, total, 0, url.c_str());
    next += length;
    return true;
  };
  std::vector<bool> busy(kDownloaders);
  for (int i = 0; i < kDownloaders; ++i) busy[i] = start_next(i);
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const double t0 = Now();
  for (;;) {
    const uint64_t before = sink.bytes;
    bool any = false;
    for (int i = 0; i < kDownloaders; ++i) {
      if (!busy[i]) continue;
      const int r = downloaders[i]->Process();
      // 1 means the range is still in progress. Any other result ends it and frees the slot, and 3
      // counts as a failure, which is not tried again.
      if (r == 1) {
        any = true;
      } else {
        if (r == 3) ++failed;
        busy[i] = start_next(i);
        // A range started in this pass counts as work too. Otherwise the loop could end with a
        // range started but never polled.
        any |= busy[i];
      }
    }
    if (!any) break;
    // Sleeping only after a pass without new bytes keeps idle polling out of the CPU figure
    // without delaying data that is flowing.
    if (sink.bytes == before) os::SleepMilliseconds(1);  // as a worker step would
  }
  const double loader_wall = Now() - t0;
  const double loader_cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  for (auto* d : downloaders) d->Release();

  // ---- aria2c, the same bytes with the same number of connections ----
  const auto out_dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : dir;
  // The process id keeps parallel runs apart, as /dev/shm is shared by the whole machine.
  const std::string out_name = "download-bench-" + std::to_string(getpid()) + ".out";
  const double child0 = CpuSeconds(RUSAGE_CHILDREN);
  const double t1 = Now();
  os::ChildProcess aria;
  os::StartChildProcess(
      {"/usr/bin/aria2c", "-q", "--split=5", "--max-connection-per-server=5", "--min-split-size=5M",
       "--piece-length=5M", "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
       "--check-certificate=false", "--max-tries=1", "-d", out_dir.string(), "-o", out_name, url},
      &aria);
  const int aria_rc = os::WaitChildProcess(&aria);
  const double aria_wall = Now() - t1;
  const double aria_cpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  const auto aria_size =
      std::filesystem::exists(out_dir / out_name) ? std::filesystem::file_size(out_dir / out_name) : 0;
  // Needed on its own, because the output may lie outside `dir`, which is removed below.
  std::filesystem::remove(out_dir / out_name);

  std::system(("nginx -p '" + (dir / "nginx").string() + "' -c '" + (dir / "nginx" / "nginx.conf").string() +
               "' -s stop 2>/dev/null")
                  .c_str());
  os::WaitChildProcess(&nginx);
  std::filesystem::remove_all(dir);

  std::printf("bytes %u, ranges of %u, %d downloaders\n", total, kUnit, kDownloaders);
  std::printf("loader : %.3f s wall, %.3f s CPU, %.0f MiB/s, %d ranges failed, %d ranges wrong\n", loader_wall,
              loader_cpu, total / 1048576.0 / loader_wall, failed, sink.bad - failed);
  std::printf("aria2c : %.3f s wall, %.3f s CPU, %.0f MiB/s, exit %d, %llu bytes\n", aria_wall, aria_cpu,
              total / 1048576.0 / aria_wall, aria_rc, static_cast<unsigned long long>(aria_size));
  std::printf("ratio loader/aria2c: wall %.2f, CPU %.2f\n", loader_wall / aria_wall, loader_cpu / aria_cpu);
  // Every range must have stopped, and none badly. The division rounds up, so 1024 MiB expects 205
  // stops. How aria2c fared does not affect the exit code.
  return sink.bad == 0 && sink.stops == static_cast<int>((total + kUnit - 1) / kUnit) ? 0 : 1;
}
