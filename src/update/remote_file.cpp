/*
 * Receives one file's package in pieces, in whatever order they come, and serves its content
 * through a read and seek interface. Each piece is copied into a buffer of the package's size, its
 * byte range is merged into the sorted ranges, and decoding goes as far as the unbroken run from
 * byte 0 allows. Plain content becomes readable while it arrives; scrambled, compressed or
 * converted content only once the package is whole. One mutex per file guards this state, and the
 * private helpers expect it to be held already.
 */
#include "update/remote_file.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "store/compresser.h"
#include "store/package_format.h"
#include "store/record_preparation.h"
#include "store/scrambler.h"

namespace FileSystem {

namespace {
// Header, index block head and the one entry of a single file's package.
constexpr uint32_t kSingleIndexSize = kPackageHeaderSize + kIndexBlockHeadSize + kEntrySize;
}  // namespace

// ---- the list ----

RemoteFileList* RemoteFileList::Create(const StoreContext& context) {
  return NewObject<RemoteFileList>(context.allocator, "FileSystem::UpdateManager::Init", __LINE__, context);
}

// Relaxed order is enough, as the caller already holds a reference that keeps the list alive.
void RemoteFileList::AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }

void RemoteFileList::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire and release order makes the other threads' writes visible before the list is
  // destroyed.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    IMemoryAllocator* allocator = context_.allocator;
    DeleteObject(allocator, this);
  }
}

// ---- the file ----

RemoteFile::RemoteFile(const StoreContext& context, RemoteFileList* list, IFileContentConverter* converter,
                       uint64_t file_id, uint16_t version, uint32_t package_size)
    : context_(context),
      list_(list),
      converter_(converter),
      file_id_(file_id),
      version_(version),
      package_size_(package_size) {
  // This reference keeps the list, with its lock and file vector, alive until the file has taken
  // itself out in Release.
  list_->AddRef();
}

RemoteFile::~RemoteFile() { context_.Free(buffer_); }

// Destroys the file at once; files have no reference count here. List and allocator are copied to
// locals because the members die with the object, and the list's reference is dropped last, after
// its lock has been let go.
void RemoteFile::Release() {
  RemoteFileList* list = list_;
  {
    std::lock_guard<std::mutex> guard(list->lock());
    auto& files = list->files();
    files.erase(std::remove(files.begin(), files.end(), this), files.end());
  }
  IMemoryAllocator* allocator = context_.allocator;
  DeleteObject(allocator, this);
  list->Release();
}

uint32_t RemoteFile::Read(void* buffer, uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  if (buffer == nullptr || size == 0 || readable_ == nullptr || position_ >= readable_size_) return 0;
  const uint32_t count = std::min(size, readable_size_ - position_);
  std::memcpy(buffer, readable_ + position_, count);
  position_ += count;
  return count;
}

bool RemoteFile::Seek(int64_t offset, int origin) {
  std::lock_guard<std::mutex> guard(lock_);
  int64_t base = 0;
  if (origin == 1)
    base = position_;
  else if (origin == 2)
    base = content_size_;
  else if (origin != 0)
    return false;
  const int64_t target = base + offset;
  // Offsets from the end use the full content size, but the target must lie in what is readable
  // now. With 400 of 1000 bytes readable, -700 from the end lands on 300, while 0 from the end
  // fails.
  if (target < 0 || target > static_cast<int64_t>(readable_size_)) return false;
  position_ = static_cast<uint32_t>(target);
  return true;
}

uint32_t RemoteFile::Tell() {
  std::lock_guard<std::mutex> guard(lock_);
  return position_;
}

uint32_t RemoteFile::GetSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return content_size_;
}

const void* RemoteFile::GetBuffer() {
  std::lock_guard<std::mutex> guard(lock_);
  return readable_;
}

void* RemoteFile::GetWriteableBuffer() {
  std::lock_guard<std::mutex> guard(lock_);
  return const_cast<unsigned char*>(readable_);
}

bool RemoteFile::IsAsynchronous() {
  std::lock_guard<std::mutex> guard(lock_);
  return asynchronous_;
}

bool RemoteFile::IsReady() {
  std::lock_guard<std::mutex> guard(lock_);
  return ready_;
}

bool RemoteFile::IsFailed() {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

uint32_t RemoteFile::GetAvailableSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return readable_size_;
}

bool RemoteFile::IsReceiving() {
  std::lock_guard<std::mutex> guard(lock_);
  return receiving_;
}

bool RemoteFile::IsComplete() {
  std::lock_guard<std::mutex> guard(lock_);
  return complete_;
}

bool RemoteFile::IsReceiveFailed() {
  std::lock_guard<std::mutex> guard(lock_);
  return receive_failed_;
}

uint32_t RemoteFile::GetReceivedSize() {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t sum = 0;
  // The ranges never overlap, so bytes sent twice count once. The sum is in package bytes, header
  // and index included.
  for (const auto& range : ranges_) sum += range.second - range.first;
  return static_cast<uint32_t>(sum);
}

float RemoteFile::GetStatusValue() {
  std::lock_guard<std::mutex> guard(lock_);
  return status_value_;
}

bool RemoteFile::IsPackagedFile() {
  std::lock_guard<std::mutex> guard(lock_);
  return (entry_flags_ & kEntryLooseFile) == 0;
}

void RemoteFile::SetStatusValue(float value) {
  std::lock_guard<std::mutex> guard(lock_);
  status_value_ = value;
}

void RemoteFile::MarkFailed() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ready_) Fail();
}

// Prepares an unfinished file to receive its package again from nothing. The buffer is kept for
// reuse; with the ranges cleared, none of its old bytes count as received. A ready file is left
// alone, since its buffer may no longer hold the package.
void RemoteFile::Restart() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ready_) return;
  ranges_.clear();
  readable_ = nullptr;
  readable_size_ = 0;
  position_ = 0;
  content_size_ = 0;
  entry_parsed_ = false;
  failed_ = receive_failed_ = false;
  asynchronous_ = true;
  receiving_ = false;
}

void RemoteFile::Fail() {
  failed_ = true;
  receive_failed_ = true;
  receiving_ = false;
  asynchronous_ = false;
}

void RemoteFile::AddPackagedBuffer(const void* bytes, uint32_t position, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ready_ || length == 0) return;
  receiving_ = true;
  asynchronous_ = true;
  // A further piece lifts an earlier failure, and the ranges received before it still count.
  failed_ = receive_failed_ = false;
  if (buffer_ == nullptr) {
    // One byte more than the package: room for the zero after plain content.
    buffer_ = static_cast<unsigned char*>(
        context_.Alloc(size_t(package_size_) + 1, "FileSystem::RemoteFile::AddPackagedBuffer", __LINE__));
    if (buffer_ == nullptr) {
      Fail();
      return;
    }
    buffer_[package_size_] = 0;
    ranges_.clear();
  }
  // The sum is taken in 64 bits: position 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32
  // bits and pass.
  if (bytes == nullptr || uint64_t(position) + length > package_size_) {
    Fail();
    return;
  }
  std::memcpy(buffer_ + position, bytes, length);
  if (!MergeFileDataRange(position, position + length) || !Decode()) Fail();
}

// Keeps the ranges half-open, sorted and apart, joining those that overlap or merely touch. With
// [0,100) and [200,300) held, adding [100,200) leaves the single range [0,300).
bool RemoteFile::MergeFileDataRange(uint32_t begin, uint32_t end) {
  // The first range that ends at or after `begin` may touch the new one.
  auto first =
      std::lower_bound(ranges_.begin(), ranges_.end(), begin,
                       [](const std::pair<uint32_t, uint32_t>& r, uint32_t value) { return r.second < value; });
  auto last = first;
  while (last != ranges_.end() && last->first <= end) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  first = ranges_.erase(first, last);
  ranges_.insert(first, {begin, end});
  return true;
}

uint32_t RemoteFile::ContiguousFromStart() const {
  return !ranges_.empty() && ranges_.front().first == 0 ? ranges_.front().second : 0;
}

bool RemoteFile::ParseEntry() {
  const PackageHeader header = PackageHeader::Decode(buffer_);
  // The package must be exactly as long as announced, and below its entry must name the file id
  // and version asked for, so another file's package is refused.
  if (header.magic != kPackageMagic || header.check != header.ComputeCheck() || header.used_size != package_size_)
    return false;
  const PackageEntry entry = PackageEntry::Decode(buffer_ + kPackageHeaderSize + kIndexBlockHeadSize);
  if (!entry.CheckIsRight() || entry.file_id != file_id_ || entry.version != version_) return false;
  if (entry.stored_size != 0 &&
      (entry.offset < kSingleIndexSize || uint64_t(entry.offset) + entry.stored_size > package_size_))
    return false;
  entry_offset_ = entry.offset;
  stored_size_ = entry.stored_size;
  uncompressed_size_ = entry.uncompressed_size;
  content_check_ = entry.content_check;
  entry_flags_ = entry.flags & 0x0F;
  // The low four bits are flags and the bits above them the conversion: 0x35 gives flags 5 and
  // conversion 3. Without a converter the conversion is 0, so the content is served unconverted.
  conversion_ = converter_ != nullptr ? static_cast<uint8_t>(entry.flags >> 4) : 0;
  codec_ = entry.Codec();
  // Converted content has its size once converted.
  content_size_ = conversion_ != 0 ? 0 : uncompressed_size_;
  entry_parsed_ = true;
  return true;
}

// Runs after every piece. True means nothing is wrong so far, not that the file is done; ready_
// tells that. False makes the caller fail the file.
bool RemoteFile::Decode() {
  const uint32_t contiguous = ContiguousFromStart();
  if (!entry_parsed_) {
    if (contiguous < kSingleIndexSize) return true;
    if (!ParseEntry()) return false;
  }
  const bool whole = contiguous == package_size_;
  const bool plain = codec_ == kCompressNone && (entry_flags_ & kEntryScrambled) == 0 && conversion_ == 0;
  if (plain) {
    // Readable from the front as it arrives, behind the loose-file prefix.
    uint32_t start = entry_offset_;
    if ((entry_flags_ & kEntryLooseFile) != 0) {
      if (stored_size_ == 0) return false;
      // The prefix length is read from the first stored byte, so that byte must have arrived.
      if (contiguous <= entry_offset_) return true;
      start += LooseFilePrefixLength(buffer_[entry_offset_]);
    }
    const uint64_t end = uint64_t(entry_offset_) + stored_size_;
    if (start > end || end - start != uncompressed_size_) return false;
    // With offset 100, 50 bytes stored and a prefix of 4, content runs from 104 to 150; once 120
    // bytes are in, 16 are readable.
    if (contiguous > start) {
      readable_ = buffer_ + start;
      readable_size_ = static_cast<uint32_t>(std::min<uint64_t>(contiguous, end) - start);
    }
  }
  if (!whole) return true;
  // The checksum covers the bytes as stored, so it has to be compared before DecodeComplete
  // unscrambles them in place.
  if (Crc32(buffer_ + entry_offset_, stored_size_) != content_check_) return false;
  if (!plain && !DecodeComplete()) return false;
  if (plain) {
    if (readable_ == nullptr) readable_ = buffer_ + entry_offset_;
    buffer_[readable_ - buffer_ + readable_size_] = 0;
  }
  ready_ = true;
  complete_ = true;
  receiving_ = false;
  asynchronous_ = false;
  return true;
}

// Undoes the storing steps in a fixed order: unscramble, skip the loose-file prefix, decompress,
// convert. The prefix length can be read only after unscrambling.
bool RemoteFile::DecodeComplete() {
  unsigned char* stored = buffer_ + entry_offset_;
  if ((entry_flags_ & kEntryScrambled) != 0) ScrambleBuffer(file_id_, stored, stored_size_);
  uint32_t prefix = 0;
  if ((entry_flags_ & kEntryLooseFile) != 0) {
    if (stored_size_ == 0) return false;
    prefix = LooseFilePrefixLength(stored[0]);
    if (prefix > stored_size_) return false;
  }
  const unsigned char* content = stored + prefix;
  uint32_t length = stored_size_ - prefix;
  unsigned char* decoded = nullptr;
  if (codec_ != kCompressNone) {
    if (uncompressed_size_ == 0) return false;
    Compresser compresser(context_);
    if (!compresser.Uncompress(content, length, codec_, &decoded, uncompressed_size_, 0)) return false;
    length = uncompressed_size_;
  } else if (length != uncompressed_size_) {
    return false;
  }
  if (conversion_ != 0) {
    unsigned char* converted = nullptr;
    uint32_t converted_length = 0;
    // Content the converter refuses is served as it is, as the store keeps it.
    if (ConvertFileContent(context_, converter_, conversion_, decoded != nullptr ? decoded : content, length,
                           &converted, &converted_length, 0)) {
      context_.Free(decoded);
      decoded = converted;
      length = converted_length;
    }
  }
  if (decoded == nullptr) {
    // Plain bytes behind a prefix, or unscrambled in place.
    readable_ = content;
    buffer_[content - buffer_ + length] = 0;
  } else {
    // From here the buffer holds content, not the package, so no further piece may be copied in;
    // ready_, set by Decode under the same lock, sees to that. No pointer given out earlier goes
    // stale, as content of this kind had none until now.
    context_.Free(buffer_);
    buffer_ = decoded;
    readable_ = decoded;
  }
  readable_size_ = length;
  // Replaces the 0 that ParseEntry set for content awaiting conversion.
  content_size_ = length;
  return true;
}

}  // namespace FileSystem
