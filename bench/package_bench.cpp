// Index load and full read of a package with 100,000 entries, against the
// physical floor: one CRC-32 pass over the same mapped bytes; and 20,000 files
// read through the store from a package and from disk as loose files.
//
// Ratios worth watching: BM_IndexLoad / BM_Floor and BM_ReadEveryEntry / BM_Floor
// (argument 0 is the 32-bit product's mapping mode), and BM_ReadFiles/0 over
// BM_ReadFiles/1 and /2 (loose files against the package).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/allocator.h"
#include "base/crc32.h"
#include "filesystem/file_system_interface.h"
#include "store/entry_reader.h"
#include "store/file_id.h"
#include "store/file_mapping.h"
#include "store/package_builder.h"
#include "store/package_file.h"
#include "store/scrambler.h"

using namespace FileSystem;

namespace {

constexpr int kEntries = 100000;

struct Registration {
  uint32_t slot;
  PackageEntry entry;
};

class HashRegistry : public IPackageRegistry {
 public:
  bool Register(PackageFile*, uint32_t slot, const PackageEntry& entry) override {
    auto [it, added] = entries.try_emplace(entry.file_id, Registration{slot, entry});
    if (!added && it->second.entry.version < entry.version) it->second = Registration{slot, entry};
    return true;
  }
  uint16_t RegisteredVersion(uint64_t id) override {
    auto it = entries.find(id);
    return it == entries.end() ? 0 : it->second.entry.version;
  }
  void Forget(uint64_t id) override { entries.erase(id); }
  void ForgetPackage(PackageFile*) override { entries.clear(); }
  std::unordered_map<uint64_t, Registration> entries;
};

MallocAllocator g_allocator;
StoreContext Context() {
  StoreContext c;
  c.allocator = &g_allocator;
  return c;
}

// Builds the package once: 100,000 entries of 64 to 1,400 bytes, every other
// one scrambled.
const std::string& PackagePath() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "loader-bench-100k.pak").string();
    std::remove(p.c_str());
    StoreContext c = Context();
    FileMappingSystem system(c);
    HashRegistry registry;
    PackageFile package(c, &registry);
    uint64_t data = 0;
    for (int i = 0; i < kEntries; ++i) data += 8 + 64 + (i * 7919u) % 1337u;
    uint32_t size = static_cast<uint32_t>(kEmptyPackageSize + (kEntries / 1000 + 1) * kIndexBlockSize + data + 4096);
    SharedString shared(p);
    package.Attach(system.CreateFileMapping(shared, size, true), shared, true);
    package.LoadFileList();
    std::vector<std::string> stored(kEntries);
    std::vector<PendingRecord> pending, finished;
    for (int i = 0; i < kEntries; ++i) {
      std::string name = "res/" + std::to_string(i) + ".dat";
      std::string& s = stored[i];
      s.resize(64 + (i * 7919u) % 1337u);
      for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (k + i) % 26);
      PendingRecord r;
      r.record.file_id = ComputeFileId(name);
      r.record.stored_size = r.record.uncompressed_size = static_cast<uint32_t>(s.size());
      r.record.version = 1;
      if (i % 2) {
        r.record.flags = kEntryScrambled;
        ScrambleBuffer(r.record.file_id, s.data(), static_cast<uint32_t>(s.size()));
      }
      r.record.content_check = Crc32(s.data(), s.size());
      r.data = reinterpret_cast<const unsigned char*>(s.data());
      pending.push_back(r);
    }
    package.AppendRecordList(&pending, &finished);
    if (!pending.empty()) std::fprintf(stderr, "%zu records did not fit\n", pending.size());
    return p;
  }();
  return path;
}

// Argument 0: a view of its own per range (the 32-bit product); 1: views
// into one whole-file mapping (64-bit processes).
struct OpenPackage {
  StoreContext context = Context();
  FileMappingSystem system;
  HashRegistry registry;
  PackageFile package{context, &registry};
  explicit OpenPackage(bool whole_file = true) : system(context, whole_file) {
    SharedString shared(PackagePath());
    package.Attach(system.CreateFileMapping(shared, 0, false), shared, false);
  }
};

void BM_Floor(benchmark::State& state) {
  OpenPackage open;
  IFileMapping* mapping = open.package.mapping();
  for (auto _ : state) {
    Held<IFileMappingBuffer> all(mapping->MapView(0, 0, true, false));
    benchmark::DoNotOptimize(Crc32(all->GetBuffer(), all->GetSize()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * mapping->GetSize());
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

void BM_IndexLoad(benchmark::State& state) {
  OpenPackage open(state.range(0) != 0);
  for (auto _ : state) {
    open.registry.entries.clear();
    open.registry.entries.reserve(kEntries);
    if (!Usable(open.package.LoadFileList())) state.SkipWithError("load failed");
  }
  state.counters["entries"] = static_cast<double>(open.registry.entries.size());
}
BENCHMARK(BM_IndexLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadEveryEntry(benchmark::State& state) {
  OpenPackage open(state.range(0) != 0);
  open.package.LoadFileList();
  std::vector<PackageEntry> entries;
  for (auto& [id, r] : open.registry.entries) entries.push_back(r.entry);
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const PackageEntry& e : entries) {
      Held<IReadFile> file(OpenPackagedEntry(open.context, open.package.mapping(), e, false).file);
      const void* content = file ? file->GetBuffer() : nullptr;
      if (content == nullptr) {
        state.SkipWithError("unreadable entry");
        return;
      }
      sum += static_cast<const unsigned char*>(content)[0];
      bytes += file->GetSize();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadEveryEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 20,000 files of 64 to 1,400 bytes, written once as loose files in a tree
// of 100 directories and once as the plain entries of a package, under the
// same paths. Both are read before the first measurement, so the page cache
// holds them (warm).
constexpr int kFiles = 20000;
struct FileSet {
  std::string package;
  std::vector<std::string> paths;
};
const FileSet& Files() {
  static const FileSet set = [] {
    FileSet f;
    auto root = std::filesystem::temp_directory_path() / "loader-bench-files";
    std::filesystem::remove_all(root);
    f.package = (root / "data.pak").string();
    StoreContext c = Context();
    std::vector<BuiltRecord> records;
    for (int i = 0; i < kFiles; ++i) {
      // Names by snprintf: g++ 12 warns falsely (-Wrestrict) on "d" + std::to_string.
      char dir_name[16], file_name[24];
      std::snprintf(dir_name, sizeof(dir_name), "d%d", i % 100);
      std::snprintf(file_name, sizeof(file_name), "f%d.dat", i);
      auto dir = root / dir_name;
      if (i < 100) std::filesystem::create_directories(dir);
      std::string path = (dir / file_name).string();
      std::string content(64 + (i * 7919u) % 1337u, '\0');
      for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>('a' + (k * 7 + i) % 26);
      FILE* out = std::fopen(path.c_str(), "wb");
      if (out == nullptr || std::fwrite(content.data(), 1, content.size(), out) != content.size()) std::abort();
      std::fclose(out);
      BuiltRecord r;
      if (!BuildRecord(c, ComputeFileId(path), content.data(), static_cast<uint32_t>(content.size()), 1, kCompressNone,
                       false, nullptr, &r))
        std::abort();
      records.push_back(r);
      f.paths.push_back(path);
    }
    if (!WritePackage(c, f.package.c_str(), records)) std::abort();
    for (BuiltRecord& r : records) c.Free(r.data);
    return f;
  }();
  return set;
}

// Every file through the store's OpenReadFile, its content summed by a CRC
// as a caller would use it. 0: the loose files from disk; 1: the package in
// the 64-bit mapping mode; 2: the package in the 32-bit product's mode.
void BM_ReadFiles(benchmark::State& state) {
  const FileSet& files = Files();
  FileMappingSystem windowed(Context(), false);
  FileSystemInitParams params;
  params.allocator = &g_allocator;
  params.base_packages = {SharedString(files.package)};
  params.synchronous = 1;
  if (state.range(0) == 2) params.file_mapping_system = &windowed;
  Held<IFileSystem> store(CreateFileSystem(&params));
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  std::vector<SharedString> paths(files.paths.begin(), files.paths.end());
  const int source = state.range(0) == 0 ? kReadLooseOnly : kReadPackageOnly;
  uint64_t bytes = 0;
  auto read_all = [&]() {
    uint32_t sum = 0;
    for (const SharedString& path : paths) {
      Held<IReadFile> file(store->OpenReadFile(path, source, false, false));
      const void* content = file ? file->GetBuffer() : nullptr;
      if (content == nullptr) return false;
      sum += Crc32(content, file->GetSize());
      bytes += file->GetSize();
    }
    benchmark::DoNotOptimize(sum);
    return true;
  };
  if (!read_all()) {  // warms the page cache
    state.SkipWithError("unreadable file");
    return;
  }
  bytes = 0;
  for (auto _ : state) {
    if (!read_all()) {
      state.SkipWithError("unreadable file");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}
BENCHMARK(BM_ReadFiles)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
