// The update engine's download controls against nginx and the reference
// update server on 127.0.0.1, over the engine benchmark's kind of release
// (plain files of 64 KiB to 12 MiB, two resource groups of 512 KiB members,
// codec none, about 1 GiB):
//
//   download_controls_bench rate [MiB/s ...]   (default 1 5 20)
//     The install with Config.Update.MaxBytesPerSecond at each cap, for 22 s:
//     the rate achieved from 2 s to 22 s (bytes the engine received, sampled
//     every 10 ms), the most received within any one second, and what nginx
//     sent over the whole run (its access log) against what arrived.
//
//   download_controls_bench play
//     The full update runs while the game runs (playing rate at its default),
//     and the game reads a file of 8 MiB or more that the update has not
//     reached: its time against a read of the largest file with nothing else
//     going on, and the rate the background work kept to.
//
//   download_controls_bench resume [kills]     (default 20)
//     `vpak sync` installs into an empty store and is killed (SIGKILL) each
//     time nginx has sent another 1/(kills+1) of the install since it
//     started, then runs to the end: the bytes nginx sent beyond the
//     install's packages are those fetched twice. Then `vpak verify` checks
//     every package of the store, and one more `vpak sync` must find nothing
//     to fetch.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "filesystem/file_system.h"
#include "store/file_id.h"
#include "update/download_package.h"
#include "update/publisher.h"
#include "update/version_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::FreePort;
using bench::Noise;
using bench::Write;

// Publishes a generated release, serves it through two detached server processes, runs one of
// three measurements against them and then tears everything down. Serve fills a Served record with
// the ports, sizes and paths that the modes read. The rate and play modes run the engine inside
// this process through Store, while resume runs the vpak tool as a child so that it can be killed
// outright. What nginx sent is read from its access log, from an offset taken before a run starts,
// so that earlier runs are not counted again.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool Accepting(uint16_t port) {
  // /dev/tcp is a feature of bash, hence the explicit bash inside the shell that system() starts.
  // The exit status is 0 only if the connection opened, and it closes again when bash exits.
  return std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null").c_str()) == 0;
}

// The release, published and served.
struct Served {
  fs::path dir;
  uint16_t http_port = 0;
  uint16_t update_port = 0;
  uint64_t install_bytes = 0;  // the packages a fresh install fetches
  std::string largest_path;    // release path of the largest plain file
  std::string largest_plain;   // and with its size
  // Chosen among the files of 8 MiB or more, so that the read in PlayMode takes long enough to
  // time.
  std::string last_path;       // the plain file the full update reaches last
  std::string last_plain;      // and with its size
  fs::path access_log() const { return dir / "nginx" / "access.log"; }
};

bool Serve(uint64_t total_mib, Served& out) {
  out.dir = fs::temp_directory_path() / ("download-controls-bench-" + std::to_string(getpid()));
  const fs::path release = out.dir / "release", publish = out.dir / "publish";
  // A fixed seed gives the same file sizes on every run. Seed and size formulas match those in
  // engine_bench.cpp, so equal totals give equal releases.
  std::mt19937 rng(1214);
  uint64_t made = 0, largest = 0;
  const uint64_t total = total_mib << 20;
  // Plain files fill eight tenths of the total, overshooting by less than one file.
  for (int i = 0; made < total * 8 / 10; ++i) {
    // Every twentieth file has 8 MiB to just under 12 MiB, the others 64 KiB to just under 4 MiB +
    // 64 KiB. File 0 is a large one, so even a small release has a candidate for last_path.
    const size_t size = i % 20 == 0 ? (8u << 20) + rng() % (4u << 20) : 65536 + rng() % (4u << 20);
    const std::string path = "data/d" + std::to_string(i % 16) + "/f" + std::to_string(i) + ".bin";
    Write(release / path, Noise(size, i + 1));
    if (size > largest) {
      largest = size;
      out.largest_plain = path + " (" + std::to_string(size >> 10) + " KiB)";
      out.largest_path = path;
    }
    made += size;
  }
  for (int g = 0; g < 2; ++g) {
    // Counted from what has been made so far, so the overshoot of the plain files does not shrink
    // the groups. With 1024 MiB in total each group gets 205 members of 512 KiB.
    const uint64_t goal = made + total / 10;
    for (int i = 0; made < goal; ++i) {
      Write(release / (std::string(g == 0 ? "maps" : "sounds") + "/m" + std::to_string(i) + ".res"),
            Noise(512 * 1024, 100000 + g * 10000 + i));
      made += 512 * 1024;
    }
  }
  Publish::Manifest manifest;
  std::string error;
  Publish::ParseManifest("product frhlw\ngroup maps maps\ngroup sounds sounds\ncodec * none\n", manifest, error);
  Publish::Report report;
  if (!Publish::PublishRelease(manifest, release, publish, report, error)) {
    std::fprintf(stderr, "publish failed: %s\n", error.c_str());
    return false;
  }
  {
    // The package names come from the version file just published, so install_bytes adds up the
    // real package sizes and not those of the source files.
    std::ifstream in(publish / "version.pcfg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VersionFile::Contents contents;
    VersionFile::Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), contents);
    std::vector<std::string> names;
    for (const VersionFile::Entry& e : contents.plain) names.push_back(DownloadPackage::Name(e.id, 0, e.version));
    for (const VersionFile::GroupRecord& g : contents.groups)
      names.push_back(DownloadPackage::Name(g.id, 0, g.base_version));
    names.push_back(DownloadPackage::Name(FileSystem::ComputeFileId("version.pcfg"), 0, report.version_file_version));
    for (const std::string& name : names) out.install_bytes += fs::file_size(publish / name);
    // The full update walks the plain files by id: the largest id comes last.
    uint64_t last_id = 0;
    // This walk reads the release folder, so it must come before that folder is removed below.
    for (const auto& entry : fs::recursive_directory_iterator(release / "data")) {
      if (!entry.is_regular_file() || entry.file_size() < (8u << 20)) continue;
      // The id is computed from the path relative to the release, with forward slashes.
      const std::string path = fs::relative(entry.path(), release).generic_string();
      const uint64_t id = FileSystem::ComputeFileId(path);
      if (id > last_id) {
        last_id = id;
        out.last_path = path;
        out.last_plain = path + " (" + std::to_string(entry.file_size() >> 10) + " KiB)";
      }
    }
  }
  std::printf("release: %.1f MiB, the install fetches %.1f MiB\n", made / 1048576.0, out.install_bytes / 1048576.0);
  fs::remove_all(release);

  out.http_port = FreePort();
  out.update_port = FreePort();
  // The trailing & lets system() return while the server runs on, and setsid puts it in a session
  // of its own. It does not end with this process, so StopServers has to stop it.
  std::system(("setsid " NGINX_SERVE_SCRIPT " '" + publish.string() + "' " + std::to_string(out.http_port) + " '" +
               (out.dir / "nginx").string() + "' >/dev/null 2>&1 &")
                  .c_str());
  // The catalog ties the two servers together: the update server listens on one port, and the base
  // URL it is given for the product leads to nginx on the other.
  Write(out.dir / "catalog", "listen 127.0.0.1 " + std::to_string(out.update_port) + "\nproduct frhlw " +
                                 publish.string() + "\nbaseurl frhlw http://127.0.0.1:" +
                                 std::to_string(out.http_port) + "/ preferred\n");
  // The shell writes $! to a file because system() does not return the pid, and StopServers needs
  // it. A background job of a non-interactive shell is no group leader, so setsid does not fork
  // and the pid stays the server's own.
  std::system(("setsid " UPDATE_SERVER_PATH " '" + (out.dir / "catalog").string() + "' >'" +
               (out.dir / "update-server.log").string() + "' 2>&1 & echo $! >'" +
               (out.dir / "update-server.pid").string() + "'")
                  .c_str());
  // At most 500 rounds with 10 ms pauses, about 5 s plus the time the probes take. The second port
  // is probed once the first answers.
  for (int i = 0; i < 500 && !(Accepting(out.http_port) && Accepting(out.update_port)); ++i) usleep(10000);
  // Brings the packages into the page cache, so that nginx does not wait for the disk in the
  // measured runs.
  std::system(("cat '" + publish.string() + "'/*.pak >/dev/null").c_str());
  return true;
}

void StopServers(const Served& served) {
  // The pid file and the nginx configuration both lie in `dir`, so the servers must be stopped
  // before it is removed.
  std::system(("kill $(cat '" + (served.dir / "update-server.pid").string() + "') 2>/dev/null").c_str());
  std::system(("nginx -p '" + (served.dir / "nginx").string() + "' -c '" +
               (served.dir / "nginx" / "nginx.conf").string() + "' -s stop 2>/dev/null")
                  .c_str());
  fs::remove_all(served.dir);
}

// Body bytes nginx sent for the requests logged from `offset` on (combined
// format: the number after the status); `offset` moves past whole lines.
uint64_t LoggedBytes(const fs::path& log, uint64_t* offset) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(*offset));
  uint64_t sum = 0;
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of the file only when the newline is missing. The offset stays at
    // the start of that line, so the next call reads it whole.
    if (in.eof()) break;  // a line still being written
    *offset += line.size() + 1;
    // Finds the quote that closes the request. In `"GET /a.pak HTTP/1.1" 206 5242880` the text two
    // characters on is `206 5242880`, which adds 5242880. A line that does not parse adds nothing,
    // but is still passed over.
    const size_t close = line.find("\" ", line.find('"') + 1);
    unsigned status = 0;
    unsigned long long bytes = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 2, "%u %llu", &status, &bytes) == 2)
      sum += bytes;
  }
  return sum;
}

// A log that does not exist yet counts as empty, so reading then starts at its first line.
uint64_t LogSize(const fs::path& log) {
  std::error_code ec;
  const uint64_t size = fs::file_size(log, ec);
  return ec ? 0 : size;
}

class Allocator final : public FileSystem::IMemoryAllocator {
 public:
  void* Alloc(size_t size, const char*, int) override { return std::malloc(size); }
  void Free(void* memory) override { std::free(memory); }
};

class Store {
 public:
  Store(const Served& served, const fs::path& root, uint32_t cap) {
    FileSystem::FileSystemInitParams params;
    params.product_name = FileSystem::SharedString("frhlw");
    params.root_directory = FileSystem::SharedString(root.string());
    params.update_package_base_name = FileSystem::SharedString("data");
    params.update_package_extension = FileSystem::SharedString("pak");
    params.update_servers.push_back({FileSystem::SharedString("127.0.0.1"), served.update_port});
    params.update_groups.push_back({FileSystem::SharedString("default"), true, false});
    params.allocator = &allocator_;
    // 5 MiB, the same range size as in download_bench.cpp.
    params.download_unit = 0x500000;
    params.update_thread_count = 5;
    params.recompress_thread_count = 2;
    params.run_time_update = 1;
    params.check_out_stage = 1;
    params.max_bytes_per_second = cap;
    fs::create_directories(root);
    // The modes call methods of the concrete class. The cast is unchecked and leaves a null result
    // null, which WaitReady reports as not ready.
    store_ = static_cast<FileSystem::FileSystem*>(FileSystem::CreateFileSystem(&params));
  }
  ~Store() { Close(); }
  // May be called twice: RateMode and PlayMode close early and the destructor calls it again, so
  // the pointer is cleared after the release.
  void Close() {
    if (store_ != nullptr) store_->Release();
    store_ = nullptr;
  }
  // Polls for about 30 s at most, and gives up at once without a store.
  bool WaitReady() {
    for (int i = 0; i < 3000 && store_ != nullptr; ++i) {
      if (store_->GetState() == FileSystem::kStateReady) return true;
      usleep(10000);
    }
    return false;
  }
  // No null check here or in received(): both are for use after WaitReady has succeeded and before
  // Close.
  FileSystem::FileSystem* operator->() { return store_; }
  uint64_t received() { return store_->update_manager()->bytes_received(); }

 private:
  // The file system holds a pointer to this. The destructor's body releases the store before any
  // member is destroyed, so the allocator outlasts it.
  Allocator allocator_;
  FileSystem::FileSystem* store_ = nullptr;
};

int RateMode(const Served& served, std::vector<double> caps) {
  if (caps.empty()) caps = {1, 5, 20};
  bool all_within = true;
  for (double cap_mib : caps) {
    const auto cap = static_cast<uint32_t>(cap_mib * 1048576);
    // The same folder for each cap, removed at the end of the round so that the next cap also
    // starts from an empty store.
    const fs::path root = served.dir / "store-rate";
    // Taken before the store is opened, so that what it fetches while becoming ready counts as
    // sent, just as it counts as received.
    uint64_t log_offset = LogSize(served.access_log());
    Store store(served, root, cap);
    if (!store.WaitReady()) {
      std::fprintf(stderr, "the store did not become ready\n");
      return 1;
    }
    store->RequestFullUpdate();
    const Clock::time_point start = Clock::now();
    std::vector<std::pair<double, uint64_t>> samples;
    while (Seconds(start) < 22.0) {
      samples.emplace_back(Seconds(start), store.received());
      usleep(10000);
    }
    samples.emplace_back(Seconds(start), store.received());
    const double run = Seconds(start);
    // Read before Close, after which there is no store to ask.
    const uint64_t at_end = store.received();
    store.Close();  // stops the downloads
    // nginx logs a request when it ends, so the downloads cut by Close need a moment to reach the
    // log.
    usleep(200000);
    const uint64_t sent = LoggedBytes(served.access_log(), &log_offset);
    // From the first sample at 2 s to the last.
    size_t from = 0;
    while (from < samples.size() && samples[from].first < 2.0) ++from;
    // The measured time between the two samples is used, not a nominal 20 s, since sleeps and
    // polls drift.
    const double span = samples.back().first - samples[from].first;
    const double rate = (samples.back().second - samples[from].second) / span;
    uint64_t busiest = 0;
    // A sliding window over samples in time order: j only moves forward and stops one past the
    // last sample within a second of sample i. Sample i itself always qualifies, so j - 1 is never
    // before i.
    for (size_t i = 0, j = 0; i < samples.size(); ++i) {
      while (j < samples.size() && samples[j].first - samples[i].first <= 1.0) ++j;
      busiest = std::max(busiest, samples[j - 1].second - samples[i].second);
    }
    // Relative to the cap: 4.9 MiB/s against a cap of 5 gives -0.02, within the 5 % allowed. A
    // miss is remembered and the remaining caps still run.
    const double error = rate / cap - 1.0;
    all_within = all_within && std::abs(error) <= 0.05;
    // The last figure is the surplus nginx sent, in seconds at the cap: 10 MiB more at 5 MiB/s is
    // 2 s. The subtraction is done in floating point because it may be negative.
    std::printf(
        "cap %5.1f MiB/s: %5.3f MiB/s over %.1f s (%+.2f %%), busiest second %.3f MiB; received %.1f MiB in %.1f s, "
        "nginx sent %.1f MiB (%.2f s' worth more)\n",
        cap_mib, rate / 1048576, span, error * 100, busiest / 1048576.0, at_end / 1048576.0, run, sent / 1048576.0,
        (static_cast<double>(sent) - at_end) / cap);
    fs::remove_all(root);
  }
  return all_within ? 0 : 1;
}

// Waits for the read to complete; seconds, or -1.
double TimedRead(FileSystem::FileSystem* store, const std::string& path) {
  // Started before the open, so the time to open the file counts. The result is -1 if the open
  // fails, the read fails or 120 s pass.
  const Clock::time_point start = Clock::now();
  FileSystem::Held<FileSystem::IReadFile> file(
      store->OpenReadFile(FileSystem::SharedString(path), FileSystem::kReadPackageThenLoose, true, false));
  if (!file) return -1;
  while (!file->IsComplete() && !file->IsFailed() && Seconds(start) < 120) usleep(1000);
  return file->IsReady() ? Seconds(start) : -1;
}

int PlayMode(const Served& served) {
  double alone = 0;
  {
    // The block closes this store before its folder is removed and before the second store opens,
    // so the two never run together.
    Store store(served, served.dir / "store-alone", 0);
    if (!store.WaitReady()) return 1;
    alone = TimedRead(store.operator->(), served.largest_path);
  }
  fs::remove_all(served.dir / "store-alone");
  // A new, empty store, so nothing the first one fetched can shorten the second read.
  Store store(served, served.dir / "store-play", 0);
  if (!store.WaitReady()) return 1;
  // Set before the update is requested, so the update runs as background work from its start.
  store->SetGameRunning(true);
  store->RequestFullUpdate();
  usleep(3000000);
  // The difference to the count after the read covers all that arrived meanwhile, the game's file
  // and the update's own packages alike.
  const uint64_t before = store.received();
  const double playing = TimedRead(store.operator->(), served.last_path);
  const uint64_t background_from = store.received();
  const Clock::time_point start = Clock::now();
  usleep(10000000);
  const double background = (store.received() - background_from) / Seconds(start);
  std::printf(
      "the game reads %s alone: %.3f s; %s while the full update runs in the background: %.3f s (%.1f MiB "
      "arrived meanwhile); background alone afterwards: %.1f KiB/s (playing rate 256 KiB/s)\n",
      served.largest_plain.c_str(), alone, served.last_plain.c_str(), playing, (background_from - before) / 1048576.0,
      background / 1024);
  store.Close();
  fs::remove_all(served.dir / "store-play");
  // Both reads must have completed. The background rate is printed but not judged.
  return alone > 0 && playing > 0 ? 0 : 1;
}

// Runs one sync to its end and returns its exit code. The output is drained even when the caller
// does not want it, because a full pipe would stall the child.
int Sync(const Served& served, const fs::path& store, std::string* output = nullptr) {
  const std::string command = std::string(VPAK_PATH) + " sync --server 127.0.0.1:" +
                              std::to_string(served.update_port) + " frhlw '" + store.string() + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) text.append(buffer, n);
  if (output != nullptr) *output = text;
  return WEXITSTATUS(pclose(p));
}

// Bytes nginx has sent that wait in the kernel's buffers (its send queues
// and the receive queues of its clients), from ss(8).
uint64_t InKernel(uint16_t port) {
  uint64_t sum = 0;
  // Both ends of a loopback connection are on this machine. Sockets with nginx's port as source
  // are its own, where the send queue counts; those with it as destination are the clients', where
  // the receive queue counts.
  for (const char* filter : {"sport", "dport"}) {
    const std::string command =
        "ss -tnH state established '( " + std::string(filter) + " = :" + std::to_string(port) + " )' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) continue;
    char line[512];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
      unsigned long long receive = 0, send = 0;
      // With one state selected ss leaves out the state column, so a line begins with the receive
      // queue and then the send queue.
      if (std::sscanf(line, "%llu %llu", &receive, &send) == 2) sum += filter[0] == 's' ? send : receive;
    }
    pclose(p);
  }
  return sum;
}

int ResumeMode(const Served& served, int kills) {
  const fs::path store = served.dir / "store-resume";
  const fs::path log = served.access_log();
  uint64_t offset = LogSize(log);
  uint64_t sent = 0;
  // The final run gets a share too: 20 kills split an install of 1050 MiB into 21 steps of 50 MiB.
  const uint64_t step = served.install_bytes / (kills + 1);
  int killed = 0;
  uint64_t in_kernel = 0;  // of what nginx sent, in kernel buffers at the kills
  const Clock::time_point start = Clock::now();
  for (int k = 0; k < kills; ++k) {
    // Forked directly and not through Sync, so that pid is the tool itself and the SIGKILL does
    // not hit a shell in between.
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(VPAK_PATH, VPAK_PATH, "sync", "--server", ("127.0.0.1:" + std::to_string(served.update_port)).c_str(),
            "frhlw", store.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. It then shows up as a run that ended by itself with exit 127.
      _exit(127);
    }
    uint64_t this_run = 0;
    int status = 0;
    bool ended = false;
    while (this_run < step) {
      // A run that finishes or fails before its share is reaped here, so its pid must not be
      // signalled afterwards. The kills stop there.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      // Requests are logged when they end, so this grows by whole responses and may pass the step
      // before the kill.
      this_run += LoggedBytes(log, &offset);
      usleep(1000);
    }
    if (ended) {
      std::printf("run %d ended by itself (exit %d)\n", k + 1, WEXITSTATUS(status));
      sent += this_run;
      break;
    }
    // Sampled before the kill, because the client's queues vanish with its sockets.
    in_kernel += InKernel(served.http_port);
    kill(pid, SIGKILL);
    // Makes sure the killed process is gone before the next run opens the same store.
    waitpid(pid, &status, 0);
    ++killed;
    usleep(100000);  // nginx logs the cut requests
    this_run += LoggedBytes(log, &offset);
    sent += this_run;
  }
  std::string output;
  const int last = Sync(served, store, &output);
  usleep(100000);
  sent += LoggedBytes(log, &offset);
  const double wall = Seconds(start);
  // Signed, since the log may show less than a full install, for instance after a failed run. 1100
  // MiB sent for an install of 1050 MiB means 50 MiB twice, or 2.5 MiB per kill over 20 kills.
  const int64_t twice = static_cast<int64_t>(sent) - static_cast<int64_t>(served.install_bytes);
  std::printf(
      "%d kills: nginx sent %.1f MiB for an install of %.1f MiB in %.1f s: %.1f MiB fetched twice, %.2f MiB per kill "
      "(goal: at most 5 downloaders x 5 MiB = 25 MiB per kill); last run exit %d\n",
      killed, sent / 1048576.0, served.install_bytes / 1048576.0, wall, twice / 1048576.0,
      killed != 0 ? twice / 1048576.0 / killed : 0.0, last);
  std::printf("of it in kernel buffers when killed (nginx's send queues, the receive queues): %.1f MiB, %.2f MiB per "
              "kill; received by the killed processes and lost: %.2f MiB per kill\n",
              in_kernel / 1048576.0, killed != 0 ? in_kernel / 1048576.0 / killed : 0.0,
              killed != 0 ? (twice - static_cast<int64_t>(in_kernel)) / 1048576.0 / killed : 0.0);
  int damaged = 0, packages = 0;
  for (const auto& entry : fs::directory_iterator(store)) {
    if (entry.path().extension() != ".pak") continue;
    ++packages;
    const std::string command = std::string(VPAK_PATH) + " verify '" + entry.path().string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      ++damaged;
      std::printf("vpak verify %s: problems\n", entry.path().c_str());
    }
  }
  std::string again;
  const int again_exit = Sync(served, store, &again);
  // The last match is taken and the text from there to the end is printed, including its own line
  // break, so the format string below has none.
  const size_t at = again.rfind("received ");
  std::printf("vpak verify: %d of %d store packages sound; one more sync: exit %d, %s", packages - damaged, packages,
              again_exit, at == std::string::npos ? "no report\n" : again.substr(at).c_str());
  // The amount fetched twice is reported, not judged.
  return last == 0 && damaged == 0 && again_exit == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is ready, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  // Checked before the release is made, which takes far longer. Exit code 2 sets wrong usage apart
  // from a failed measurement.
  if (mode != "rate" && mode != "resume" && mode != "play") {
    std::fprintf(stderr, "usage: %s rate [MiB/s ...] | play | resume [kills]\n", argv[0]);
    return 2;
  }
  // The size comes from the environment because the arguments after the mode belong to the mode.
  const uint64_t total_mib = std::getenv("BENCH_MIB") != nullptr ? std::strtoull(std::getenv("BENCH_MIB"), nullptr, 10)
                                                                  : 1024;
  Served served;
  if (!Serve(total_mib, served)) return 1;
  int result = 0;
  if (mode == "rate") {
    std::vector<double> caps;
    for (int i = 2; i < argc; ++i) caps.push_back(std::strtod(argv[i], nullptr));
    result = RateMode(served, caps);
  } else if (mode == "play") {
    result = PlayMode(served);
  } else {
    result = ResumeMode(served, argc > 2 ? std::atoi(argv[2]) : 20);
  }
  // The modes return their failures instead of exiting, so the detached servers and the scratch
  // folder are dealt with here in either case.
  StopServers(served);
  return result;
}
