// One package file on disk (or in memory): loading its index, resetting it,
// appending, rewriting, clearing and condemning entries.
//
// Every operation runs under the exclusive lock on the file's first four
// bytes, so processes sharing the file take turns; the generation counter in
// the header tells a holder that its loaded index is stale. Within a process
// a mutex serialises the threads that share one PackageFile.
//
// Writes are ordered so that a writer killed at any point leaves a package
// that loads: data first, then the slot, then the header (used size and
// generation), and only then the link to a new block and the block's count.
// An in-place rewrite clears its slot before it overwrites the old bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/store_context.h"
#include "store/file_interfaces.h"
#include "store/package_format.h"

namespace FileSystem {

class PackageFile;

// An entry and the offset of the slot that holds it.
struct SlotEntry {
  uint32_t slot = 0;
  PackageEntry entry;
};

// Where the entries of packages are registered (the package manager).
class IPackageRegistry {
 public:
  // An entry just written, in the slot at `slot_offset`; false fails the load.
  virtual bool Register(PackageFile* package, uint32_t slot_offset, const PackageEntry& entry) = 0;
  // The version registered for an id in any package; 0 when none.
  virtual uint16_t RegisteredVersion(uint64_t file_id) = 0;
  // The id's content was found damaged.
  virtual void Forget(uint64_t file_id) = 0;
  // Nothing registered from the package is valid any more (it was reset, or
  // its index could not be loaded again).
  virtual void ForgetPackage(PackageFile* package) = 0;
  // The package's index as just loaded: what was registered from it before
  // goes, these entries come. A registry read by other threads meanwhile
  // does it in one step, so that an entry the package still holds never
  // seems absent.
  virtual bool ReplacePackage(PackageFile* package, const std::vector<SlotEntry>& entries) {
    ForgetPackage(package);
    for (const SlotEntry& e : entries)
      if (!Register(package, e.slot, e.entry)) return false;
    return true;
  }

 protected:
  ~IPackageRegistry() = default;
};

// What loading a package's index came to.
enum class PackageLoad {
  kLoaded,    // the index was read and its entries registered
  kReset,     // the package was damaged (or new) and, being writable, is now empty
  kDamaged,   // the package is damaged and read-only, or too small to be a package
  kIoFailed,  // the file could not be locked, mapped or written, or the registry refused
};

// Loaded or reset: the package can be read (and written when writable).
inline bool Usable(PackageLoad result) { return result == PackageLoad::kLoaded || result == PackageLoad::kReset; }

// A record waiting for a batch append, with its stored bytes.
struct PendingRecord {
  PackageEntry record;
  const unsigned char* data = nullptr;
  void* cookie = nullptr;  // the caller's
};

class PackageFile {
 public:
  PackageFile(const StoreContext& context, IPackageRegistry* registry) : context_(context), registry_(registry) {}
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Takes the mapping (released with the package).
  void Attach(IFileMapping* mapping, const SharedString& path, bool writable);
  // Loads the index, registering every sound entry in place of what was
  // registered from the package before. A dirty header or broken first block
  // resets a writable package and is damage otherwise; a failed load leaves
  // nothing registered from the package.
  PackageLoad LoadFileList();
  // Whether the registered entries still describe the file: its header is
  // sound and carries the generation last loaded or written here. Reads the
  // header only, without the lock.
  bool IsCurrent();
  // Loads the index again when it is not current.
  bool Refresh();
  // Appends one record; succeeds without writing when the registry already
  // holds the id at that version or newer.
  bool AppendRecord(const PackageEntry& record, const unsigned char* data);
  // Appends what fits, block by block. Records found registered at their
  // version or newer move to `finished`; the ones that did not fit stay in
  // `records`. False only when the package could not be worked on at all.
  bool AppendRecordList(std::vector<PendingRecord>* records, std::vector<PendingRecord>* finished);
  // Writes a newer version of the entry in the slot: in place when its
  // allocation holds the minimum, else relocated to the end.
  bool RewriteRecord(uint32_t slot_offset, const PackageEntry& record, const unsigned char* data);
  // Zeroes bytes 8-31 of the slot when it still holds the id.
  bool ClearEntry(uint32_t slot_offset, uint64_t file_id);
  // Re-checks the slot's entry and content; when they do not hold, forgets the
  // id and marks the package damaged (used size 0xFFFFFFFF). True when condemned.
  bool Condemn(uint32_t slot_offset, uint64_t file_id);

  // Bytes of a writable package not yet used: records fill them without the
  // disk giving any more (the file is made at its whole size). 0 otherwise.
  uint64_t FreeRoom();

  IFileMapping* mapping() const { return mapping_; }
  const SharedString& path() const { return path_; }
  bool writable() const { return writable_; }
  uint32_t loaded_generation() const { return generation_; }
  void Release() { DeleteObject(context_.allocator, this); }

 private:
  class Locked;

  bool ReadHeader(PackageHeader* header);
  bool WriteHeader(const PackageHeader& header, bool flush = false);
  // A head inside the file and, past the first block, linked forwards only.
  bool ReadBlockHead(uint32_t offset, IndexBlockHead* head, bool* valid);
  bool WriteBlockHead(uint32_t offset, const IndexBlockHead& head, bool flush = false);
  bool ReadSlot(uint32_t slot_offset, PackageEntry* entry);
  bool WriteSlot(uint32_t slot_offset, const PackageEntry& entry);
  // Writes the stored bytes at `offset` and, when `terminate`, a zero byte after them.
  bool WriteData(uint32_t offset, const unsigned char* data, uint32_t size, bool terminate);

  PackageLoad LoadLocked();
  // Reads the index into `found`, resetting a damaged writable package.
  PackageLoad ReadIndexLocked(std::vector<SlotEntry>* found);
  bool ResetLocked();
  bool DetectChangeLocked();
  // The last block of the chain and the first one with a free slot (0: none).
  bool FindFreeSlotLocked(uint32_t* last_block, IndexBlockHead* last_head, uint32_t* free_block,
                          IndexBlockHead* free_head);
  // Writes data, slot and header for a record placed at `offset`, allocated `allocation`.
  PackageEntry PlaceEntry(const PackageEntry& record, uint32_t offset, uint32_t allocation, uint32_t minimal);

  // The header's generation as this holder last saw it, and the one change
  // detection compares with (one more after a chain was cut, to reload).
  void SetGeneration(uint32_t seen, uint32_t compared);

  StoreContext context_;
  IPackageRegistry* registry_;
  IFileMapping* mapping_ = nullptr;
  IFileMappingBuffer* header_view_ = nullptr;  // kept for IsCurrent
  SharedString path_;
  uint32_t generation_ = 0;
  std::atomic<uint32_t> seen_generation_{0};
  bool writable_ = false;
  std::mutex lock_;  // guards the mapping, generation_ and every read or change of the file's bytes
};

}  // namespace FileSystem
