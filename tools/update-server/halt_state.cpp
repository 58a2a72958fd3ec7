/*
 * Keeps the shares of halted rollouts in a small text file, one product a line, so that they
 * outlast the process. ReadHaltState takes a missing file as no halts. WriteHaltState fills a
 * temporary file beside the real one and renames it into place, so a reader finds either the old
 * state or the new.
 */
#include "halt_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

bool ReadHaltState(const std::string& path, HaltState& out, std::string& error) {
  out.clear();
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string product, extra;
    HaltedRollout halted;
    if (!(words >> product)) continue;
    // Shares are hundredths of a percent, so 10000 is 100 %. One bad line fails the whole read,
    // with earlier lines already in `out`.
    if (!(words >> halted.release >> halted.hundredths) || (words >> extra) || halted.release == 0 ||
        halted.hundredths > 10000) {
      error = path + ":" + std::to_string(number) + ": expected PRODUCT RELEASE HUNDREDTHS";
      return false;
    }
    out[product] = halted;
  }
  return true;
}

bool WriteHaltState(const std::string& path, const HaltState& state, std::string& error) {
  const std::string temporary = path + ".new";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  bool ok = file != nullptr;
  if (ok) {
    std::fprintf(file, "# halted rollouts, kept by update-server: PRODUCT RELEASE HUNDREDTHS-OF-A-PERCENT\n");
    for (const auto& [product, halted] : state) {
      std::fprintf(file, "%s %u %u\n", product.c_str(), halted.release, halted.hundredths);
    }
    // The data must reach the disk before the rename makes it the current state.
    ok = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    // fclose stands first so that the file is closed even after a failed flush.
    ok = std::fclose(file) == 0 && ok;
  }
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}
