/*
 * Checks package files and collects what is wrong as lines of text. A download package is first
 * read whole and tested in memory for size, header and index; only when that passes is the file
 * mapped and its entries decoded one by one. MappedPackage supplies the context and mapping that
 * decoding needs, so it has to outlive the files opened from it. The functions for a publish
 * directory rest on this check: one finds version numbers from file names alone, the other checks
 * the chosen package before it hands out its content.
 */
#include "package_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/crc32.h"
#include "store/entry_reader.h"
#include "store/file_id.h"
#include "store/file_mapping.h"
#include "update/download_package.h"

using namespace FileSystem;

namespace Vpak {

namespace {

const char* CheckText(DownloadPackage::Check check) {
  switch (check) {
    case DownloadPackage::Check::kOk: return "sound";
    case DownloadPackage::Check::kBadHeader: return "header damaged, or the size is not the one announced";
    case DownloadPackage::Check::kBadIndex: return "index damaged, or not the index size announced";
    case DownloadPackage::Check::kBadEntry: return "an index entry is damaged or points outside the package";
    case DownloadPackage::Check::kBadContent: return "stored bytes do not match their content check";
  }
  return "?";
}

// An empty file succeeds with an empty string, so callers test the length before decoding from it.
bool ReadBytes(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// 16 digits and the terminating zero fill the 17 bytes. Short ids are padded: 0x1A gives
// 000000000000001a.
std::string Hex(uint64_t id) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64, id);
  return text;
}

}  // namespace

// The context holds pointers to this object's own members, so a copied package would still point
// at the first one's allocator and log.
MappedPackage::MappedPackage() {
  log_manager_.Attach(&log_);
  context_.allocator = &allocator_;
  context_.log = &log_manager_;
}

// The release runs before the members are destroyed, so allocator, log and context still exist
// while the mapping goes.
MappedPackage::~MappedPackage() {
  if (mapping_ != nullptr) mapping_->Release();
}

// Call it once per object: mapping_ is assigned without releasing an earlier mapping.
bool MappedPackage::Map(const std::string& path) {
  FileMappingSystem system(context_);
  mapping_ = system.CreateFileMapping(SharedString(path), 0, false);
  return mapping_ != nullptr;
}

// The package must be mapped already. A loose file is compared with the content check in its
// prefix, other entries only with their announced decoded size. A deleted entry is passed over. A
// bad loose path is reported without stopping, so one entry can add two problems.
void CheckEntryContent(MappedPackage& package, const PackageEntry& e, std::vector<std::string>& problems) {
  auto report = [&](const char* what) { problems.push_back(Hex(e.file_id) + ": " + what); };
  if ((e.flags & kEntryDeleted) != 0) return;
  if (e.IsLooseFile()) {
    StoredEntryBytes stored(package.context(), "vpak");
    LooseFilePrefix prefix;
    if (!stored.Map(package.mapping(), e) || !LooseFilePrefix::Parse(stored.bytes(), stored.size(), &prefix)) {
      report("loose-file prefix does not fit");
      return;
    }
    if (!IsContainedRelativePath(prefix.path)) report("loose-file path leaves the root");
    Held<IReadFile> file(OpenPackagedEntry(package.context(), package.mapping(), e, false).file);
    if (!file) {
      report("content cannot be read");
      return;
    }
    const void* content = file->GetBuffer();
    if (content == nullptr || Crc32(content, file->GetSize()) != prefix.content_check)
      report("loose-file content check does not match");
    return;
  }
  Held<IReadFile> file(OpenPackagedEntry(package.context(), package.mapping(), e, false).file);
  // A null buffer is accepted only for an entry whose decoded size is 0.
  if (!file || file->GetSize() != e.uncompressed_size || (e.uncompressed_size != 0 && file->GetBuffer() == nullptr))
    report("content cannot be read");
}

bool LooksLikeDownloadPackage(const std::string& path) {
  std::string bytes;
  // The length test comes first because the block head is decoded straight from the bytes behind
  // the package header.
  if (!ReadBytes(path, bytes) || bytes.size() < kPackageHeaderSize + kIndexBlockHeadSize) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const IndexBlockHead head = IndexBlockHead::Decode(data + kPackageHeaderSize);
  if (head.capacity != head.count || head.count == 0) return false;
  std::vector<PackageEntry> entries;
  // The file's own size and the index size its count implies are passed as the announced ones, so
  // the answer depends on the layout alone.
  if (DownloadPackage::ReadIndex(data, bytes.size(), static_cast<uint32_t>(bytes.size()),
                                 DownloadPackage::IndexSize(head.count), &entries) != DownloadPackage::Check::kOk)
    return false;
  // Each entry reserves exactly its stored bytes, unlike the store's own.
  for (const PackageEntry& e : entries)
    if (e.allocated_size != e.stored_size) return false;
  return true;
}

// Each early return leaves exactly one problem; only the decoding at the end can gather several.
// An empty problem list is what callers take as success.
DownloadVerdict CheckDownloadPackage(const std::string& path, uint32_t expected_size, uint32_t expected_index_size) {
  DownloadVerdict verdict;
  std::string bytes;
  // Package sizes are held in 32 bits, so a longer file is refused before its size is cast.
  if (!ReadBytes(path, bytes) || bytes.size() > 0xFFFFFFFFu) {
    verdict.problems.push_back("cannot be read");
    return verdict;
  }
  verdict.readable = true;
  verdict.size = static_cast<uint32_t>(bytes.size());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (expected_size == 0) expected_size = verdict.size;
  if (expected_size != verdict.size) {
    verdict.problems.push_back("holds " + std::to_string(verdict.size) + " bytes, the version file announces " +
                               std::to_string(expected_size));
    return verdict;
  }
  // A file too short for a block head keeps 0 here and is left to Verify to judge.
  if (expected_index_size == 0 && bytes.size() >= kPackageHeaderSize + kIndexBlockHeadSize)
    expected_index_size = DownloadPackage::IndexSize(IndexBlockHead::Decode(data + kPackageHeaderSize).count);
  const DownloadPackage::Check check =
      DownloadPackage::Verify(data, bytes.size(), expected_size, expected_index_size, &verdict.entries);
  if (check != DownloadPackage::Check::kOk) {
    verdict.problems.push_back(CheckText(check));
    // Entries are dropped on every failed check, a content failure included.
    verdict.entries.clear();
    return verdict;
  }
  MappedPackage package;
  if (!package.Map(path)) {
    verdict.problems.push_back("cannot be mapped");
    return verdict;
  }
  for (const PackageEntry& e : verdict.entries) CheckEntryContent(package, e, verdict.problems);
  return verdict;
}

// Goes by file names and opens no package. Only names with a from of 0 count, the form
// ReadPublishedVersionFile builds. A directory that cannot be opened gives an empty list.
std::vector<uint16_t> PublishedVersions(const std::string& publish) {
  namespace fs = std::filesystem;
  const uint64_t version_id = ComputeFileId("version.pcfg");
  std::vector<uint16_t> versions;
  std::error_code ec;
  // increment(ec) reports an error through ec, where ++ would throw; an error ends the loop with
  // the versions found so far.
  for (auto it = fs::directory_iterator(publish, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    uint64_t id;
    uint16_t from, to;
    if (DownloadPackage::ParseName(it->path().filename().string(), &id, &from, &to) && id == version_id && from == 0)
      versions.push_back(to);
  }
  std::sort(versions.begin(), versions.end());
  return versions;
}

bool ReadPublishedVersionFile(const std::string& publish, uint16_t version, std::string& out,
                              std::vector<std::string>& problems) {
  const uint64_t id = ComputeFileId("version.pcfg");
  const std::string name = DownloadPackage::Name(id, 0, version);
  const std::string path = (std::filesystem::path(publish) / name).string();
  // IndexSize(1) demands an index for a single entry; the 0 accepts the file's own size.
  const DownloadVerdict verdict = CheckDownloadPackage(path, 0, DownloadPackage::IndexSize(1));
  for (const std::string& p : verdict.problems) problems.push_back(name + ": " + p);
  if (!verdict.problems.empty()) return false;
  // The file name is only a claim: a package renamed to another version is caught by comparing its
  // entry.
  if (verdict.entries.size() != 1 || verdict.entries[0].file_id != id || verdict.entries[0].version != version) {
    problems.push_back(name + ": does not hold version.pcfg of version " + std::to_string(version));
    return false;
  }
  // Declared before the file handle and so destroyed after it, which keeps the mapping and context
  // alive while the handle goes.
  MappedPackage package;
  Held<IReadFile> file(package.Map(path)
                           ? OpenPackagedEntry(package.context(), package.mapping(), verdict.entries[0], false).file
                           : nullptr);
  if (!file || (file->GetSize() != 0 && file->GetBuffer() == nullptr)) {
    problems.push_back(name + ": version.pcfg cannot be decoded");
    return false;
  }
  out.assign(static_cast<const char*>(file->GetBuffer()), file->GetSize());
  return true;
}

}  // namespace Vpak
