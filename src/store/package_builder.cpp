/*
 * Turns file contents into package records and writes a list of them into a new package file.
 * BuildRecord compresses the content or copies it plain, puts the loose-file prefix in front,
 * scrambles the result and takes the checksum of the final bytes. PackageSizeFor adds up the file
 * size, with which WritePackage creates the file before it appends the records one by one through
 * PackageFile.
 */
#include "store/package_builder.h"

#include <cstring>

#include "base/crc32.h"
#include "os/file_map.h"
#include "store/compresser.h"
#include "store/file_mapping.h"
#include "store/package_file.h"
#include "store/scrambler.h"

namespace FileSystem {

namespace {
constexpr const char* kTag = "FileSystem::PackageBuilder::BuildRecord";

// Registers nothing: a new package is written, never read back here.
class NoRegistry : public IPackageRegistry {
 public:
  bool Register(PackageFile*, uint32_t, const PackageEntry&) override { return true; }
  // 0 stands for an id that is not registered, so AppendRecord writes every record whose version
  // is at least 1.
  uint16_t RegisteredVersion(uint64_t) override { return 0; }
  void Forget(uint64_t) override {}
  void ForgetPackage(PackageFile*) override {}
};
}  // namespace

bool BuildRecord(const StoreContext& context, uint64_t file_id, const void* content, uint32_t length, uint16_t version,
                 uint8_t codec, bool scramble, const LooseFileInfo* loose, BuiltRecord* out, uint8_t conversion) {
  if (out == nullptr || (length != 0 && content == nullptr) || conversion > 0x0F) return false;
  if (loose != nullptr && loose->path.size() > 255) return false;
  const uint32_t prefix = loose != nullptr ? LooseFilePrefixLength(static_cast<unsigned char>(loose->path.size())) : 0;

  unsigned char* stored = nullptr;
  uint32_t body = 0;
  uint8_t used_codec = kCompressNone;
  if (codec != kCompressNone && length != 0) {
    Compresser compresser(context);
    if (compresser.Compress(content, length, codec, &stored, &body, prefix)) used_codec = codec;
  }
  if (stored == nullptr) {
    stored = static_cast<unsigned char*>(context.Alloc(size_t(prefix) + length + 1, kTag, __LINE__));
    if (stored == nullptr) return false;
    if (length != 0) std::memcpy(stored + prefix, content, length);
    stored[prefix + length] = 0;
    body = length;
  }
  if (loose != nullptr) {
    unsigned char* p = stored;
    // One length byte, the path without a terminator, then four little-endian 32-bit fields: a
    // 5-byte path takes 1 + 5 + 16 = 22 bytes.
    p[0] = static_cast<unsigned char>(loose->path.size());
    std::memcpy(p + 1, loose->path.data(), loose->path.size());
    p += 1 + loose->path.size();
    PutLe32(p, loose->attributes);
    PutLe32(p + 4, static_cast<uint32_t>(loose->file_time));
    PutLe32(p + 8, static_cast<uint32_t>(loose->file_time >> 32));
    PutLe32(p + 12, Crc32(content, length));
  }
  PackageEntry entry;
  entry.file_id = file_id;
  entry.stored_size = prefix + body;
  entry.uncompressed_size = length;
  entry.version = version;
  entry.flags = static_cast<uint8_t>((loose != nullptr ? kEntryLooseFile : 0) | (scramble ? kEntryScrambled : 0) |
                                     conversion << 4);
  // Converted content is new content: the receiver tries the codec on it.
  const uint8_t kept_codec = conversion != 0 ? codec : used_codec;
  // The low 4 bits name the codec the bytes are in now, the high 4 bits the one to keep: a codec
  // value of 2 that was used gives 0x22.
  entry.compress_type = static_cast<uint8_t>(used_codec | kept_codec << 4);
  // Scrambling follows the prefix, so the prefix is scrambled too, and precedes the checksum, so
  // that Condemn can check the bytes as they lie in the file.
  if (scramble && entry.stored_size != 0) ScrambleBuffer(file_id, stored, entry.stored_size);
  entry.content_check = Crc32(stored, entry.stored_size);
  out->entry = entry;
  out->data = stored;
  return true;
}

uint64_t PackageSizeFor(const std::vector<BuiltRecord>& records) {
  uint64_t size = kEmptyPackageSize;
  for (const BuiltRecord& r : records) size += MinimalAllocation(r.entry);
  // The empty size already covers the first index block, so a second one is needed only from
  // record kIndexBlockCapacity + 1 on.
  if (!records.empty()) size += uint64_t((records.size() - 1) / kIndexBlockCapacity) * kIndexBlockSize;
  return size;
}

bool WritePackage(const StoreContext& context, const char* path, const std::vector<BuiltRecord>& records) {
  const uint64_t size = PackageSizeFor(records);
  if (size > 0xFFFFFFFFull || os::FileExists(path)) return false;
  bool ok;
  {
    // This scope destroys the package, and with it releases the mapping, before the file may be
    // removed below.
    FileMappingSystem system(context);
    IFileMapping* mapping = system.CreateFileMapping(SharedString(path), static_cast<uint32_t>(size), true);
    if (mapping == nullptr) return false;
    NoRegistry registry;
    PackageFile package(context, &registry);
    package.Attach(mapping, SharedString(path), true);
    // A file just created holds no valid header, so loading it has to end in a reset.
    ok = package.LoadFileList() == PackageLoad::kReset;
    for (size_t i = 0; ok && i < records.size(); ++i) ok = package.AppendRecord(records[i].entry, records[i].data);
  }
  if (!ok) os::RemoveFile(path);  // no half-written package stays behind
  return ok;
}

}  // namespace FileSystem
