/*
 * Turns a package entry into a readable file, picking the cheapest reader its flags, codec and
 * size permit. OpenPackagedEntry settles deleted, asynchronous, empty and large plain entries
 * first. Others are mapped, unscrambled if needed, stripped of a loose-file prefix, then
 * uncompressed, served from the view or copied. StoredEntryBytes does only the mapping and
 * unscrambling, and owns what it holds until it is destroyed.
 */
#include "store/entry_reader.h"

#include <cstring>

#include "store/compresser.h"
#include "store/packaged_files.h"
#include "store/scrambler.h"

namespace FileSystem {

namespace {
constexpr const char* kTag = "FileSystem::PackageManager::OpenReadFile";

OpenedEntry Opened(IReadFile* file) {
  OpenedEntry opened;
  opened.file = file;
  opened.status = file != nullptr ? EntryOpen::kOk : EntryOpen::kNoMemory;
  return opened;
}

OpenedEntry Failed(EntryOpen status) {
  OpenedEntry opened;
  opened.status = status;
  return opened;
}

// Takes over `buffer`, the start of the allocation, while `content` may lie further in, behind a
// prefix. If the file cannot be made the buffer is freed here, so callers must not free it again.
OpenedEntry OverBuffer(const StoreContext& context, unsigned char* buffer, unsigned char* content, uint32_t size) {
  IReadFile* file = NewObject<MemoryFile>(context.allocator, kTag, __LINE__, context, buffer, content, size);
  if (file == nullptr) context.Free(buffer);
  return Opened(file);
}
}  // namespace

OpenedEntry OpenPackagedEntry(const StoreContext& context, IFileMapping* package, const PackageEntry& entry,
                              bool asynchronous) {
  // Tested before the package pointer, so a deleted entry is absent rather than damaged even
  // without a mapping.
  if ((entry.flags & kEntryDeleted) != 0) return Failed(EntryOpen::kAbsent);
  if (package == nullptr) return Failed(EntryOpen::kDamaged);
  const uint8_t codec = entry.Codec();

  if (asynchronous) {
    auto* file = NewObject<AsynchronismReadPackagedFile>(context.allocator, kTag, __LINE__, context, package,
                                                         entry.file_id, entry.offset, entry.stored_size,
                                                         entry.uncompressed_size, codec, entry.flags);
    if (file != nullptr) file->Start();
    return Opened(file);
  }
  // A single zero byte gives the empty file a valid, terminated content pointer.
  if (entry.uncompressed_size == 0) {
    auto* empty = static_cast<unsigned char*>(context.Alloc(1, kTag, __LINE__));
    if (empty == nullptr) return Failed(EntryOpen::kNoMemory);
    empty[0] = 0;
    return OverBuffer(context, empty, empty, 0);
  }
  // Only bytes stored exactly as they are read can be streamed. A plain entry of 0x100000 bytes
  // goes this way; one byte less is mapped below.
  if (codec == kCompressNone && !entry.IsScrambled() && entry.uncompressed_size >= kStreamedEntrySize) {
    return Opened(NewObject<UnCompressPackagedFile>(context.allocator, kTag, __LINE__, context, package, entry.offset,
                                                    entry.stored_size, entry.IsLooseFile(), entry.IsTerminated()));
  }
  const bool terminated = entry.IsTerminated();
  // A terminated entry has a zero byte after its stored bytes, which is mapped too so that it can
  // be checked: 100 stored bytes give a span of 101.
  const uint64_t span = uint64_t(entry.stored_size) + (terminated ? 1 : 0);
  if (entry.stored_size == 0 || entry.offset + span > package->GetSize()) return Failed(EntryOpen::kDamaged);

  IFileMappingBuffer* view = package->MapView(entry.offset, static_cast<uint32_t>(span), true, false);
  if (view == nullptr) return Failed(EntryOpen::kNoMemory);
  const unsigned char* stored = view->GetBuffer();
  unsigned char* copy = nullptr;
  // Lets go of whatever is held at that moment. `view` must be nulled after an early release, or
  // it would be released twice here.
  auto give_up = [&](EntryOpen status) {
    if (view != nullptr) view->Release();
    context.Free(copy);
    return Failed(status);
  };
  // Unscrambling works in place, so it needs a private copy instead of the mapped view. The extra
  // zero byte lets that copy serve directly as terminated content later.
  if (entry.IsScrambled()) {
    copy = static_cast<unsigned char*>(context.Alloc(size_t(entry.stored_size) + 1, kTag, __LINE__));
    if (copy == nullptr) return give_up(EntryOpen::kNoMemory);
    std::memcpy(copy, stored, entry.stored_size);
    copy[entry.stored_size] = 0;
    view->Release();
    view = nullptr;
    ScrambleBuffer(entry.file_id, copy, entry.stored_size);
    stored = copy;
  }

  // The first byte decides the prefix length, so this has to follow the unscrambling. The earlier
  // check for a zero stored size guarantees that the byte exists.
  uint32_t prefix = entry.IsLooseFile() ? LooseFilePrefixLength(stored[0]) : 0;
  if (prefix > entry.stored_size) return give_up(EntryOpen::kDamaged);
  const unsigned char* content = stored + prefix;
  const uint32_t content_length = entry.stored_size - prefix;

  if (codec != kCompressNone) {
    unsigned char* plain = nullptr;
    Compresser compresser(context);
    // Running out of memory must not be reported as damage, because damage makes the caller run
    // the condemn check on the slot.
    if (!compresser.Uncompress(content, content_length, codec, &plain, entry.uncompressed_size, 0))
      return give_up(compresser.out_of_memory() ? EntryOpen::kNoMemory : EntryOpen::kDamaged);
    give_up(EntryOpen::kOk);  // the stored bytes are no longer needed
    return OverBuffer(context, plain, plain, entry.uncompressed_size);
  }
  // The prefix is not content: 104 stored bytes with a prefix of 4 must match an uncompressed size
  // of 100.
  if (content_length != entry.uncompressed_size) return give_up(EntryOpen::kDamaged);
  if (copy != nullptr) return OverBuffer(context, copy, copy + prefix, content_length);
  // The view is served directly only if the content is 4-byte aligned and really ends in zero.
  // `terminated` comes first because without it the byte after the content was not mapped.
  // Anything else is copied below.
  if (terminated && reinterpret_cast<uintptr_t>(content) % 4 == 0 && content[content_length] == 0) {
    IReadFile* file =
        NewObject<PackagedFile>(context.allocator, kTag, __LINE__, context, view, content, content_length);
    if (file == nullptr) view->Release();
    return Opened(file);
  }
  auto* buffer = static_cast<unsigned char*>(context.Alloc(size_t(content_length) + 1, kTag, __LINE__));
  if (buffer == nullptr) return give_up(EntryOpen::kNoMemory);
  std::memcpy(buffer, content, content_length);
  buffer[content_length] = 0;
  view->Release();
  return OverBuffer(context, buffer, buffer, content_length);
}

StoredEntryBytes::~StoredEntryBytes() {
  if (view_ != nullptr) view_->Release();
  context_.Free(copy_);
}

// Call it once per object, since a second call would overwrite `view_` without releasing it. Read
// bytes() only after true: when the copy cannot be allocated, it still points at the scrambled
// view. The destructor cleans up after a failure.
bool StoredEntryBytes::Map(IFileMapping* mapping, const PackageEntry& entry) {
  if (mapping == nullptr || entry.stored_size == 0) return false;
  if (uint64_t(entry.offset) + entry.stored_size > mapping->GetSize()) return false;
  view_ = mapping->MapView(entry.offset, entry.stored_size, true, false);
  if (view_ == nullptr) return false;
  bytes_ = view_->GetBuffer();
  size_ = entry.stored_size;
  if (!entry.IsScrambled()) return true;
  copy_ = static_cast<unsigned char*>(context_.Alloc(size_t(size_) + 1, tag_, __LINE__));
  if (copy_ == nullptr) return false;
  std::memcpy(copy_, bytes_, size_);
  copy_[size_] = 0;
  view_->Release();
  view_ = nullptr;
  ScrambleBuffer(entry.file_id, copy_, size_);
  bytes_ = copy_;
  return true;
}

}  // namespace FileSystem
