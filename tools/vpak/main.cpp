// vpak: the publisher's tool for package files.
//
//   vpak create [-c CODEC] [-s] [-v VERSION] [--codec NAME=CODEC] [--loose NAME]... [--all-loose]
//               [--convert NAME]... OUT.pak DIR
//   vpak list PACKAGE
//   vpak verify PACKAGE
//   vpak extract PACKAGE DIR [NAME]...
//   vpak id PATH
//   vpak publish [--signing-key KEYFILE [--valid-days N]] MANIFEST RELEASE_DIR PUBLISH_DIR
//   vpak keygen KEYFILE
//   vpak sync --server HOST[:PORT] [--server ...] [--key PUBLIC_KEY] [--min-release N] PRODUCT DIR   (see sync.cpp)
//   vpak texture [-f FORMAT] [-q QUALITY] [--bordered] [--value N] IN.png OUT
//
// Codecs: none, lzo, lzma, snappy; a codec is used only where it shrinks the
// file. Names inside a package are paths relative to DIR with '/'. Loose-file
// entries carry the file's attributes, time and content check and are written
// out below the store's root by the loader. Packages keep file ids, not
// names: extract writes loose files under their own paths, the named files
// under their names, and every other entry as DIR/<id>.
//
// texture makes a texture container of the game from a PNG image. FORMAT is
// one of RGBA, ARGB, WEBP (the default), COLR, COLA, COLW; WebP is lossless
// unless a QUALITY from 0 to 100 is given. The bordered formats (COL*) add a
// border that repeats the image's edge, or take the image's own outer pixels
// as the border with --bordered. --convert marks a file of a package as one
// the receiving store converts (a texture container) before storing it.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/crc32.h"
#include "os/directory.h"
#include "os/file_map.h"
#include "store/compresser.h"
#include "store/entry_reader.h"
#include "store/file_id.h"
#include "store/file_mapping.h"
#include "store/package_builder.h"
#include "store/package_file.h"
#include "store/slot_list.h"
#include "store/texture_builder.h"
#include "sync.h"
#include "update/package_manifest.h"
#include "update/publisher.h"
#ifdef VPAK_READS_PNG
#include "png_image.h"
#endif

using namespace FileSystem;
namespace fs = std::filesystem;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vpak create [-c CODEC] [-s] [-v VERSION] [--codec NAME=CODEC] [--loose NAME]... [--all-loose] "
               "[--convert NAME]... OUT.pak DIR\n"
               "       vpak list PACKAGE\n"
               "       vpak verify PACKAGE\n"
               "       vpak extract PACKAGE DIR [NAME]...\n"
               "       vpak id PATH\n"
               "       vpak publish [--signing-key KEYFILE [--valid-days N]] MANIFEST RELEASE_DIR PUBLISH_DIR\n"
               "       vpak keygen KEYFILE\n"
               "       vpak sync --server HOST[:PORT] [--server ...] [--threads N] [--unit BYTES] [--retries N] "
               "[--key PUBLIC_KEY] [--min-release N] [--log FILE] PRODUCT DIR\n"
               "       vpak texture [-f FORMAT] [-q QUALITY] [--bordered] [--value N] IN.png OUT\n"
               "codecs: none lzo lzma snappy\n"
               "texture formats: RGBA ARGB WEBP COLR COLA COLW\n");
  return 2;
}

// Counts the store's complaints while a package loads.
class CountingLog : public ILogSystem {
 public:
  void Output(unsigned level, const char* text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

bool ReadAll(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// An open package with every slot it holds.
struct OpenedPackage {
  MallocAllocator allocator;
  CountingLog log;
  LogManager log_manager;
  StoreContext context;
  SlotList slots;
  PackageFile* package = nullptr;
  bool loaded = false;

  ~OpenedPackage() { delete package; }
  bool Open(const char* path) {
    log_manager.Attach(&log);
    context.allocator = &allocator;
    context.log = &log_manager;
    FileMappingSystem system(context);
    IFileMapping* mapping = system.CreateFileMapping(SharedString(path), 0, false);
    if (mapping == nullptr) return false;
    package = new PackageFile(context, &slots);
    package->Attach(mapping, SharedString(path), false);
    loaded = Usable(package->LoadFileList());
    return true;
  }
};

int Create(int argc, char** argv) {
  uint8_t codec = kCompressNone;
  bool scramble = false;
  bool all_loose = false;
  unsigned long version = 1;
  std::map<std::string, uint8_t> file_codecs;
  std::set<std::string> loose;
  std::set<std::string> convert;
  std::vector<std::string> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-c" && i + 1 < argc) {
      if (!ParseCodecName(argv[++i], &codec)) return Usage();
    } else if (a == "-s") {
      scramble = true;
    } else if (a == "-v" && i + 1 < argc) {
      version = std::strtoul(argv[++i], nullptr, 0);
      if (version == 0 || version > 0xFFFF) return Usage();
    } else if (a == "--codec" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.rfind('=');
      uint8_t c;
      if (eq == std::string::npos || !ParseCodecName(spec.substr(eq + 1), &c)) return Usage();
      file_codecs[spec.substr(0, eq)] = c;
    } else if (a == "--loose" && i + 1 < argc) {
      loose.insert(argv[++i]);
    } else if (a == "--all-loose") {
      all_loose = true;
    } else if (a == "--convert" && i + 1 < argc) {
      convert.insert(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) return Usage();
  const std::string out = rest[0];
  const fs::path dir = rest[1];
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "vpak: %s is not a directory\n", dir.string().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = fs::relative(it->path(), dir, ec).generic_string();
    files.emplace_back(name, it->path());
  }
  if (ec) {
    std::fprintf(stderr, "vpak: cannot list %s\n", dir.string().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  MallocAllocator allocator;
  StoreContext context;
  context.allocator = &allocator;
  std::vector<BuiltRecord> records;
  std::set<uint64_t> ids;
  int status = 0;
  for (const auto& [name, path] : files) {
    std::string content;
    if (!ReadAll(path, &content) || content.size() > 0xFFFFFFF0u) {
      std::fprintf(stderr, "vpak: cannot read %s\n", path.string().c_str());
      status = 1;
      break;
    }
    const uint64_t id = ComputeFileId(name);
    if (!ids.insert(id).second) {
      std::fprintf(stderr, "vpak: %s has the id of another file\n", name.c_str());
      status = 1;
      break;
    }
    uint8_t file_codec = file_codecs.count(name) ? file_codecs[name] : codec;
    LooseFileInfo info;
    const bool is_loose = all_loose || loose.count(name) != 0;
    if (is_loose) {
      info.path = name;
      if (!IsContainedRelativePath(name) || name.size() > 255) {
        std::fprintf(stderr, "vpak: %s cannot be a loose file\n", name.c_str());
        status = 1;
        break;
      }
      os::GetFileAttributesAndWriteTime(path.string().c_str(), &info.attributes, &info.file_time);
    }
    BuiltRecord record;
    if (!BuildRecord(context, id, content.data(), static_cast<uint32_t>(content.size()), static_cast<uint16_t>(version),
                     file_codec, scramble, is_loose ? &info : nullptr, &record,
                     convert.count(name) != 0 ? kTextureConversionKind : 0)) {
      std::fprintf(stderr, "vpak: cannot pack %s\n", name.c_str());
      status = 1;
      break;
    }
    records.push_back(record);
  }
  if (status == 0) {
    os::RemoveFile(out.c_str());
    if (!WritePackage(context, out.c_str(), records)) {
      std::fprintf(stderr, "vpak: cannot write %s\n", out.c_str());
      status = 1;
    }
  }
  for (BuiltRecord& r : records) context.Free(r.data);
  return status;
}

int List(const char* path) {
  OpenedPackage opened;
  if (!opened.Open(path) || !opened.loaded) {
    std::fprintf(stderr, "vpak: cannot load %s\n", path);
    return 1;
  }
  for (const auto& slot : opened.slots.slots) {
    const PackageEntry& e = slot.entry;
    std::printf("%016" PRIx64 " v%u %-6s %s%s%s%s stored %u size %u", e.file_id, e.version, CodecName(e.Codec()),
                e.IsLooseFile() ? "L" : "-", (e.flags & kEntryDeleted) ? "D" : "-", e.IsScrambled() ? "S" : "-",
                e.IsTerminated() ? "T" : "-", e.stored_size, e.uncompressed_size);
    if (e.IsLooseFile()) {
      StoredEntryBytes stored(opened.context, "vpak");
      LooseFilePrefix prefix;
      if (stored.Map(opened.package->mapping(), e) && LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix))
        std::printf(" %.*s", static_cast<int>(prefix.path.size()), prefix.path.data());
    }
    std::printf("\n");
  }
  return 0;
}

int Verify(const char* path) {
  OpenedPackage opened;
  if (!opened.Open(path)) {
    std::fprintf(stderr, "vpak: cannot open %s\n", path);
    return 1;
  }
  int problems = 0;
  for (const std::string& line : opened.log.lines) {
    std::printf("%s\n", line.c_str());
    ++problems;
  }
  if (!opened.loaded) {
    std::printf("%s: the header or the first index block is damaged\n", path);
    return 1;
  }
  for (const auto& slot : opened.slots.slots) {
    const PackageEntry& e = slot.entry;
    auto report = [&](const char* what) {
      std::printf("%016" PRIx64 ": %s\n", e.file_id, what);
      ++problems;
    };
    if ((e.flags & kEntryDeleted) != 0) continue;
    Held<IFileMappingBuffer> view(
        e.stored_size ? opened.package->mapping()->MapView(e.offset, e.stored_size, true, false) : nullptr);
    uint32_t crc = view ? Crc32(view->GetBuffer(), e.stored_size) : 0;
    if (e.stored_size != 0 && !view) report("stored bytes cannot be mapped");
    if (crc != e.content_check) {
      report("content check does not match the stored bytes");
      continue;
    }
    if (e.allocated_size < MinimalAllocation(e)) report("allocation smaller than the stored bytes need");
    if (e.IsLooseFile()) {
      StoredEntryBytes stored(opened.context, "vpak");
      LooseFilePrefix prefix;
      if (!stored.Map(opened.package->mapping(), e) ||
          !LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix)) {
        report("loose-file prefix does not fit");
        continue;
      }
      if (!IsContainedRelativePath(prefix.path)) report("loose-file path leaves the root");
      Held<IReadFile> file(OpenPackagedEntry(opened.context, opened.package->mapping(), e, false).file);
      if (!file) {
        report("content cannot be read");
        continue;
      }
      const void* content = file->GetBuffer();
      if (content == nullptr || Crc32(content, file->GetSize()) != prefix.content_check)
        report("loose-file content check does not match");
      continue;
    }
    Held<IReadFile> file(OpenPackagedEntry(opened.context, opened.package->mapping(), e, false).file);
    if (!file || file->GetSize() != e.uncompressed_size || (e.uncompressed_size != 0 && file->GetBuffer() == nullptr))
      report("content cannot be read");
  }
  if (problems != 0) {
    std::printf("%s: %d problem(s)\n", path, problems);
    return 1;
  }
  std::printf("%s: %zu entries, sound\n", path, opened.slots.slots.size());
  return 0;
}

bool WriteFileTo(const fs::path& target, IReadFile* file) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  FILE* out = std::fopen(target.string().c_str(), "wb");
  if (out == nullptr) return false;
  const void* content = file->GetBuffer();
  size_t size = file->GetSize();
  bool ok = size == 0 || (content != nullptr && std::fwrite(content, 1, size, out) == size);
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

int Extract(const char* path, const fs::path& dir, const std::vector<std::string>& names) {
  OpenedPackage opened;
  if (!opened.Open(path) || !opened.loaded) {
    std::fprintf(stderr, "vpak: cannot load %s\n", path);
    return 1;
  }
  std::map<uint64_t, std::string> named;
  for (const std::string& name : names) {
    if (!IsContainedRelativePath(name)) {
      std::fprintf(stderr, "vpak: %s leaves the target directory\n", name.c_str());
      return 1;
    }
    named[ComputeFileId(name)] = name;
  }
  // The newest version of each id.
  std::map<uint64_t, PackageEntry> newest;
  for (const auto& slot : opened.slots.slots) {
    auto it = newest.find(slot.entry.file_id);
    if (it == newest.end() || it->second.version < slot.entry.version) newest[slot.entry.file_id] = slot.entry;
  }
  int status = 0;
  for (const auto& [id, e] : newest) {
    if ((e.flags & kEntryDeleted) != 0) continue;
    if (!named.empty() && named.count(id) == 0) continue;
    std::string relative;
    if (named.count(id) != 0) {
      relative = named[id];
    } else if (e.IsLooseFile()) {
      StoredEntryBytes stored(opened.context, "vpak");
      LooseFilePrefix prefix;
      if (stored.Map(opened.package->mapping(), e) && LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix) &&
          IsContainedRelativePath(prefix.path))
        relative.assign(prefix.path);
    }
    if (relative.empty()) {
      char hex[17];
      std::snprintf(hex, sizeof(hex), "%016" PRIx64, id);
      relative = hex;
    }
    Held<IReadFile> file(OpenPackagedEntry(opened.context, opened.package->mapping(), e, false).file);
    if (!file || !WriteFileTo(dir / relative, file.get())) {
      std::fprintf(stderr, "vpak: cannot extract %s\n", relative.c_str());
      status = 1;
    }
    named.erase(id);
  }
  for (const auto& [id, name] : named) {
    std::fprintf(stderr, "vpak: %s is not in the package\n", name.c_str());
    status = 1;
  }
  return status;
}

int Texture(int argc, char** argv) {
  TextureBuildOptions options;
  std::vector<std::string> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" && i + 1 < argc) {
      if (!ParseTextureTag(argv[++i], &options.tag)) return Usage();
    } else if (a == "-q" && i + 1 < argc) {
      char* end = nullptr;
      long quality = std::strtol(argv[++i], &end, 10);
      if (*end != 0 || quality < 0 || quality > 100) return Usage();
      options.webp_quality = static_cast<int>(quality);
    } else if (a == "--bordered") {
      options.bordered_input = true;
    } else if (a == "--value" && i + 1 < argc) {
      options.value = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) return Usage();
#ifdef VPAK_READS_PNG
  PngImage image;
  std::string error;
  // The largest picture a container can hold, border included.
  if (!ReadPngImage(rest[0], 0xFFFF, 0xFFFFFFFFull - kTextureSingleLevelOverhead, &image, &error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", rest[0].c_str(), error.c_str());
    return 1;
  }
  std::vector<unsigned char> container;
  if (!BuildTextureContainer(image.rgba.data(), image.width, image.height, options, &container, &error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", rest[0].c_str(), error.c_str());
    return 1;
  }
  std::ofstream out(rest[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "vpak: cannot write %s\n", rest[1].c_str());
    return 1;
  }
  return 0;
#else
  std::fprintf(stderr, "vpak: this build reads no PNG images; use a vpak built for the build machine\n");
  return 1;
#endif
}

// Publishes a release directory as docs/publishing.md describes; with a key
// it also signs the version it leaves.
int PublishCommand(const char* manifest_path, const char* release, const char* publish, const char* key_path,
                   uint32_t valid_days = 0) {
  Signing::PrivateKey key;
  std::string error;
  std::string warning;
  if (key_path != nullptr && !key.Load(key_path, error, &warning)) {
    std::fprintf(stderr, "vpak: %s\n", error.c_str());
    return 1;
  }
  if (!warning.empty()) std::fprintf(stderr, "vpak: warning: %s\n", warning.c_str());
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vpak: cannot read %s\n", manifest_path);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Publish::Manifest manifest;
  if (!Publish::ParseManifest(text, manifest, error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", manifest_path, error.c_str());
    return 1;
  }
  Publish::Report report;
  if (!Publish::PublishRelease(manifest, release, publish, report, error)) {
    std::fprintf(stderr, "vpak: publish failed: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& changed : report.changed) std::printf("new version: %s\n", changed.c_str());
  std::printf("version.pcfg version %u, %u packages written\n", report.version_file_version, report.packages_written);
  if (key_path != nullptr) {
    Publish::SignOptions options;
    options.valid_days = valid_days;
    if (!Publish::SignRelease(publish, manifest.product, report.version_file_version, key, error, options)) {
      std::fprintf(stderr, "vpak: signing failed: %s\n", error.c_str());
      return 1;
    }
    std::printf("signed %s\n", Signing::ManifestName(report.version_file_version).c_str());
    if (valid_days != 0) std::printf("valid for %u days\n", valid_days);
  }
  return 0;
}

// publish [--signing-key KEYFILE] [--valid-days N] MANIFEST RELEASE_DIR
// PUBLISH_DIR: a lifetime needs a signature.
int PublishWithOptions(int argc, char** argv) {
  const char* key_path = nullptr;
  uint32_t valid_days = 0;
  std::vector<const char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--signing-key" && i + 1 < argc) {
      key_path = argv[++i];
    } else if (a == "--valid-days" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long days = std::strtoul(argv[++i], &end, 10);
      if (*end != 0 || days == 0 || days > 36500) return Usage();
      valid_days = static_cast<uint32_t>(days);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (rest.size() != 3 || (valid_days != 0 && key_path == nullptr)) return Usage();
  return PublishCommand(rest[0], rest[1], rest[2], key_path, valid_days);
}

// A new Ed25519 key pair: the private key into KEYFILE (which must not exist),
// the public key printed as the loader's configuration takes it.
int Keygen(const char* path) {
  Signing::PrivateKey key;
  std::string error;
  if (!key.Generate()) {
    std::fprintf(stderr, "vpak: cannot make a key\n");
    return 1;
  }
  if (!key.Save(path, error)) {
    std::fprintf(stderr, "vpak: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", Signing::FormatPublicKey(key.public_key()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "create") return Create(argc - 2, argv + 2);
  if (command == "list" && argc == 3) return List(argv[2]);
  if (command == "verify" && argc == 3) return Verify(argv[2]);
  if (command == "extract" && argc >= 4)
    return Extract(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  if (command == "publish") return PublishWithOptions(argc - 2, argv + 2);
  if (command == "keygen" && argc == 3) return Keygen(argv[2]);
  if (command == "sync") return SyncCommand(argc - 2, argv + 2);
  if (command == "texture") return Texture(argc - 2, argv + 2);
  if (command == "id" && argc == 3) {
    std::printf("%016" PRIx64 "\n", ComputeFileId(argv[2]));
    return 0;
  }
  return Usage();
}
