// vpak's package commands: create, list, verify, extract, id, texture.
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
#include "commands.h"
#include "os/directory.h"
#include "os/file_map.h"
#include "package_check.h"
#include "store/compresser.h"
#include "store/entry_reader.h"
#include "store/file_id.h"
#include "store/file_mapping.h"
#include "store/package_builder.h"
#include "store/package_file.h"
#include "store/slot_list.h"
#include "store/texture_builder.h"
#include "update/download_package.h"
#ifdef VPAK_READS_PNG
#include "png_image.h"
#endif

using namespace FileSystem;
namespace fs = std::filesystem;

namespace Vpak {

namespace {

bool ReadAll(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// An open store package with every slot it holds.
struct OpenedPackage {
  // package is built from this object's context, and from the address of slots, so both must stay
  // in place as long as it exists.
  MappedPackage mapped;
  SlotList slots;
  PackageFile* package = nullptr;
  // Kept apart from Open's result: Open tells whether the file could be mapped, this whether its
  // header and index were usable. List and Extract need both, while Verify reports the two cases
  // differently.
  bool loaded = false;

  // Deleting in the destructor body ends the package before slots and mapped, which it refers to,
  // are destroyed.
  ~OpenedPackage() { delete package; }
  bool Open(const std::string& path) {
    if (!mapped.Map(path)) return false;
    // The extra reference goes with the mapping handed to Attach; MappedPackage still releases its
    // own one in its destructor.
    mapped.mapping()->AddRef();
    package = new PackageFile(mapped.context(), &slots);
    package->Attach(mapped.mapping(), SharedString(path), false);
    loaded = Usable(package->LoadFileList());
    return true;
  }
};

}  // namespace

// Returns 2 for a bad codec argument, 1 when the work fails and 0 on success. The records are all
// built in memory before the output is touched, so a file that cannot be read or packed leaves an
// existing package as it was.
int Create(const CreateOptions& options) {
  uint8_t codec = kCompressNone;
  if (!ParseCodecName(options.codec, &codec)) {
    std::fprintf(stderr, "vpak: unknown codec %s\n", options.codec.c_str());
    return 2;
  }
  const bool scramble = options.scramble;
  const bool all_loose = options.all_loose;
  const unsigned long version = options.version;
  std::map<std::string, uint8_t> file_codecs;
  for (const std::string& spec : options.file_codecs) {
    // The last '=' separates the codec, so a name may hold one itself: "a=b.txt=lzma" sets lzma
    // for a=b.txt.
    size_t eq = spec.rfind('=');
    uint8_t c;
    if (eq == std::string::npos || !ParseCodecName(spec.substr(eq + 1), &c)) {
      std::fprintf(stderr, "vpak: --codec takes NAME=CODEC, not %s\n", spec.c_str());
      return 2;
    }
    // When a name is given twice, the later codec wins.
    file_codecs[spec.substr(0, eq)] = c;
  }
  const std::set<std::string> loose(options.loose.begin(), options.loose.end());
  const std::set<std::string> convert(options.convert.begin(), options.convert.end());
  const std::vector<std::string> rest = {options.output, options.directory};
  const std::string out = rest[0];
  const fs::path dir = rest[1];
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "vpak: %s is not a directory\n", dir.string().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, fs::path>> files;
  // The error_code forms keep the walk from throwing; an error ends the loop and is tested behind
  // it, so a partly listed directory is never packed.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // generic_string writes '/' on Windows too. The id is computed from this text, so the
    // separator has to be the same everywhere.
    std::string name = fs::relative(it->path(), dir, ec).generic_string();
    files.emplace_back(name, it->path());
  }
  if (ec) {
    std::fprintf(stderr, "vpak: cannot list %s\n", dir.string().c_str());
    return 1;
  }
  // Directory order is unspecified; sorting makes the order of the records depend on the names
  // alone.
  std::sort(files.begin(), files.end());

  MallocAllocator allocator;
  StoreContext context;
  context.allocator = &allocator;
  std::vector<BuiltRecord> records;
  std::set<uint64_t> ids;
  int status = 0;
  // From here on failures leave by break and not by return, so that the loop at the end frees the
  // data of the records already built.
  for (const auto& [name, path] : files) {
    std::string content;
    // The limit keeps the size within the uint32_t handed to BuildRecord, where the cast would cut
    // a larger one.
    if (!ReadAll(path, &content) || content.size() > 0xFFFFFFF0u) {
      std::fprintf(stderr, "vpak: cannot read %s\n", path.string().c_str());
      status = 1;
      break;
    }
    const uint64_t id = ComputeFileId(name);
    // The listed names differ from each other, so a repeated id means that two names map to one.
    // Entries carry ids and no names, so the two files could not be told apart later.
    if (!ids.insert(id).second) {
      std::fprintf(stderr, "vpak: %s has the id of another file\n", name.c_str());
      status = 1;
      break;
    }
    // A codec given for the file goes before the general one. This lookup, like those for loose
    // and convert, uses the name relative to DIR, and an option that matches no file has no
    // effect.
    const uint8_t file_codec = file_codecs.count(name) ? file_codecs[name] : codec;
    LooseFileInfo info;
    const bool is_loose = all_loose || loose.count(name) != 0;
    if (is_loose) {
      info.path = name;
      // The loader writes loose files below the store's root, so a path that climbs out of it is
      // refused here; CheckEntryContent reports such paths as well.
      if (!IsContainedRelativePath(name) || name.size() > 255) {
        std::fprintf(stderr, "vpak: %s cannot be a loose file\n", name.c_str());
        status = 1;
        break;
      }
      os::GetFileAttributesAndWriteTime(path.string().c_str(), &info.attributes, &info.file_time);
    }
    BuiltRecord record;
    // A null info makes an ordinary entry, and kind 0 asks for no conversion.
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
    // The old package goes only after every record is built. The result is not looked at, since
    // there may be no old file.
    os::RemoveFile(out.c_str());
    if (!WritePackage(context, out.c_str(), records)) {
      std::fprintf(stderr, "vpak: cannot write %s\n", out.c_str());
      status = 1;
    }
  }
  // Copies in records share the data pointer with the record they came from, so it is freed here
  // and nowhere in the loop.
  for (BuiltRecord& r : records) context.Free(r.data);
  return status;
}

// Lists the slots without choosing among them: deleted entries and older versions show up too,
// which Extract leaves out.
int List(const std::string& path_text) {
  const char* path = path_text.c_str();
  OpenedPackage opened;
  if (!opened.Open(path) || !opened.loaded) {
    std::fprintf(stderr, "vpak: cannot load %s\n", path);
    return 1;
  }
  for (const auto& slot : opened.slots.slots) {
    const PackageEntry& e = slot.entry;
    // The four flag columns are loose, deleted, scrambled and terminated, with '-' for one not
    // set; a scrambled loose file shows as L-S-.
    std::printf("%016" PRIx64 " v%u %-6s %s%s%s%s stored %u size %u", e.file_id, e.version, CodecName(e.Codec()),
                e.IsLooseFile() ? "L" : "-", (e.flags & kEntryDeleted) ? "D" : "-", e.IsScrambled() ? "S" : "-",
                e.IsTerminated() ? "T" : "-", e.stored_size, e.uncompressed_size);
    if (e.IsLooseFile()) {
      StoredEntryBytes stored(opened.mapped.context(), "vpak");
      LooseFilePrefix prefix;
      // The path is stored only in the prefix, so other entries show just their id. When the
      // prefix cannot be read, the line ends without a path. The path is printed by its length and
      // needs no terminator.
      if (stored.Map(opened.mapped.mapping(), e) && LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix))
        std::printf(" %.*s", static_cast<int>(prefix.path.size()), prefix.path.data());
    }
    std::printf("\n");
  }
  return 0;
}

namespace {

// No version file is at hand here, so the two zeros check the package against its own size and
// index size.
int VerifyDownloadPackage(const std::string& path) {
  const DownloadVerdict verdict = CheckDownloadPackage(path, 0, 0);
  for (const std::string& problem : verdict.problems) std::printf("%s\n", problem.c_str());
  if (!verdict.problems.empty()) {
    std::printf("%s: download package, %zu problem(s)\n", path.c_str(), verdict.problems.size());
    return 1;
  }
  std::printf("%s: download package, %zu entries, sound\n", path.c_str(), verdict.entries.size());
  return 0;
}

}  // namespace

// Takes one of two routes: the download check, or the store's own loading followed by a check of
// each slot that is not deleted. Both print their problems to stdout and return 1 if there are
// any.
int Verify(const std::string& path_text) {
  const char* path = path_text.c_str();
  // Download packages reserve exactly their stored bytes per entry (the
  // store adds its own terminator when it writes them): they are checked as
  // the engine checks one it received, not by the store's allocation rule.
  uint64_t id;
  uint16_t from, to;
  // The name alone decides, so a damaged package under a download name still gets the download
  // check; the layout test finds renamed ones. The parsed numbers are not used.
  if (DownloadPackage::ParseName(fs::path(path_text).filename().string(), &id, &from, &to) ||
      LooksLikeDownloadPackage(path_text)) {
    return VerifyDownloadPackage(path_text);
  }
  OpenedPackage opened;
  if (!opened.Open(path)) {
    std::fprintf(stderr, "vpak: cannot open %s\n", path);
    return 1;
  }
  // Lines logged during loading count as problems, so a package that loads but made the store
  // complain is not called sound. The copy is taken now and does not receive lines logged later.
  std::vector<std::string> problems = opened.mapped.log().lines;
  if (!opened.loaded) {
    for (const std::string& line : problems) std::printf("%s\n", line.c_str());
    std::printf("%s: the header or the first index block is damaged\n", path);
    return 1;
  }
  for (const auto& slot : opened.slots.slots) {
    const PackageEntry& e = slot.entry;
    if ((e.flags & kEntryDeleted) != 0) continue;
    char id_text[20];
    std::snprintf(id_text, sizeof(id_text), "%016" PRIx64 ": ", e.file_id);
    // An entry without stored bytes is not mapped and its sum stays 0, so its content check must
    // be 0 as well.
    Held<IFileMappingBuffer> view(e.stored_size ? opened.mapped.mapping()->MapView(e.offset, e.stored_size, true, false)
                                                : nullptr);
    const uint32_t crc = view ? Crc32(view->GetBuffer(), e.stored_size) : 0;
    if (e.stored_size != 0 && !view) problems.push_back(id_text + std::string("stored bytes cannot be mapped"));
    if (crc != e.content_check) {
      problems.push_back(id_text + std::string("content check does not match the stored bytes"));
      // Bytes that fail their check are not decoded, which would only add problems with the same
      // cause.
      continue;
    }
    if (e.allocated_size < MinimalAllocation(e))
      problems.push_back(id_text + std::string("allocation smaller than the stored bytes need"));
    CheckEntryContent(opened.mapped, e, problems);
  }
  for (const std::string& line : problems) std::printf("%s\n", line.c_str());
  if (!problems.empty()) {
    std::printf("%s: %zu problem(s)\n", path, problems.size());
    return 1;
  }
  // The count is of slots, deleted ones included.
  std::printf("%s: %zu entries, sound\n", path, opened.slots.slots.size());
  return 0;
}

namespace {

// An error in creating the directories is not tested, because opening the file then fails. An
// empty file may come without a buffer and is still created.
bool WriteFileTo(const fs::path& target, IReadFile* file) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  FILE* out = std::fopen(target.string().c_str(), "wb");
  if (out == nullptr) return false;
  const void* content = file->GetBuffer();
  size_t size = file->GetSize();
  bool ok = size == 0 || (content != nullptr && std::fwrite(content, 1, size, out) == size);
  // fclose stands first so that it runs even after a failed write. It also flushes buffered bytes,
  // so a full disk may show only here.
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

}  // namespace

// With no names it extracts the newest version of each id that is not deleted, otherwise only the
// named ones. One failed entry does not stop the rest, but makes the result 1.
int Extract(const std::string& path_text, const std::string& dir_text, const std::vector<std::string>& names) {
  const char* path = path_text.c_str();
  const fs::path dir = dir_text;
  OpenedPackage opened;
  if (!opened.Open(path) || !opened.loaded) {
    std::fprintf(stderr, "vpak: cannot load %s\n", path);
    return 1;
  }
  // The package knows ids only, so this map leads back from an id to the name the user asked for.
  std::map<uint64_t, std::string> named;
  for (const std::string& name : names) {
    // The names are joined to the target directory, so each is tested before anything is written.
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
    // The strict comparison keeps the first of equal versions: from 2, 5 and 5 the first 5 stays.
    if (it == newest.end() || it->second.version < slot.entry.version) newest[slot.entry.file_id] = slot.entry;
  }
  int status = 0;
  for (const auto& [id, e] : newest) {
    // Tested after the newest version is chosen, so a deletion hides older data: with version 3
    // stored and version 4 deleted, nothing is extracted, and a name asked for is reported as not
    // in the package.
    if ((e.flags & kEntryDeleted) != 0) continue;
    if (!named.empty() && named.count(id) == 0) continue;
    std::string relative;
    // The requested name goes first, then a loose file's own path, then the id in hex.
    if (named.count(id) != 0) {
      relative = named[id];
    } else if (e.IsLooseFile()) {
      StoredEntryBytes stored(opened.mapped.context(), "vpak");
      LooseFilePrefix prefix;
      // The path comes from the package's bytes, so it is used only if it stays below the target;
      // otherwise the file is written under its id.
      if (stored.Map(opened.mapped.mapping(), e) && LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix) &&
          IsContainedRelativePath(prefix.path))
        relative.assign(prefix.path);
    }
    if (relative.empty()) {
      char hex[17];
      std::snprintf(hex, sizeof(hex), "%016" PRIx64, id);
      relative = hex;
    }
    Held<IReadFile> file(OpenPackagedEntry(opened.mapped.context(), opened.mapped.mapping(), e, false).file);
    if (!file || !WriteFileTo(dir / relative, file.get())) {
      std::fprintf(stderr, "vpak: cannot extract %s\n", relative.c_str());
      status = 1;
    }
    // Erased even when extraction failed, so the names left over are those not found and no file
    // is reported twice.
    named.erase(id);
  }
  for (const auto& [id, name] : named) {
    std::fprintf(stderr, "vpak: %s is not in the package\n", name.c_str());
    status = 1;
  }
  return status;
}

int Texture(const TextureOptions& options) {
  TextureBuildOptions build;
  // The format is tested before PNG support comes into play, so an unknown one returns 2 in every
  // build.
  if (!ParseTextureTag(options.format.c_str(), &build.tag)) {
    std::fprintf(stderr, "vpak: unknown texture format %s\n", options.format.c_str());
    return 2;
  }
  build.webp_quality = options.quality;
  build.bordered_input = options.bordered;
  build.value = options.value;
  const std::vector<std::string> rest = {options.input, options.output};
#ifdef VPAK_READS_PNG
  PngImage image;
  std::string error;
  // The largest picture a container can hold, border included.
  if (!ReadPngImage(rest[0], 0xFFFF, 0xFFFFFFFFull - kTextureSingleLevelOverhead, &image, &error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", rest[0].c_str(), error.c_str());
    return 1;
  }
  std::vector<unsigned char> container;
  if (!BuildTextureContainer(image.rgba.data(), image.width, image.height, build, &container, &error)) {
    std::fprintf(stderr, "vpak: %s: %s\n", rest[0].c_str(), error.c_str());
    return 1;
  }
  std::ofstream out(rest[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
  // Closing writes out what is still buffered, so the stream is tested only afterwards.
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

// The text must have the form Create uses, relative to the packed directory with '/', to match an
// id that List prints.
int Id(const std::string& path) {
  std::printf("%016" PRIx64 "\n", ComputeFileId(path));
  return 0;
}

}  // namespace Vpak
