// What of the store came through checked packages, so that a keyed run
// trusts a file by its bytes and not by its version number alone.
//
// Records of checked packages that reach the store in this run are noted by
// (id, version). When a held file is about to be trusted (the version file
// at the announced version) or run (a loose file: the game module, a new
// loader), the SHA-256 of the content the store holds is taken: for a file
// noted in this run it is recorded in the ledger "checked_files.pcfg" in the
// store's root (one line "<id, 16 hex> <version> <SHA-256, 64 hex>"); for
// any other it must equal what an earlier keyed run recorded. A file
// without such a record (a store filled without a key, or changed since) is
// dropped from the store, so that it is fetched again through the checked
// path, and is not trusted. A loose file on disk must hash to the recorded
// digest; when it does not it is written out of the store again, and it is
// trusted only once it does.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/store_context.h"
#include "store/package_manager.h"
#include "update/package_signing.h"

namespace FileSystem {

constexpr char kCheckedFilesName[] = "checked_files.pcfg";

class CheckedContent {
 public:
  CheckedContent(const StoreContext& context, PackageManager* packages) : context_(context), packages_(packages) {}

  // Forgets this run's notes and loads the ledger at `ledger_path`.
  void Open(const std::string& ledger_path);
  // A record of a checked package was handed to the store.
  void NoteMerged(uint64_t id, uint16_t version);
  // Whether the content the store holds of `id` came through checked
  // packages (see above); a held copy that did not is dropped from the store.
  bool TrustStored(uint64_t id);
  // For a loose file: TrustStored, and the file on disk holds that content
  // (written again from the store when it does not). True for other files.
  bool TrustLooseFile(uint64_t id);

 private:
  bool StoredDigest(uint64_t id, Signing::Digest* out);
  void SaveLocked();

  StoreContext context_;
  PackageManager* packages_;
  std::mutex lock_;  // guards everything below
  std::string ledger_path_;
  std::set<std::pair<uint64_t, uint16_t>> merged_;
  std::map<uint64_t, std::pair<uint16_t, Signing::Digest>> ledger_;
};

// The SHA-256 of a whole file on disk; false when it cannot be read.
bool FileDigest(const std::string& path, Signing::Digest* out);

}  // namespace FileSystem
