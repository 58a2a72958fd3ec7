// Publishing a large release: the first publish of a generated tree and the
// publish after a 1 % change, with the time taken and the bytes written.
//
//   publish_bench [FILES] [TOTAL_MIB] [CODEC]     defaults 10000 1024 lzo
//
// Half the files are single files, half belong to five resource groups, so
// the second publish writes single-file packages, new full group packages and
// deltas. The scratch tree lives under the system's temporary directory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "update/publisher.h"

namespace fs = std::filesystem;

namespace {

// Text-like content: words from a small vocabulary, so codecs have work to do.
std::string Content(std::mt19937_64& rng, size_t size) {
  static const char* kWords[] = {"map ", "tile ", "sprite ", "0x1f ", "quest ", "npc ", "\n", "item ", "7 "};
  std::string s;
  s.reserve(size + 16);
  while (s.size() < size) {
    if (rng() % 4 == 0) {
      s.push_back(static_cast<char>(rng()));
    } else {
      s += kWords[rng() % 9];
    }
  }
  s.resize(size);
  return s;
}

uint64_t DirectoryBytes(const fs::path& dir, std::set<std::string>* names = nullptr) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (names != nullptr && names->count(e.path().filename().string())) continue;
    total += e.file_size();
  }
  return total;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  size_t total_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  std::string codec = argc > 3 ? argv[3] : "lzo";

  fs::path root = fs::temp_directory_path() / ("publish-bench-" + std::to_string(std::random_device()()));
  fs::path release = root / "release", publish = root / "publish";
  std::mt19937_64 rng(42);
  size_t average = total_mib * 1024 * 1024 / files;
  std::printf("generating %zu files, %zu MiB (average %zu bytes)\n", files, total_mib, average);
  for (size_t i = 0; i < files; ++i) {
    fs::path p = i % 2 == 0 ? release / "single" / ("f" + std::to_string(i) + ".dat")
                            : release / ("group" + std::to_string(i % 10 / 2)) / ("m" + std::to_string(i) + ".dat");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << Content(rng, average / 2 + rng() % average);
  }

  Publish::Manifest manifest;
  std::string error;
  std::string text = "product bench\ncodec * " + codec + "\n";
  for (int g = 0; g < 5; ++g) text += "group group" + std::to_string(g) + " group" + std::to_string(g) + "\n";
  if (!Publish::ParseManifest(text, manifest, error)) return 1;

  Publish::Report report;
  auto start = std::chrono::steady_clock::now();
  if (!Publish::PublishRelease(manifest, release, publish, report, error)) {
    std::printf("publish failed: %s\n", error.c_str());
    return 1;
  }
  double first_seconds = Seconds(start);
  std::set<std::string> first_names;
  for (const auto& e : fs::directory_iterator(publish)) first_names.insert(e.path().filename().string());
  uint64_t first_bytes = DirectoryBytes(publish);
  std::printf("first publish: %.1f s, %u packages, %.1f MiB written\n", first_seconds, report.packages_written,
              first_bytes / 1048576.0);

  // Change 1 % of the files, spread over singles and groups.
  size_t changed = files / 100;
  for (size_t k = 0; k < changed; ++k) {
    size_t i = (k * 9973) % files;
    fs::path p = i % 2 == 0 ? release / "single" / ("f" + std::to_string(i) + ".dat")
                            : release / ("group" + std::to_string(i % 10 / 2)) / ("m" + std::to_string(i) + ".dat");
    std::ofstream(p, std::ios::binary) << Content(rng, average / 2 + rng() % average);
  }
  start = std::chrono::steady_clock::now();
  if (!Publish::PublishRelease(manifest, release, publish, report, error)) {
    std::printf("second publish failed: %s\n", error.c_str());
    return 1;
  }
  double second_seconds = Seconds(start);
  uint64_t second_bytes = DirectoryBytes(publish, &first_names);
  uint64_t delta_bytes = 0;
  for (const auto& e : fs::directory_iterator(publish)) {
    std::string name = e.path().filename().string();
    // Delta packages: from-version 1, i.e. "<id>_1_2.pak".
    if (!first_names.count(name) && name.find("_1_2.pak") != std::string::npos) delta_bytes += e.file_size();
  }
  std::printf("1 %% change (%zu files): %.1f s, %u packages, %.1f MiB written, of which deltas %.2f MiB\n", changed,
              second_seconds, report.packages_written, second_bytes / 1048576.0, delta_bytes / 1048576.0);
  std::printf("second/first bytes: %.4f, delta/first bytes: %.4f\n", double(second_bytes) / first_bytes,
              double(delta_bytes) / first_bytes);
  fs::remove_all(root);
  return 0;
}
