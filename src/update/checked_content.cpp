/*
 * Decides whether a file the store holds may be trusted, by comparing the SHA-256 of its content
 * with a ledger on disk. Open comes first, because it sets the ledger's path and clears the notes
 * of merged records. TrustStored then either turns a noted (id, version) into a ledger entry or
 * demands a match with an entry already there, and TrustLooseFile extends that verdict to the copy
 * on disk. The maps are touched under lock_, while store contents and loose files are hashed
 * outside it.
 */
#include "update/checked_content.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "os/file_info.h"
#include "os/file_map.h"

namespace FileSystem {

namespace {
// Reads 64 characters by count, not up to a terminator, so the caller's buffer must be at least
// that long; Open's zeroed 65 bytes are, even after a short word.
bool ParseHexDigest(const char* text, Signing::Digest* out) {
  Signing::PublicKey bytes{};  // 32 bytes, as a digest
  if (!Signing::ParsePublicKey(std::string(text, 64), bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), out->begin());
  return true;
}
}  // namespace

void CheckedContent::Open(const std::string& ledger_path) {
  std::lock_guard<std::mutex> guard(lock_);
  ledger_path_ = ledger_path;
  merged_.clear();
  ledger_.clear();
  FILE* file = std::fopen(ledger_path.c_str(), "rb");
  // Without a ledger only files noted in this run can pass TrustStored.
  if (file == nullptr) return;
  char line[128];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    uint64_t id = 0;
    unsigned version = 0;
    char hex[65] = {};
    Signing::Digest digest;
    // Lines that do not parse are skipped, and a version above 65535 is refused before the cast
    // could cut it down (65537 would become 1). A later line for the same id replaces an earlier
    // one.
    if (std::sscanf(line, "%16" SCNx64 " %u %64s", &id, &version, hex) == 3 && version <= 0xFFFF &&
        ParseHexDigest(hex, &digest)) {
      ledger_[id] = {static_cast<uint16_t>(version), digest};
    }
  }
  std::fclose(file);
}

void CheckedContent::NoteMerged(uint64_t id, uint16_t version) {
  std::lock_guard<std::mutex> guard(lock_);
  merged_.insert({id, version});
}

bool CheckedContent::StoredDigest(uint64_t id, Signing::Digest* out) {
  IReadFile* file = packages_->OpenReadFile(id, false);
  if (file == nullptr) return false;
  const uint32_t size = file->GetSize();
  const void* content = file->GetBuffer();
  // A null buffer is accepted only for an empty file, whose digest is that of zero bytes.
  const bool ok = content != nullptr || size == 0;
  if (ok) *out = Signing::Sha256Of(content, size);
  file->Release();
  return ok;
}

bool CheckedContent::TrustStored(uint64_t id) {
  const uint16_t version = packages_->GetVersion(id);
  if (version == 0) return false;
  Signing::Digest stored;
  const bool readable = StoredDigest(id, &stored);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (readable && merged_.count({id, version}) != 0) {
      auto it = ledger_.find(id);
      // The ledger is rewritten only when version or digest changed, so asking again about the
      // same file costs no disk write.
      if (it == ledger_.end() || it->second.first != version || it->second.second != stored) {
        ledger_[id] = {version, stored};
        SaveLocked();
      }
      return true;
    }
    auto it = ledger_.find(id);
    if (readable && it != ledger_.end() && it->second.first == version && it->second.second == stored) return true;
  }
  STORE_LOG(context_, kLogWarning,
            "File %016" PRIx64 ".pak version %u did not come through a checked package: it is fetched again.", id,
            static_cast<unsigned>(version));
  packages_->DropEntry(id);
  return false;
}

bool CheckedContent::TrustLooseFile(uint64_t id) {
  const std::string path = packages_->LooseFilePath(id);
  if (path.empty()) return true;
  if (!TrustStored(id)) return false;
  Signing::Digest expected;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // TrustStored returned true, so it found or wrote an entry for this id.
    expected = ledger_[id].second;
  }
  Signing::Digest on_disk;
  if (FileDigest(path, &on_disk) && on_disk == expected) return true;
  STORE_LOG(context_, kLogWarning, "Unpackaged file %s differs from its checked content: it is written again.",
            path.c_str());
  if (packages_->RewriteLooseFile(id) && FileDigest(path, &on_disk) && on_disk == expected) return true;
  STORE_LOG(context_, kLogError, "Unpackaged file %s cannot be made to hold its checked content.", path.c_str());
  return false;
}

// The caller holds lock_. On failure the entries stay in memory, and the next change tries to
// write them all again.
void CheckedContent::SaveLocked() {
  std::string text;
  char line[128];
  for (const auto& [id, entry] : ledger_) {
    std::snprintf(line, sizeof(line), "%016" PRIx64 " %u ", id, static_cast<unsigned>(entry.first));
    text += line;
    text += Signing::ToHex(entry.second.data(), entry.second.size());
    text += '\n';
  }
  // Written beside and moved over: a ledger cut short would only cost
  // fetches, but a torn one must not read as another file's digest.
  const std::string temporary = ledger_path_ + ".tmp";
  os::RemoveFile(temporary.c_str());
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Closing flushes buffered bytes, so a failed close counts as a failed write; the previous
  // ledger is still untouched here.
  if (std::fclose(file) != 0 || !written) {
    os::RemoveFile(temporary.c_str());
    return;
  }
  os::RemoveFile(ledger_path_.c_str());
  if (!os::MoveFileTo(temporary.c_str(), ledger_path_.c_str())) os::RemoveFile(temporary.c_str());
}

bool FileDigest(const std::string& path, Signing::Digest* out) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  Signing::Sha256 sha;
  std::vector<char> buffer(1 << 16);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) sha.Update(buffer.data(), n);
  // fread returns 0 at the end and on an error alike; only ferror tells a whole file from a partly
  // read one.
  const bool ok = !std::ferror(file);
  std::fclose(file);
  if (ok) *out = sha.Finish();
  return ok;
}

}  // namespace FileSystem
