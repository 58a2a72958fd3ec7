// The update engine end to end: a generated release of about 1 GiB is
// published, served by nginx on 127.0.0.1 and announced by the reference
// update server; `vpak sync` installs it into an empty store with 5
// downloaders, then aria2c fetches the same download packages with 5
// connections, in the same run. Then 1 % of the files change and `vpak sync`
// updates the store.
//
// The release is also signed, and `vpak sync --key` installs it into a second
// empty store, between two unchecked installs: the cost of checking every
// package against the signed manifest is the ratio of its wall time to the
// mean of the two unchecked ones.
//
// For each sync: wall time, bytes received, bytes the process wrote to disk
// (the kernel's per-process write_bytes, as wait4 reports it in ru_oublock)
// and its peak resident memory.
//
// The install also runs with the store's writer slowed to a tenth of the
// install's rate (VPAK_SYNC_WRITE_RATE, a seam of vpak sync): a disk slower
// than the network, against which the engine's memory must stay bounded.
// ENGINE_BENCH_SLOW_ONLY=1 runs only the install and that one.
//
//   engine_bench [MiB]     (default 1024)
#include <fcntl.h>
#include <sys/resource.h>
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
#include <vector>

#include "bench_util.h"
#include "store/file_id.h"
#include "update/download_package.h"
#include "update/package_signing.h"
#include "update/publisher.h"
#include "update/version_file.h"

namespace fs = std::filesystem;

namespace {

using bench::FreePort;
using bench::Noise;
using bench::Write;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Run {
  double wall = 0;
  int exit_code = -1;
  uint64_t written = 0;    // bytes the process caused to be written to disk
  long peak_kib = 0;       // resident, file pages of mapped packages included
  long peak_anon_kib = 0;  // resident anonymous memory, sampled every 10 ms
  double cpu = 0;          // user and system time of all its threads
  std::string output;
};

long AnonymousKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return 0;
}

// Runs a program, its output captured, and takes its resource use from wait4.
Run Execute(const std::vector<std::string>& argv, const fs::path& output) {
  Run run;
  const double t0 = Now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    run.peak_anon_kib = std::max(run.peak_anon_kib, AnonymousKib(pid));
    usleep(10000);
  }
  run.wall = Now() - t0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.written = static_cast<uint64_t>(usage.ru_oublock) * 512;
  run.peak_kib = usage.ru_maxrss;
  run.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream in(output);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

uint64_t ReceivedBytes(const std::string& output) {
  const size_t at = output.rfind("received ");  // the last line; progress lines count too
  const size_t open = output.find('(', at);
  return at == std::string::npos || open == std::string::npos ? 0
                                                              : std::strtoull(output.c_str() + open + 1, nullptr, 10);
}

bool Accepting(uint16_t port) {
  return std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null").c_str()) == 0;
}

void Report(const char* what, const Run& run, uint64_t received) {
  std::printf(
      "%-22s %7.2f s  exit %d  received %8.1f MiB  wrote %8.1f MiB  write/received %.3f  peak RSS %.1f MiB "
      "(anonymous %.1f MiB)  cpu %.2f s\n",
      what, run.wall, run.exit_code, received / 1048576.0, run.written / 1048576.0,
      received != 0 ? static_cast<double>(run.written) / received : 0.0, run.peak_kib / 1024.0,
      run.peak_anon_kib / 1024.0, run.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()));
  const fs::path release = dir / "release", publish = dir / "publish", store = dir / "store";

  // ---- the release: plain files of 64 KiB to 12 MiB, two resource groups of
  // 512 KiB members, about a tenth of it each ----
  std::mt19937 rng(1214);
  uint64_t made = 0;
  const uint64_t total = total_mib << 20;
  std::vector<std::string> plain;
  for (int i = 0; made < total * 8 / 10; ++i) {
    const size_t size = i % 20 == 0 ? (8u << 20) + rng() % (4u << 20) : 65536 + rng() % (4u << 20);
    const std::string path = "data/d" + std::to_string(i % 16) + "/f" + std::to_string(i) + ".bin";
    Write(release / path, Noise(size, i + 1));
    plain.push_back(path);
    made += size;
  }
  std::vector<std::string> members;
  for (int g = 0; g < 2; ++g) {
    const uint64_t goal = made + total / 10;
    for (int i = 0; made < goal; ++i) {
      const std::string path = std::string(g == 0 ? "maps" : "sounds") + "/m" + std::to_string(i) + ".res";
      Write(release / path, Noise(512 * 1024, 100000 + g * 10000 + i));
      members.push_back(path);
      made += 512 * 1024;
    }
  }
  Publish::Manifest manifest;
  std::string error;
  Publish::ParseManifest("product frhlw\ngroup maps maps\ngroup sounds sounds\ncodec * none\n", manifest, error);
  Publish::Report report;
  double t = Now();
  if (!Publish::PublishRelease(manifest, release, publish, report, error)) {
    std::fprintf(stderr, "publish failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("release: %zu plain files, %zu group members, %.1f MiB; published in %.1f s\n", plain.size(),
              members.size(), made / 1048576.0, Now() - t);

  // What a fresh install fetches: every plain file's package, each group's
  // full package and the version file's package.
  std::vector<std::string> names;
  {
    std::ifstream in(publish / "version.pcfg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VersionFile::Contents contents;
    VersionFile::Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), contents);
    for (const VersionFile::Entry& e : contents.plain) names.push_back(DownloadPackage::Name(e.id, 0, e.version));
    for (const VersionFile::GroupRecord& g : contents.groups)
      names.push_back(DownloadPackage::Name(g.id, 0, g.base_version));
    names.push_back(DownloadPackage::Name(FileSystem::ComputeFileId("version.pcfg"), 0, report.version_file_version));
  }
  uint64_t install_bytes = 0;
  for (const std::string& name : names) install_bytes += fs::file_size(publish / name);

  // ---- servers ----
  const uint16_t http_port = FreePort(), update_port = FreePort();
  std::system(("setsid " NGINX_SERVE_SCRIPT " '" + publish.string() + "' " + std::to_string(http_port) + " '" +
               (dir / "nginx").string() + "' >/dev/null 2>&1 &")
                  .c_str());
  Write(dir / "catalog", "listen 127.0.0.1 " + std::to_string(update_port) + "\nproduct frhlw " + publish.string() +
                             "\nbaseurl frhlw http://127.0.0.1:" + std::to_string(http_port) + "/ preferred\n");
  std::system(("setsid " UPDATE_SERVER_PATH " '" + (dir / "catalog").string() + "' >'" +
               (dir / "update-server.log").string() + "' 2>&1 & echo $! >'" + (dir / "update-server.pid").string() +
               "'")
                  .c_str());
  for (int i = 0; i < 500 && !(Accepting(http_port) && Accepting(update_port)); ++i) usleep(10000);
  // Warm the page cache for both fetches alike.
  std::system(("cat '" + publish.string() + "'/*.pak >/dev/null").c_str());
  std::system("sync");

  std::vector<std::string> sync = {VPAK_PATH, "sync",        "--server", "127.0.0.1:" + std::to_string(update_port),
                                   "frhlw",   store.string()};
  // ENGINE_BENCH_PROFILE=FILE records the install with perf into FILE ...
  if (const char* profile = std::getenv("ENGINE_BENCH_PROFILE"))
    sync.insert(sync.begin(), {"/usr/bin/perf", "record", "-g", "-o", profile, "--"});
  const Run install = Execute(sync, dir / "install.out");
  std::system("sync");

  // ---- the install again with a disk ten times slower than the network
  // was: the writer takes a tenth of the install's rate (the tool's test
  // seam). Downloads wait for room in the pipeline; memory stays bounded ----
  Run slow;
  double slow_rate = 0;
  if (std::getenv("ENGINE_BENCH_PROFILE") == nullptr && install.wall > 0) {
    slow_rate = install_bytes / install.wall / 10;
    setenv("VPAK_SYNC_WRITE_RATE", std::to_string(slow_rate).c_str(), 1);
    sync.back() = (dir / "store-slow").string();
    slow = Execute(sync, dir / "slow.out");
    unsetenv("VPAK_SYNC_WRITE_RATE");
    sync.back() = store.string();
    fs::remove_all(dir / "store-slow");
    std::system("sync");
  }
  // ENGINE_BENCH_SLOW_ONLY=1: only the install and the slow-writer install.
  if (std::getenv("ENGINE_BENCH_SLOW_ONLY") != nullptr) {
    Report("vpak sync (install)", install, ReceivedBytes(install.output));
    Report("vpak sync, slow writer", slow, ReceivedBytes(slow.output));
    std::printf("slow writer: %.1f MiB/s, a tenth of the install's rate\n", slow_rate / 1048576.0);
    std::system(("kill $(cat '" + (dir / "update-server.pid").string() + "') 2>/dev/null").c_str());
    std::system(("nginx -p '" + (dir / "nginx").string() + "' -c '" + (dir / "nginx" / "nginx.conf").string() +
                 "' -s stop 2>/dev/null")
                    .c_str());
    fs::remove_all(dir);
    return install.exit_code == 0 && slow.exit_code == 0 ? 0 : 1;
  }

  // ---- the same install checked against a signed manifest ----
  Signing::PrivateKey key;
  double signing_time = Now();
  if (!key.Generate() || !Publish::SignRelease(publish, "frhlw", report.version_file_version, key, error)) {
    std::fprintf(stderr, "signing failed: %s\n", error.c_str());
    return 1;
  }
  signing_time = Now() - signing_time;
  std::vector<std::string> checked_sync = {VPAK_PATH,  "sync",
                                           "--server", "127.0.0.1:" + std::to_string(update_port),
                                           "--key",    Signing::FormatPublicKey(key.public_key()),
                                           "frhlw",    (dir / "store-checked").string()};
  // ... and the checked install into FILE.checked.
  if (const char* profile = std::getenv("ENGINE_BENCH_PROFILE"))
    checked_sync.insert(checked_sync.begin(),
                        {"/usr/bin/perf", "record", "-g", "-o", std::string(profile) + ".checked", "--"});
  const Run checked = Execute(checked_sync, dir / "checked.out");
  std::system("sync");
  sync.back() = (dir / "store-again").string();
  const Run again = Execute(sync, dir / "again.out");
  std::system("sync");
  // One pair of 2-second runs swings by several per cent on a shared
  // machine: more pairs, each in fresh stores and alternating which goes
  // first, and the median of their ratios.
  std::vector<double> pair_ratios;
  const int pairs = std::getenv("ENGINE_BENCH_PROFILE") != nullptr ? 0 : 5;
  for (int i = 0; i < pairs; ++i) {
    const fs::path plain_store = dir / "pair-plain", checked_store = dir / "pair-checked";
    std::vector<std::string> plain_sync = sync, checked_pair = checked_sync;
    plain_sync.back() = plain_store.string();
    checked_pair.back() = checked_store.string();
    Run a, b;
    if (i % 2 == 0) {
      a = Execute(plain_sync, dir / "pair.out");
      std::system("sync");
      b = Execute(checked_pair, dir / "pair.out");
    } else {
      b = Execute(checked_pair, dir / "pair.out");
      std::system("sync");
      a = Execute(plain_sync, dir / "pair.out");
    }
    std::system("sync");
    if (a.exit_code == 0 && b.exit_code == 0) pair_ratios.push_back(b.wall / a.wall);
    fs::remove_all(plain_store);
    fs::remove_all(checked_store);
  }
  std::sort(pair_ratios.begin(), pair_ratios.end());
  sync.back() = store.string();

  // ---- aria2c: the same packages, 5 at a time, one connection each ----
  {
    std::ofstream list(dir / "urls.txt");
    for (const std::string& name : names) list << "http://127.0.0.1:" << http_port << "/" << name << "\n";
  }
  const Run aria = Execute({"/usr/bin/aria2c", "-q", "-i", (dir / "urls.txt").string(), "-j", "5", "--split=1",
                            "--max-connection-per-server=1", "--file-allocation=falloc", "--allow-overwrite=true",
                            "--auto-file-renaming=false", "--max-tries=1", "-d", (dir / "aria").string()},
                           dir / "aria.out");
  std::system("sync");

  // ---- 1 % of the files change ----
  uint64_t changed = 0;
  for (size_t i = 0; i < plain.size(); i += 100) {
    const uint64_t size = fs::file_size(release / plain[i]);
    Write(release / plain[i], Noise(size, 777000 + i));
    changed += size;
  }
  for (size_t i = 0; i < members.size(); i += 100) {
    Write(release / members[i], Noise(512 * 1024, 888000 + i));
    changed += 512 * 1024;
  }
  if (!Publish::PublishRelease(manifest, release, publish, report, error)) {
    std::fprintf(stderr, "second publish failed: %s\n", error.c_str());
    return 1;
  }
  std::system("sync");
  if (std::getenv("ENGINE_BENCH_PROFILE") != nullptr) sync.erase(sync.begin(), sync.begin() + 6);
  const Run update = Execute(sync, dir / "update.out");
  std::system("sync");

  std::printf("install fetches %zu packages, %.1f MiB; the update changes %.1f MiB\n", names.size(),
              install_bytes / 1048576.0, changed / 1048576.0);
  Report("vpak sync (install)", install, ReceivedBytes(install.output));
  Report("aria2c (same packages)", aria, install_bytes);
  Report("vpak sync (1 % update)", update, ReceivedBytes(update.output));
  std::printf("ratio vpak sync / aria2c wall: %.2f\n", install.wall / aria.wall);
  if (slow_rate > 0) {
    Report("vpak sync, slow writer", slow, ReceivedBytes(slow.output));
    std::printf("slow writer: %.1f MiB/s, a tenth of the install's rate\n", slow_rate / 1048576.0);
  }
  Report("vpak sync --key", checked, ReceivedBytes(checked.output));
  Report("vpak sync (again)", again, ReceivedBytes(again.output));
  std::printf("signing the release: %.2f s; ratio checked / unchecked install wall: %.3f (goal <= 1.05)\n",
              signing_time, checked.wall / ((install.wall + again.wall) / 2));
  if (!pair_ratios.empty()) {
    std::printf("checked / unchecked over %zu more pairs: median %.3f (from %.3f to %.3f)\n", pair_ratios.size(),
                pair_ratios[pair_ratios.size() / 2], pair_ratios.front(), pair_ratios.back());
  }
  if (install.exit_code != 0 || update.exit_code != 0 || checked.exit_code != 0) {
    std::printf("sync output:\n%s\n%s\n%s\n", install.output.c_str(), update.output.c_str(), checked.output.c_str());
  }

  std::system(("kill $(cat '" + (dir / "update-server.pid").string() + "') 2>/dev/null").c_str());
  std::system(("nginx -p '" + (dir / "nginx").string() + "' -c '" + (dir / "nginx" / "nginx.conf").string() +
               "' -s stop 2>/dev/null")
                  .c_str());
  fs::remove_all(dir);
  const bool slow_ok = slow_rate == 0 || slow.exit_code == 0;
  if (!slow_ok) std::printf("slow writer sync output:\n%s\n", slow.output.c_str());
  return install.exit_code == 0 && update.exit_code == 0 && checked.exit_code == 0 && slow_ok ? 0 : 1;
}
