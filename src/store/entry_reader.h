// Chooses and makes the reader for a registered package entry: an empty file,
// a streamed large plain entry, a zero-copy view of a terminated plain entry,
// an asynchronous reader, or a copy in memory.
#pragma once

#include "base/store_context.h"
#include "store/file_interfaces.h"
#include "store/package_format.h"

namespace FileSystem {

constexpr uint32_t kStreamedEntrySize = 0x100000;

// What opening a packaged entry came to.
enum class EntryOpen {
  kOk,
  kAbsent,    // the entry holds no file (deleted)
  kDamaged,   // the stored bytes cannot be the content the entry describes:
              // the caller runs the condemn check on the entry's slot
  kNoMemory,  // no memory, or no address space for a view
};

struct OpenedEntry {
  IReadFile* file = nullptr;  // set exactly when the status is kOk; the caller releases it
  EntryOpen status = EntryOpen::kDamaged;
};

// An asynchronous reader is kOk once made; what it later finds shows in IsFailed.
OpenedEntry OpenPackagedEntry(const StoreContext& context, IFileMapping* package, const PackageEntry& entry,
                              bool asynchronous);

// The stored bytes of an entry as they read once unscrambled: a view of the
// package, or an unscrambled private copy (allocated with `tag`).
class StoredEntryBytes {
 public:
  StoredEntryBytes(const StoreContext& context, const char* tag) : context_(context), tag_(tag) {}
  ~StoredEntryBytes();
  StoredEntryBytes(const StoredEntryBytes&) = delete;
  StoredEntryBytes& operator=(const StoredEntryBytes&) = delete;

  // False for an entry without stored bytes or reaching past the package.
  bool Map(IFileMapping* mapping, const PackageEntry& entry);
  const unsigned char* bytes() const { return bytes_; }
  uint32_t size() const { return size_; }

 private:
  const StoreContext& context_;
  const char* tag_;
  IFileMappingBuffer* view_ = nullptr;
  unsigned char* copy_ = nullptr;
  const unsigned char* bytes_ = nullptr;
  uint32_t size_ = 0;
};

}  // namespace FileSystem
