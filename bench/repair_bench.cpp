// The repair's check pass against a plain pass over the same bytes: a
// generated release of about 1 GiB (plain files of 64 KiB to 12 MiB, two
// resource groups of 512 KiB members, codec none) is published, served by
// nginx on 127.0.0.1 and announced by the reference update server; `vpak
// sync` installs it, then `vpak sync --repair` checks the store (nothing to
// fetch) and prints how long its check pass took. The floor is one CRC-32
// pass and one SHA-256 pass, in one thread, over the used part of every
// update package (what the check reads, plus the packages' indexes), read
// with read() in 1 MiB pieces; `sha256sum` over the whole package files is
// timed too. Three rounds, all with a warm page cache.
//
//   repair_bench [MiB]     (default 1024)
#include <fcntl.h>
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
#include "base/crc32.h"
#include "store/package_format.h"
#include "update/package_signing.h"
#include "update/publisher.h"

namespace fs = std::filesystem;

namespace {

using bench::FreePort;
using bench::Noise;
using bench::Write;

// Seconds on the steady clock, which adjustments of the system time don't move. The zero point is
// arbitrary, so only the difference of two calls means anything.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Reads the command's output up to its end before pclose, which then waits for the command to
// exit. `status` gets the raw wait status, 0 for a normal exit with code 0, and is written only
// once the pipe has opened. Commands that should report their errors here add `2>&1` themselves,
// since popen passes on standard output alone.
std::string RunAndRead(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  *status = pclose(pipe);
  return out;
}

// The redirection to /dev/tcp is a feature of bash, not of every sh, hence the explicit `bash -c`.
// The exit code is 0 only when the connection was made, and the connection closes with that shell.
bool Accepting(uint16_t port) {
  return std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null").c_str()) == 0;
}

// The update packages of a store and the used part of each.
std::vector<std::pair<fs::path, uint64_t>> UsedParts(const fs::path& store) {
  std::vector<std::pair<fs::path, uint64_t>> parts;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Everything else in the store directory is left out of the floor.
    if (name.rfind("data_", 0) != 0 || entry.path().extension() != ".pak") continue;
    unsigned char head[16] = {};
    std::ifstream in(entry.path(), std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof(head));
    const FileSystem::PackageHeader header = FileSystem::PackageHeader::Decode(head);
    // The size comes from the package's own header and is capped at the file's size, so a pass
    // never plans to read past the end of the file.
    parts.emplace_back(entry.path(), std::min<uint64_t>(header.used_size, fs::file_size(entry.path())));
  }
  return parts;
}

// One pass over the used parts with `take` for each piece; seconds.
template <typename Take>
double Pass(const std::vector<std::pair<fs::path, uint64_t>>& parts, Take take) {
  // Allocated before the clock starts and reused for all packages, so the allocation is not part
  // of the measured time.
  std::vector<unsigned char> buffer(1u << 20);
  const double t0 = Now();
  for (const auto& [path, used] : parts) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t left = used;
    while (left > 0) {
      // A read may return less than was asked for, so `left` falls by what really arrived. With
      // 2.5 MiB used, full reads give pieces of 1, 1 and 0.5 MiB; the unused tail of the package
      // is not touched.
      const ssize_t n = ::read(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()));
      if (n <= 0) break;
      take(buffer.data(), static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
  }
  return Now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("repair-bench-" + std::to_string(getpid()));
  const fs::path release = dir / "release", publish = dir / "publish", store = dir / "store";

  // The fixed seed gives the same sequence of file sizes in each run with the same total.
  std::mt19937 rng(1214);
  uint64_t made = 0;
  const uint64_t total = total_mib << 20;
  // Plain files make up eight tenths of the total, about 819 MiB of the default 1024. The size is
  // checked before each file, so the last one may go past the mark.
  for (int i = 0; made < total * 8 / 10; ++i) {
    // Every twentieth file, starting with the first, has 8 to 12 MiB; the others have from 64 KiB
    // to a little over 4 MiB.
    const size_t size = i % 20 == 0 ? (8u << 20) + rng() % (4u << 20) : 65536 + rng() % (4u << 20);
    Write(release / ("data/d" + std::to_string(i % 16) + "/f" + std::to_string(i) + ".bin"), Noise(size, i + 1));
    made += size;
  }
  for (int g = 0; g < 2; ++g) {
    // Each group adds a tenth of the total, counted from where the previous step ended. By default
    // that is 102.4 MiB, reached with 205 members of 512 KiB.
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
    return 1;
  }
  // The later steps work from the published packages and the store, so the generated tree can give
  // its disk space back before the install writes another copy.
  fs::remove_all(release);

  // Both ports are needed before either server starts, because the catalog names the update
  // server's own address and the base URL served by nginx.
  const uint16_t http_port = FreePort(), update_port = FreePort();
  std::system(("setsid " NGINX_SERVE_SCRIPT " '" + publish.string() + "' " + std::to_string(http_port) + " '" +
               (dir / "nginx").string() + "' >/dev/null 2>&1 &")
                  .c_str());
  Write(dir / "catalog", "listen 127.0.0.1 " + std::to_string(update_port) + "\nproduct frhlw " + publish.string() +
                             "\nbaseurl frhlw http://127.0.0.1:" + std::to_string(http_port) + "/ preferred\n");
  // `$!` is the process ID of the background job. It goes to a file because the shell that knows
  // it ends at once; the cleanup at the end reads it back.
  std::system(("setsid " UPDATE_SERVER_PATH " '" + (dir / "catalog").string() + "' >'" +
               (dir / "update-server.log").string() + "' 2>&1 & echo $! >'" + (dir / "update-server.pid").string() +
               "'")
                  .c_str());
  // Up to 500 rounds with 10 ms of sleep, so about five seconds plus the time the probes take.
  // Both servers must answer in the same round.
  for (int i = 0; i < 500 && !(Accepting(http_port) && Accepting(update_port)); ++i) usleep(10000);

  const std::string sync = std::string(VPAK_PATH) + " sync --server 127.0.0.1:" + std::to_string(update_port) +
                           " frhlw '" + store.string() + "' 2>&1";
  int status = 0;
  const std::string installed = RunAndRead(sync, &status);
  if (status != 0) {
    std::fprintf(stderr, "install failed:\n%s\n", installed.c_str());
    return 1;
  }

  // Taken after the install and used unchanged in all rounds, so every pass covers the same bytes.
  const auto parts = UsedParts(store);
  uint64_t used = 0, whole = 0;
  for (const auto& [path, size] : parts) {
    used += size;
    whole += fs::file_size(path);
  }
  std::printf("store: %zu update packages, %.1f MiB used of %.1f MiB\n", parts.size(), used / 1048576.0,
              whole / 1048576.0);
  std::string files;
  for (const auto& part : parts) files += " '" + part.first.string() + "'";
  // Reads whole packages once, so that the first round's check doesn't pay for disk reads that the
  // passes after it would be spared.
  std::system(("cat" + files + " >/dev/null").c_str());  // warm

  for (int round = 1; round <= 3; ++round) {
    const std::string out =
        RunAndRead(std::string(VPAK_PATH) + " sync --repair --server 127.0.0.1:" + std::to_string(update_port) +
                       " frhlw '" + store.string() + "' 2>&1",
                   &status);
    const size_t at = out.find("repair checked ");
    unsigned checked_files = 0, check_ms = 0, missing = 0, damaged = 0;
    unsigned long long checked_bytes = 0;
    // The position is tested first, because an offset of npos would point outside the text. All
    // five numbers must then be parsed, and the exit status must be 0 as well, before the round
    // counts.
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "repair checked %u files (%llu bytes) in %u ms: %u missing, %u damaged",
                    &checked_files, &checked_bytes, &check_ms, &missing, &damaged) != 5 ||
        status != 0) {
      std::fprintf(stderr, "repair run failed:\n%s\n", out.c_str());
      return 1;
    }
    // The checksum is carried from piece to piece and from package to package, so this is one
    // running CRC over everything. Its value is not compared with anything; only the time is used.
    uint32_t crc = 0;
    const double crc_s =
        Pass(parts, [&](const unsigned char* p, size_t n) { crc = FileSystem::Crc32Update(crc, p, n); });
    Signing::Sha256 sha;
    const double sha_s = Pass(parts, [&](const unsigned char* p, size_t n) { sha.Update(p, n); });
    // Runs after `sha_s` has been taken, so the final padding block is not in the measured time.
    sha.Finish();
    // Unlike the two passes above, this time includes starting a shell and the sha256sum process.
    const double t0 = Now();
    std::system(("sha256sum" + files + " >/dev/null").c_str());
    const double sha256sum_s = Now() - t0;
    // The tool reports whole milliseconds, so 1234 becomes 1.234 s and the ratios below are no
    // finer than that.
    const double check_s = check_ms / 1000.0;
    std::printf(
        "round %d: check pass %u files %.1f MiB in %.3f s (%u missing, %u damaged) | CRC-32 pass %.1f MiB %.3f s | "
        "SHA-256 pass %.3f s | sha256sum (whole files, %.1f MiB) %.3f s | check / CRC %.2f x, check / SHA-256 "
        "%.2f x, check / sha256sum %.2f x\n",
        round, checked_files, checked_bytes / 1048576.0, check_s, missing, damaged, used / 1048576.0, crc_s, sha_s,
        whole / 1048576.0, sha256sum_s, check_s / crc_s, check_s / sha_s, check_s / sha256sum_s);
    // Shows each round as soon as it is done, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }

  // Both servers are stopped before the directory is removed, since the process ID file and the
  // nginx configuration used to stop them are inside it.
  std::system(("kill $(cat '" + (dir / "update-server.pid").string() + "') 2>/dev/null").c_str());
  std::system(("nginx -p '" + (dir / "nginx").string() + "' -c '" + (dir / "nginx/nginx.conf").string() +
               "' -s stop 2>/dev/null")
                  .c_str());
  fs::remove_all(dir);
  return 0;
}
