/*
 * Keeps a package file's chain of index blocks and its record data, reached through short-lived
 * mapped views. Public operations that load or change the file take Locked first, and the methods
 * ending in Locked rely on the caller holding it. Before appending or rewriting,
 * DetectChangeLocked compares the header's generation with the loaded one and reloads the index
 * into the registry when they differ, so version checks run against the current content. Changes
 * then write data, slots and header in a fixed order, record the new generation with SetGeneration
 * and register the entry. Damage found while loading either resets a writable package or cuts the
 * chain after the last sound block.
 */
#include "store/package_file.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "store/file_mapping.h"

namespace FileSystem {

// The in-process mutex, then the byte-range lock of the file.
class PackageFile::Locked {
 public:
  explicit Locked(PackageFile* package)
      : guard_(package->lock_), file_(package->mapping_ != nullptr ? package->mapping_->GetFileDescriptor() : -1) {
    // Without a mapping the mutex is still held but ok() is false, so callers must test it before
    // touching the file.
    ok_ = package->mapping_ != nullptr && file_.Lock();
  }
  bool ok() const { return ok_; }

 private:
  // The order of these members matters: the mutex is taken first and given back last, so threads
  // of one process never compete for the file lock through the same package.
  std::lock_guard<std::mutex> guard_;
  FileLock file_;
  bool ok_ = false;
};

// The view goes before the mapping it was made from.
PackageFile::~PackageFile() {
  if (header_view_ != nullptr) header_view_->Release();
  if (mapping_ != nullptr) mapping_->Release();
}

// Takes no lock and loads nothing: no other thread may use the package meanwhile, and LoadFileList
// has to follow before the registry knows its entries.
void PackageFile::Attach(IFileMapping* mapping, const SharedString& path, bool writable) {
  if (header_view_ != nullptr) header_view_->Release();
  header_view_ = nullptr;
  if (mapping_ != nullptr) mapping_->Release();
  mapping_ = mapping;
  path_ = path;
  writable_ = writable && mapping != nullptr && mapping->IsWritable();
  // A file no larger than the header gets no lasting view, and ReadIndexLocked reports it as
  // damaged.
  if (mapping_ != nullptr && mapping_->GetSize() > kPackageHeaderSize)
    header_view_ = mapping_->MapView(0, kPackageHeaderSize, true, false);
}

// The two values differ only after a cut chain. The seen one is atomic because IsCurrent reads it
// without the lock; the compared one is used only under the lock.
void PackageFile::SetGeneration(uint32_t seen, uint32_t compared) {
  seen_generation_.store(seen);
  generation_ = compared;
}

bool PackageFile::IsCurrent() {
  if (mapping_ == nullptr) return false;
  PackageHeader header;
  if (header_view_ != nullptr)
    header = PackageHeader::Decode(header_view_->GetBuffer());
  else if (!ReadHeader(&header))
    return false;
  // A header torn by a writer in the middle of it fails its check: the
  // caller reloads under the lock and reads it whole.
  return header.IsValid(mapping_->GetSize()) && header.generation == seen_generation_.load();
}

// True also when the reload ended in a reset, in which case the package is usable but empty.
bool PackageFile::Refresh() {
  if (mapping_ == nullptr) return false;
  Locked locked(this);
  if (!locked.ok()) return false;
  if (IsCurrent()) return true;  // another thread reloaded meanwhile
  return Usable(LoadLocked());
}

// ---- small views ----

bool PackageFile::ReadHeader(PackageHeader* header) {
  Held<IFileMappingBuffer> view(mapping_->MapView(0, kPackageHeaderSize, true, false));
  if (!view) return false;
  *header = PackageHeader::Decode(view->GetBuffer());
  return true;
}

// Takes the mutex only, not the file lock, so the result is a snapshot that another process may
// change at once. It must not be called while Locked is held, since the mutex is not recursive.
uint64_t PackageFile::FreeRoom() {
  std::lock_guard<std::mutex> guard(lock_);
  PackageHeader header;
  if (!writable_ || mapping_ == nullptr || !ReadHeader(&header) || header.used_size == kCondemnedUsedSize) return 0;
  const uint32_t size = mapping_->GetSize();
  // A used size beyond the file gives 0 instead of wrapping around; 400 used of 1000 gives 600.
  // Rounding and new index blocks are not taken off.
  return header.used_size < size ? size - header.used_size : 0;
}

bool PackageFile::WriteHeader(const PackageHeader& header, bool flush) {
  Held<IFileMappingBuffer> view(mapping_->MapView(0, kPackageHeaderSize, true, true));
  if (!view) return false;
  unsigned char bytes[kPackageHeaderSize];
  // The header is encoded aside and then copied, so the mapped bytes change in one short step.
  header.Encode(bytes);
  std::memcpy(view->GetBuffer(), bytes, sizeof(bytes));
  return !flush || view->Flush();
}

// Gives two answers: the return value tells whether the file could be mapped, `valid` whether the
// block is sound. An offset outside the file is therefore damage, which callers can reset or cut,
// and not an I/O failure.
bool PackageFile::ReadBlockHead(uint32_t offset, IndexBlockHead* head, bool* valid) {
  uint32_t size = mapping_->GetSize();
  *valid = false;
  // The sum is made in 64 bits, since an offset near 0xFFFFFFFF would wrap to a small number and
  // pass.
  if (offset < kPackageHeaderSize || uint64_t(offset) + kIndexBlockHeadSize > size) return true;
  Held<IFileMappingBuffer> view(mapping_->MapView(offset, kIndexBlockHeadSize, true, false));
  if (!view) return false;
  *head = IndexBlockHead::Decode(view->GetBuffer());
  // Every slot must lie inside the file.
  *valid = head->IsValid() && SlotOffset(offset, head->capacity) <= size;
  return true;
}

bool PackageFile::WriteBlockHead(uint32_t offset, const IndexBlockHead& head, bool flush) {
  Held<IFileMappingBuffer> view(mapping_->MapView(offset, kIndexBlockHeadSize, true, true));
  if (!view) return false;
  unsigned char bytes[kIndexBlockHeadSize];
  head.Encode(bytes);
  std::memcpy(view->GetBuffer(), bytes, sizeof(bytes));
  return !flush || view->Flush();
}

bool PackageFile::ReadSlot(uint32_t slot_offset, PackageEntry* entry) {
  // No slot can lie before the end of the first block's head, so a smaller offset is refused.
  if (slot_offset < kPackageHeaderSize + kIndexBlockHeadSize ||
      uint64_t(slot_offset) + kEntrySize > mapping_->GetSize())
    return false;
  Held<IFileMappingBuffer> view(mapping_->MapView(slot_offset, kEntrySize, true, false));
  if (!view) return false;
  *entry = PackageEntry::Decode(view->GetBuffer());
  return true;
}

// Does not check the offset itself: callers pass a slot of a block already checked against the
// file size, or one that ReadSlot has accepted.
bool PackageFile::WriteSlot(uint32_t slot_offset, const PackageEntry& entry) {
  Held<IFileMappingBuffer> view(mapping_->MapView(slot_offset, kEntrySize, true, true));
  if (!view) return false;
  unsigned char bytes[kEntrySize];
  entry.Encode(bytes);
  std::memcpy(view->GetBuffer(), bytes, sizeof(bytes));
  return true;
}

bool PackageFile::WriteData(uint32_t offset, const unsigned char* data, uint32_t size, bool terminate) {
  // The terminator lies outside the stored size: 5 bytes with a terminator map 6 and put the zero
  // at index 5. An empty record may still need that one byte, and its data may then be null.
  uint32_t span = size + (terminate ? 1 : 0);
  if (span == 0) return true;
  if (size != 0 && data == nullptr) return false;
  Held<IFileMappingBuffer> view(mapping_->MapView(offset, span, true, true));
  if (!view) return false;
  if (size != 0) std::memcpy(view->GetBuffer(), data, size);
  if (terminate) view->GetBuffer()[size] = 0;
  return true;
}

// ---- loading and resetting ----

PackageLoad PackageFile::LoadFileList() {
  if (mapping_ == nullptr) return PackageLoad::kIoFailed;
  Locked locked(this);
  if (!locked.ok()) return PackageLoad::kIoFailed;
  return LoadLocked();
}

// The index is collected first and handed to the registry in one call. After a reset the list is
// empty, so that call drops whatever was registered from the package.
PackageLoad PackageFile::LoadLocked() {
  std::vector<SlotEntry> found;
  PackageLoad result = ReadIndexLocked(&found);
  if (Usable(result) && !registry_->ReplacePackage(this, found)) result = PackageLoad::kIoFailed;
  // After a failed load nothing registered from the package can be vouched for.
  if (!Usable(result)) registry_->ForgetPackage(this);
  return result;
}

// Walks the block chain, collecting sound entries and the highest byte they cover, and then judges
// the header's used size by that. A bad first block or too small a used size means a reset, a bad
// later block only a cut.
PackageLoad PackageFile::ReadIndexLocked(std::vector<SlotEntry>* found) {
  const uint32_t size = mapping_->GetSize();
  if (size <= kPackageHeaderSize) return PackageLoad::kDamaged;
  auto reset = [&]() {
    // Entries collected so far belong to the content about to be dropped.
    found->clear();
    if (!writable_ || size < kEmptyPackageSize) return PackageLoad::kDamaged;
    return ResetLocked() ? PackageLoad::kReset : PackageLoad::kIoFailed;
  };

  PackageHeader header;
  if (!ReadHeader(&header)) return PackageLoad::kIoFailed;
  if (!header.IsValid(size)) {
    STORE_LOG(context_, kLogInfo, "Package file \"%s\" is dirty.", path_.c_str());
    return reset();
  }

  // Everything is read before anything is registered: the used size must
  // cover every block and every entry found, or the next append would write
  // over them.
  uint64_t covered = kPackageHeaderSize;
  uint32_t previous = 0;
  IndexBlockHead previous_head;
  bool cut = false;
  uint32_t offset = kPackageHeaderSize;
  while (offset != 0) {
    IndexBlockHead head;
    bool valid = false;
    if (!ReadBlockHead(offset, &head, &valid)) return PackageLoad::kIoFailed;
    // Blocks are only ever linked forwards; anything else would loop.
    if (previous != 0 && offset <= previous) valid = false;
    if (!valid) {
      STORE_LOG(context_, kLogInfo, "Package file index array of \"%s\" is not correct.", path_.c_str());
      if (previous == 0) return reset();
      cut = true;  // keep what was read
      break;
    }
    covered = std::max(covered, SlotOffset(offset, head.capacity));
    if (head.count > 0) {
      // One view covers all filled slots of the block; slots past the count are not looked at.
      Held<IFileMappingBuffer> slots(
          mapping_->MapView(offset + kIndexBlockHeadSize, head.count * kEntrySize, true, false));
      if (!slots) return PackageLoad::kIoFailed;
      const unsigned char* bytes = slots->GetBuffer();
      for (uint32_t i = 0; i < head.count; ++i) {
        PackageEntry entry = PackageEntry::Decode(bytes + size_t(i) * kEntrySize);
        // An entry whose data would run past the end of the file is left out by itself; the rest
        // of the block is still read.
        bool inside = uint64_t(entry.offset) + entry.stored_size <= size;
        if (!entry.CheckIsRight() || !inside) {
          STORE_LOG(context_, kLogInfo, "Package file index of \"%s\" is not correct.", path_.c_str());
          continue;
        }
        // A cleared slot (version 0) holds no file.
        if (entry.version == 0) continue;
        // The whole allocation counts, not just the stored bytes: offset 1000 with 64 allocated
        // and 50 stored covers up to 1064, where the next record may begin.
        covered = std::max(covered, uint64_t(entry.offset) + std::max(entry.allocated_size, entry.stored_size));
        found->push_back(SlotEntry{static_cast<uint32_t>(SlotOffset(offset, i)), entry});
      }
    }
    previous = offset;
    previous_head = head;
    offset = head.next;
  }
  // Appending starts at the used size, so a smaller value than the covered one would put new data
  // over existing entries.
  if (header.used_size < covered) {
    STORE_LOG(context_, 0, "Package file \"%s\" is dirty.", path_.c_str());
    return reset();
  }

  if (cut) {
    // Cut the chain after the last sound block; the next change reloads.
    if (writable_) {
      previous_head.next = 0;
      WriteBlockHead(previous, previous_head);
    }
    // With generation 7 this stores 7 as seen and 8 as compared: IsCurrent stays true and readers
    // do not reload over and over, while the next DetectChangeLocked finds a difference and reads
    // the index again.
    SetGeneration(header.generation, header.generation + 1);
  } else {
    SetGeneration(header.generation, header.generation);
  }
  return PackageLoad::kLoaded;
}

bool PackageFile::ResetLocked() {
  if (!writable_ || mapping_->GetSize() < kEmptyPackageSize) return false;
  // The generation goes on from a header that can still be read (a condemned
  // one): starting again at 0 could bring it back to a number another holder
  // loaded, and that holder would trust its index of the old content.
  PackageHeader old;
  if (!ReadHeader(&old)) return false;
  // Only the magic and the check are compared, not the used size, so a condemned header still
  // hands on its generation: 7 becomes 8.
  const uint32_t generation = old.magic == kPackageMagic && old.check == old.ComputeCheck() ? old.generation + 1 : 0;
  IndexBlockHead first;
  first.capacity = kIndexBlockCapacity;
  // The block first: a writer dying in between leaves a dirty header, reset again.
  if (!WriteBlockHead(kPackageHeaderSize, first, true)) return false;
  PackageHeader header;
  header.magic = kPackageMagic;
  header.used_size = kEmptyPackageSize;
  header.generation = generation;
  if (!WriteHeader(header, true)) return false;
  SetGeneration(generation, generation);
  return true;
}

// True means the registry matches the file and changes may go on. That includes a package that was
// just reset, so callers must look up versions and slots after this call, not before.
bool PackageFile::DetectChangeLocked() {
  const uint32_t size = mapping_->GetSize();
  PackageHeader header;
  if (!ReadHeader(&header)) return false;
  if (header.IsValid(size) && header.generation == generation_) return true;
  if (!Usable(LoadLocked())) {
    STORE_LOG(context_, kLogWarning, "Load file list of \"%s\" failed.", path_.c_str());
    return false;
  }
  if (!ReadHeader(&header)) return false;
  if (!header.IsValid(size)) {
    STORE_LOG(context_, kLogWarning, "The package file header of \"%s\" is not correct.", path_.c_str());
    return false;
  }
  // After a load that cut the chain the compared generation is one ahead, so this returns false
  // and the change is refused; the next attempt loads again.
  return header.generation == generation_;
}

// True with `free_block` 0 means that every block is full, and `last_block` is then the end of the
// chain to link a new one to. When a free slot is found, `last_block` is merely the full block
// before it, or untouched if there is none. 0 cannot be a real block, as the header lies there.
bool PackageFile::FindFreeSlotLocked(uint32_t* last_block, IndexBlockHead* last_head, uint32_t* free_block,
                                     IndexBlockHead* free_head) {
  *free_block = 0;
  uint32_t previous = 0;
  uint32_t offset = kPackageHeaderSize;
  while (offset != 0) {
    IndexBlockHead head;
    bool valid = false;
    if (!ReadBlockHead(offset, &head, &valid)) return false;
    if (previous != 0 && offset <= previous) valid = false;
    if (!valid) {
      STORE_LOG(context_, kLogWarning, "The package file index array of \"%s\" is not correct.", path_.c_str());
      return false;
    }
    if (head.count < head.capacity) {
      *free_block = offset;
      *free_head = head;
      return true;
    }
    *last_block = offset;
    *last_head = head;
    previous = offset;
    offset = head.next;
  }
  return true;
}

// Only fills in the entry in memory; the callers do the writing. A stored size below the minimum
// leaves room for a zero byte, which the terminated flag tells WriteData to add.
PackageEntry PackageFile::PlaceEntry(const PackageEntry& record, uint32_t offset, uint32_t allocation,
                                     uint32_t minimal) {
  PackageEntry entry = record;
  entry.offset = offset;
  entry.allocated_size = allocation;
  if (record.stored_size < minimal)
    entry.flags |= kEntryTerminated;
  else
    entry.flags &= static_cast<uint8_t>(~kEntryTerminated);
  // Computed last, once offset, allocation and flags have their final values.
  entry.entry_check = entry.ComputeCheck();
  return entry;
}

// ---- appending ----

bool PackageFile::AppendRecord(const PackageEntry& record, const unsigned char* data) {
  if (mapping_ == nullptr) return false;
  const uint32_t size = mapping_->GetSize();
  const uint32_t minimal = MinimalAllocation(record);
  uint32_t allocation = SingleRuleAllocation(record.allocated_size, minimal, size);
  if (size <= kPackageHeaderSize) {
    STORE_LOG(context_, kLogWarning, "file size is less than package file header when add package to file \"%s\".",
              path_.c_str());
    return false;
  }
  if (record.stored_size != 0 && data == nullptr) return false;
  Locked locked(this);
  if (!locked.ok()) {
    STORE_LOG(context_, kLogWarning, "lock file \"%s\" failed.", path_.c_str());
    return false;
  }
  // This comes before the version lookup because a reload may change what the registry holds.
  if (!writable_ || !DetectChangeLocked()) return false;
  if (registry_->RegisteredVersion(record.file_id) >= record.version) return true;

  PackageHeader header;
  if (!ReadHeader(&header)) return false;
  // Records start on multiples of 8: a used size of 1001 places the next one at 1008.
  uint32_t place = RoundUp8(header.used_size);
  // The preferred allocation may be larger than needed, so near the end of the file the minimum is
  // tried before giving up.
  if (uint64_t(place) + allocation > size) allocation = minimal;
  if (uint64_t(place) + allocation > size) return false;

  uint32_t last_block = 0, block = 0;
  IndexBlockHead last_head, head;
  if (!FindFreeSlotLocked(&last_block, &last_head, &block, &head)) return false;
  uint32_t new_block = 0;
  uint32_t data_offset = place;
  // All blocks are full: a new block goes to the free place and the record's data right behind it.
  if (block == 0) {
    if (uint64_t(place) + kIndexBlockSize + allocation > size) return false;
    new_block = place;
    data_offset = place + kIndexBlockSize;
    block = new_block;
    head = IndexBlockHead{};
    head.capacity = kIndexBlockCapacity;
  }

  PackageEntry entry = PlaceEntry(record, data_offset, allocation, minimal);
  if (!WriteData(data_offset, data, record.stored_size, (entry.flags & kEntryTerminated) != 0)) return false;
  if (new_block != 0 && !WriteBlockHead(new_block, head)) return false;
  uint32_t slot = static_cast<uint32_t>(SlotOffset(block, head.count));
  if (!WriteSlot(slot, entry)) return false;
  // Claims the data and any new block together, so both are covered before anything refers to
  // them.
  header.used_size = data_offset + allocation;
  header.generation += 1;
  if (!WriteHeader(header)) return false;
  SetGeneration(header.generation, header.generation);
  // The new block is linked only now that its head, still with its old count, is in the file. A
  // writer stopping before this loses the space but keeps a sound chain.
  if (new_block != 0) {
    last_head.next = new_block;
    if (!WriteBlockHead(last_block, last_head)) return false;
  }
  // Loading reads only as many slots as the count says, so this step is what makes the new entry
  // visible.
  head.count += 1;
  if (!WriteBlockHead(block, head)) return false;
  registry_->Register(this, slot, entry);
  return true;
}

// Each round fills the free slots of one block and ends with a single header update for all its
// records. When a write fails midway, the rounds already completed stay in `finished` and the
// others in `records`.
bool PackageFile::AppendRecordList(std::vector<PendingRecord>* records, std::vector<PendingRecord>* finished) {
  if (mapping_ == nullptr || records == nullptr || finished == nullptr) return false;
  const uint32_t size = mapping_->GetSize();
  Locked locked(this);
  if (!locked.ok()) {
    STORE_LOG(context_, kLogWarning, "lock file \"%s\" failed.", path_.c_str());
    return false;
  }
  if (!writable_ || size <= kPackageHeaderSize || !DetectChangeLocked()) return false;

  // Another holder may have written some of them meanwhile.
  std::vector<PendingRecord> pending;
  for (PendingRecord& r : *records) {
    if (registry_->RegisteredVersion(r.record.file_id) >= r.record.version)
      finished->push_back(r);
    else
      pending.push_back(r);
  }
  records->swap(pending);

  while (!records->empty()) {
    PackageHeader header;
    if (!ReadHeader(&header)) return false;
    uint32_t place = RoundUp8(header.used_size);
    uint32_t last_block = 0, block = 0;
    IndexBlockHead last_head, head;
    if (!FindFreeSlotLocked(&last_block, &last_head, &block, &head)) return false;
    uint32_t new_block = 0;
    uint64_t running = place;
    if (block == 0) {
      // No room even for a block: the remaining records stay with the caller and the result is
      // still true.
      if (uint64_t(place) + kIndexBlockSize > size) break;
      new_block = place;
      block = new_block;
      head = IndexBlockHead{};
      head.capacity = kIndexBlockCapacity;
      running += kIndexBlockSize;
    }

    // Take the following records, back to back, while slots and space last.
    std::vector<PackageEntry> placed;
    // Stops at the first record that does not fit, even if a later one would, because placed[i]
    // must belong to (*records)[i] and the taken records are erased from the front. With 60 of 64
    // slots filled a round takes at most 4.
    for (size_t i = 0; i < records->size() && head.count + placed.size() < head.capacity; ++i) {
      const PackageEntry& record = (*records)[i].record;
      uint32_t minimal = MinimalAllocation(record);
      uint32_t allocation = BatchRuleAllocation(record.allocated_size, minimal);
      if (running + allocation > size || running + allocation > 0xFFFFFFFFull) break;
      if (record.stored_size != 0 && (*records)[i].data == nullptr) break;
      placed.push_back(PlaceEntry(record, static_cast<uint32_t>(running), allocation, minimal));
      running += allocation;
    }
    // Nothing has been written in this round yet, so a new block planned above simply does not
    // come about.
    if (placed.empty()) break;

    for (size_t i = 0; i < placed.size(); ++i) {
      if (!WriteData(placed[i].offset, (*records)[i].data, placed[i].stored_size,
                     (placed[i].flags & kEntryTerminated) != 0))
        return false;
    }
    if (new_block != 0 && !WriteBlockHead(new_block, head)) return false;
    for (size_t i = 0; i < placed.size(); ++i) {
      if (!WriteSlot(static_cast<uint32_t>(SlotOffset(block, head.count + static_cast<uint32_t>(i))), placed[i]))
        return false;
    }
    // Covers the new block, if there is one, and all the round's allocations at once, with one
    // step of the generation.
    header.used_size = static_cast<uint32_t>(running);
    header.generation += 1;
    if (!WriteHeader(header)) return false;
    SetGeneration(header.generation, header.generation);
    if (new_block != 0) {
      last_head.next = new_block;
      if (!WriteBlockHead(last_block, last_head)) return false;
    }
    // The count before the round gives the first slot used, needed for registering after the count
    // has been raised.
    uint32_t first_slot = head.count;
    head.count += static_cast<uint32_t>(placed.size());
    if (!WriteBlockHead(block, head)) return false;
    for (size_t i = 0; i < placed.size(); ++i) {
      registry_->Register(this, static_cast<uint32_t>(SlotOffset(block, first_slot + static_cast<uint32_t>(i))),
                          placed[i]);
      finished->push_back((*records)[i]);
    }
    records->erase(records->begin(), records->begin() + static_cast<std::ptrdiff_t>(placed.size()));
  }
  return true;
}

// ---- rewriting, clearing, condemning ----

bool PackageFile::RewriteRecord(uint32_t slot_offset, const PackageEntry& record, const unsigned char* data) {
  if (mapping_ == nullptr) return false;
  const uint32_t size = mapping_->GetSize();
  const uint32_t minimal = MinimalAllocation(record);
  uint32_t allocation = SingleRuleAllocation(record.allocated_size, minimal, size);
  if (size <= kPackageHeaderSize) {
    STORE_LOG(context_, kLogWarning, "file size is less than package file header when modify package to file \"%s\".",
              path_.c_str());
    return false;
  }
  if (record.stored_size != 0 && data == nullptr) return false;
  Locked locked(this);
  if (!locked.ok() || !writable_) return false;
  PackageHeader header;
  // Checked before change detection, which would reset a writable package with a dirty header;
  // here the rewrite fails instead.
  if (!ReadHeader(&header) || !header.IsValid(size)) return false;
  if (!DetectChangeLocked()) return false;
  if (registry_->RegisteredVersion(record.file_id) >= record.version) return true;

  PackageEntry slot;
  // Read after a possible reload, since the slot may by now hold another file or nothing.
  if (!ReadSlot(slot_offset, &slot) || slot.file_id != record.file_id || !slot.CheckIsRight()) return false;
  if (!ReadHeader(&header)) return false;

  PackageEntry entry;
  // An allocation of 64 takes a new version needing 48, but one needing 72 is relocated.
  bool in_place = slot.allocated_size >= minimal && uint64_t(slot.offset) + minimal <= size;
  if (in_place) {
    entry = PlaceEntry(record, slot.offset, slot.allocated_size, minimal);
    // The slot is cleared while the old bytes are overwritten: a writer dying
    // meanwhile leaves the file absent, not an entry failing its check.
    PackageEntry cleared;
    cleared.file_id = record.file_id;
    cleared.entry_check = cleared.ComputeCheck();
    // If a later step fails, the slot stays cleared and loading skips it.
    if (!WriteSlot(slot_offset, cleared)) return false;
    if (!WriteData(entry.offset, data, record.stored_size, (entry.flags & kEntryTerminated) != 0)) return false;
    if (!WriteSlot(slot_offset, entry)) return false;
    header.generation += 1;
    if (!WriteHeader(header)) return false;
  } else {
    // The old entry remains valid in its slot until the new data is written and its space claimed.
    uint32_t place = RoundUp8(header.used_size);
    if (uint64_t(place) + allocation > size) allocation = minimal;
    if (uint64_t(place) + allocation > size) return false;
    entry = PlaceEntry(record, place, allocation, minimal);
    if (!WriteData(place, data, record.stored_size, (entry.flags & kEntryTerminated) != 0)) return false;
    // The space is claimed before the slot points at it.
    header.used_size = place + allocation;
    header.generation += 1;
    if (!WriteHeader(header)) return false;
    if (!WriteSlot(slot_offset, entry)) return false;
  }
  SetGeneration(header.generation, header.generation);
  registry_->Register(this, slot_offset, entry);
  return true;
}

// The cleared slot keeps its id, so RewriteRecord can still find it there. Neither the registry
// nor the header is changed here.
bool PackageFile::ClearEntry(uint32_t slot_offset, uint64_t file_id) {
  if (mapping_ == nullptr) return false;
  Locked locked(this);
  if (!locked.ok() || !writable_) return false;
  PackageEntry slot;
  if (!ReadSlot(slot_offset, &slot) || slot.file_id != file_id) return false;
  PackageEntry cleared;
  cleared.file_id = file_id;
  cleared.entry_check = cleared.ComputeCheck();
  return WriteSlot(slot_offset, cleared);
}

// Returns false when the entry proves sound, and also when the check could not be made for want of
// a mapping or lock. A slot that cannot be read, holds another id or fails its own check counts as
// damaged.
bool PackageFile::Condemn(uint32_t slot_offset, uint64_t file_id) {
  if (mapping_ == nullptr) return false;
  Locked locked(this);
  if (!locked.ok()) return false;
  const uint32_t size = mapping_->GetSize();
  PackageEntry slot;
  if (ReadSlot(slot_offset, &slot) && slot.file_id == file_id && slot.CheckIsRight()) {
    if (slot.stored_size == 0) {
      // An entry without stored bytes has nothing to sum up, so it is sound only with a content
      // check of 0.
      if (slot.content_check == 0) return false;
    } else if (uint64_t(slot.offset) + slot.stored_size <= size) {
      Held<IFileMappingBuffer> view(mapping_->MapView(slot.offset, slot.stored_size, true, false));
      // The checksum runs over the bytes as stored, still compressed and scrambled. A view that
      // cannot be mapped proves nothing, and the package is condemned.
      if (view && Crc32(view->GetBuffer(), slot.stored_size) == slot.content_check) return false;
    }
  }
  // Done for read-only packages too, where the header cannot be marked but the id must no longer
  // be served from here.
  registry_->Forget(file_id);
  PackageHeader header;
  if (writable_ && ReadHeader(&header) && header.IsValid(size)) {
    header.used_size = kCondemnedUsedSize;
    // The raised generation makes other holders notice the change. It is not recorded with
    // SetGeneration, so this holder's own index stops being current as well.
    header.generation += 1;
    WriteHeader(header, true);
  }
  return true;
}

}  // namespace FileSystem
