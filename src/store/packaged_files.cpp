/*
 * Gives callers read access to stored files through handles that differ in when the bytes are
 * fetched: some start with the content at hand, one maps package pieces on demand, and one maps
 * and decodes on a worker thread. They share the same copy and seek helpers, so reading past the
 * end and bad seeks behave alike. Where a handle makes a copy of its content, it allocates one
 * extra byte and sets it to zero. Mapped views and package references are given back in the
 * destructors, so a handle must outlive the pointers it returned.
 */
#include "store/packaged_files.h"

#include <cstring>

#include "store/compresser.h"
#include "store/scrambler.h"

namespace FileSystem {

namespace {
constexpr const char* kOpenReadFileTag = "FileSystem::PackageManager::OpenReadFile";

// Copies at most what is left before `limit` and advances the position by that amount. With limit
// 10, position 7 and size 5 it copies 3 bytes. The early test for position >= limit also keeps the
// unsigned subtraction from wrapping.
uint32_t CopyOut(void* buffer, uint32_t size, const unsigned char* content, uint32_t limit, uint32_t* position) {
  if (buffer == nullptr || size == 0 || content == nullptr || *position >= limit) return 0;
  uint32_t n = limit - *position < size ? limit - *position : size;
  std::memcpy(buffer, content + *position, n);
  *position += n;
  return n;
}
}  // namespace

// Computes in 64 bits, so a negative result is seen instead of wrapping. With position 40, origin
// 1 and offset -50 the result is -10 and is refused. Landing exactly on `size` is allowed.
// `target` is written only on success, so callers can pass their own position field and keep it
// unchanged on failure.
bool SeekTarget(int64_t offset, int origin, uint32_t position, uint32_t size, uint32_t* target) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position; break;
    case 2: base = size; break;
    default: return false;
  }
  int64_t wanted = base + offset;
  if (wanted < 0 || wanted > int64_t(size)) return false;
  *target = static_cast<uint32_t>(wanted);
  return true;
}

// ---- MemoryFile ----

uint32_t MemoryFile::Read(void* buffer, uint32_t size) { return CopyOut(buffer, size, content_, size_, &position_); }

// ---- PackagedFile ----

PackagedFile::~PackagedFile() {
  context_.Free(copy_);
  if (view_ != nullptr) view_->Release();
}

uint32_t PackagedFile::Read(void* buffer, uint32_t size) { return CopyOut(buffer, size, content_, size_, &position_); }

void* PackagedFile::GetWriteableBuffer() {
  if (copy_ == nullptr) {
    // Widening to size_t before adding 1 keeps the sum from wrapping in 32 bits. Read goes on
    // using content_, so changes made in this copy do not show up there.
    copy_ = static_cast<unsigned char*>(context_.Alloc(size_t(size_) + 1, kOpenReadFileTag, __LINE__));
    if (copy_ == nullptr) return nullptr;
    std::memcpy(copy_, content_, size_);
    copy_[size_] = 0;
  }
  return copy_;
}

// ---- UnCompressPackagedFile ----

UnCompressPackagedFile::~UnCompressPackagedFile() {
  context_.Free(private_);
  if (view_ != nullptr) view_->Release();
  package_->Release();
}

// Maps only the first stored byte, which is enough to tell the prefix length. Only success is
// remembered: after a failed map the next call tries again.
bool UnCompressPackagedFile::KnowPrefix() {
  if (prefix_known_) return true;
  if (!no_prefix_) {
    if (stored_size_ == 0) return false;
    IFileMappingBuffer* first = package_->MapView(offset_, 1, true, false);
    if (first == nullptr) return false;
    uint32_t length = LooseFilePrefixLength(first->GetBuffer()[0]);
    first->Release();
    if (length > stored_size_) return false;
    prefix_length_ = length;
  }
  prefix_known_ = true;
  return true;
}

// A prefix that cannot be determined also gives 0, so the result alone does not tell an empty file
// from a failure.
uint32_t UnCompressPackagedFile::GetSize() { return KnowPrefix() ? stored_size_ - prefix_length_ : 0; }

bool UnCompressPackagedFile::Seek(int64_t offset, int origin) {
  return SeekTarget(offset, origin, position_, GetSize(), &position_);
}

uint32_t UnCompressPackagedFile::Read(void* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // GetSize must come before the map below, because it fills prefix_length_. Positions count from
  // the end of the prefix: offset 1000, prefix 8 and position 20 map from 1028.
  uint32_t content_size = GetSize();
  if (content_ != nullptr) return CopyOut(buffer, size, content_, content_size, &position_);
  if (position_ >= content_size) return 0;
  uint32_t n = content_size - position_ < size ? content_size - position_ : size;
  IFileMappingBuffer* piece = package_->MapView(offset_ + prefix_length_ + position_, n, true, false);
  if (piece == nullptr) return 0;
  std::memcpy(buffer, piece->GetBuffer(), n);
  piece->Release();
  position_ += n;
  return n;
}

const void* UnCompressPackagedFile::GetBuffer() {
  if (content_ != nullptr) return content_;
  if (!KnowPrefix()) return nullptr;
  uint32_t content_size = stored_size_ - prefix_length_;
  uint32_t span = stored_size_ + (terminated_ ? 1 : 0);
  IFileMappingBuffer* whole = package_->MapView(offset_, span, true, false);
  if (whole == nullptr) return nullptr;
  const unsigned char* content = whole->GetBuffer() + prefix_length_;
  // The view is kept only when it can serve as a 4-byte aligned, zero-terminated buffer; otherwise
  // the content is copied. A 6-byte prefix in a view at a multiple of 4 leaves remainder 2, so it
  // is copied. terminated_ has to be tested first, since without it the byte at content_size lies
  // outside the mapped span.
  if (terminated_ && reinterpret_cast<uintptr_t>(content) % 4 == 0 && content[content_size] == 0) {
    view_ = whole;
    content_ = content;
    return content_;
  }
  private_ = static_cast<unsigned char*>(context_.Alloc(size_t(content_size) + 1, kOpenReadFileTag, __LINE__));
  if (private_ != nullptr) {
    std::memcpy(private_, content, content_size);
    private_[content_size] = 0;
    content_ = private_;
  }
  whole->Release();
  return content_;
}

// Not a plain query: it makes the private copy if there is none yet.
bool UnCompressPackagedFile::HasWriteableBuffer() {
  GetWriteableBuffer();
  return private_ != nullptr;
}

void* UnCompressPackagedFile::GetWriteableBuffer() {
  if (private_ != nullptr) return private_;
  if (GetBuffer() == nullptr) return nullptr;
  // GetBuffer may just have made the private copy itself, in which case there is no view to
  // replace.
  if (private_ != nullptr) return private_;
  // The content lives in the kept view: copy it once.
  uint32_t content_size = stored_size_ - prefix_length_;
  private_ = static_cast<unsigned char*>(context_.Alloc(size_t(content_size) + 1, kOpenReadFileTag, __LINE__));
  if (private_ == nullptr) return nullptr;
  std::memcpy(private_, content_, content_size);
  private_[content_size] = 0;
  // content_ moves to the copy before the view is released, so later reads use the copy and see
  // the caller's changes.
  content_ = private_;
  view_->Release();
  view_ = nullptr;
  return private_;
}

// ---- AsynchronismReadPackagedFile ----

AsynchronismReadPackagedFile::AsynchronismReadPackagedFile(const StoreContext& context, IFileMapping* package,
                                                           uint64_t file_id, uint32_t offset, uint32_t stored_size,
                                                           uint32_t content_size, uint8_t compress_type, uint8_t flags)
    : context_(context),
      package_(package),
      file_id_(file_id),
      content_size_(content_size),
      offset_(offset),
      stored_size_(stored_size),
      compress_type_(compress_type & 0x0F),
      flags_(flags) {
  // This reference keeps the package for the worker and is given back in the destructor.
  package_->AddRef();
}

void AsynchronismReadPackagedFile::Start() {
  if (!thread_.Start(&AsynchronismReadPackagedFile::ThreadStep, this)) {
    // Without a worker nobody else would set done_, and a caller polling IsDone would wait
    // forever.
    std::lock_guard<std::mutex> guard(lock_);
    failed_ = true;
    done_ = true;
  }
}

AsynchronismReadPackagedFile::~AsynchronismReadPackagedFile() {
  // The flag goes up first so that Produce can give up at its next check. The thread is stopped
  // before anything is released, because Produce uses the package and sets view_ and decoded_.
  stop_.store(true);
  thread_.Stop();
  if (view_ != nullptr) view_->Release();
  context_.Free(decoded_);
  context_.Free(private_);
  package_->Release();
}

int AsynchronismReadPackagedFile::ThreadStep(void* self) {
  static_cast<AsynchronismReadPackagedFile*>(self)->Produce();
  return -1;
}

// Works on local variables without the lock, so callers can poll meanwhile, and publishes the
// outcome in one step at the end. Each break before `ok` is set leads to the shared cleanup, and a
// stop request seen on the way counts as a failure.
void AsynchronismReadPackagedFile::Produce() {
  IFileMappingBuffer* view = nullptr;
  unsigned char* decoded = nullptr;
  const unsigned char* content = nullptr;
  bool ok = false;
  do {
    // An empty file never touches the package; it gets a one-byte buffer so that GetBuffer still
    // returns a non-null pointer.
    if (content_size_ == 0) {
      decoded = static_cast<unsigned char*>(context_.Alloc(1, kOpenReadFileTag, __LINE__));
      if (decoded == nullptr) break;
      decoded[0] = 0;
      content = decoded;
      ok = true;
      break;
    }
    if (Stopping() || stored_size_ == 0) break;
    const bool scrambled = (flags_ & kEntryScrambled) != 0;
    const bool plain_in_place = !scrambled && compress_type_ == kCompressNone && (flags_ & kEntryTerminated) != 0;
    // Content usable as it lies is mapped with its terminator: 100 stored bytes map 101.
    view = package_->MapView(offset_, stored_size_ + (plain_in_place ? 1 : 0), true, false);
    if (view == nullptr) break;
    const unsigned char* stored = view->GetBuffer();
    if (scrambled) {
      decoded = static_cast<unsigned char*>(context_.Alloc(size_t(stored_size_) + 1, kOpenReadFileTag, __LINE__));
      if (decoded == nullptr) break;
      // The transformation works in place, so it runs on a copy instead of the mapped bytes. It
      // covers the prefix too, which is why the prefix is read only afterwards.
      std::memcpy(decoded, stored, stored_size_);
      decoded[stored_size_] = 0;
      view->Release();
      view = nullptr;
      if (Stopping()) break;
      ScrambleBuffer(file_id_, decoded, stored_size_);
      stored = decoded;
    }
    uint32_t prefix = 0;
    if (flags_ & kEntryLooseFile) {
      prefix = LooseFilePrefixLength(stored[0]);
      if (prefix > stored_size_) break;
    }
    const unsigned char* body = stored + prefix;
    uint32_t body_length = stored_size_ - prefix;
    if (Stopping()) break;
    if (compress_type_ != kCompressNone) {
      unsigned char* plain = nullptr;
      Compresser compresser(context_);
      if (!compresser.Uncompress(body, body_length, compress_type_, &plain, content_size_, 0)) break;
      if (view != nullptr) {
        view->Release();
        view = nullptr;
      }
      // Freed only after decompression, because `body` may point into this buffer.
      context_.Free(decoded);
      decoded = plain;
      content = plain;
    } else {
      if (body_length != content_size_) break;
      // A null view means the bytes are already in the unscrambled copy, which ends in a zero
      // byte.
      if (view != nullptr && !(plain_in_place && body[body_length] == 0)) {
        // Not terminated in the package: a copy gets its zero byte.
        decoded = static_cast<unsigned char*>(context_.Alloc(size_t(body_length) + 1, kOpenReadFileTag, __LINE__));
        if (decoded == nullptr) break;
        std::memcpy(decoded, body, body_length);
        decoded[body_length] = 0;
        view->Release();
        view = nullptr;
        body = decoded;
      }
      content = body;
    }
    ok = true;
  } while (false);

  // The fields change under one lock, so whoever sees done_ also sees either ready_ or failed_,
  // and available_ goes from 0 straight to the full size.
  std::lock_guard<std::mutex> guard(lock_);
  if (ok) {
    view_ = view;
    decoded_ = decoded;
    content_ = content;
    available_ = content_size_;
    ready_ = true;
  } else {
    if (view != nullptr) view->Release();
    context_.Free(decoded);
    failed_ = true;
  }
  done_ = true;
}

// Returns 0 until the content is published, so 0 does not by itself mean the end of the file.
uint32_t AsynchronismReadPackagedFile::Read(void* buffer, uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  return CopyOut(buffer, size, content_, available_, &position_);
}

bool AsynchronismReadPackagedFile::Seek(int64_t offset, int origin) {
  std::lock_guard<std::mutex> guard(lock_);
  // Checked against the full size, not the available one, so a position can be set before the
  // content arrives.
  return SeekTarget(offset, origin, position_, content_size_, &position_);
}

uint32_t AsynchronismReadPackagedFile::Tell() {
  std::lock_guard<std::mutex> guard(lock_);
  return position_;
}

const void* AsynchronismReadPackagedFile::GetBuffer() {
  std::lock_guard<std::mutex> guard(lock_);
  return ready_ ? content_ : nullptr;
}

bool AsynchronismReadPackagedFile::HasWriteableBuffer() {
  std::lock_guard<std::mutex> guard(lock_);
  return decoded_ != nullptr;
}

void* AsynchronismReadPackagedFile::GetWriteableBuffer() {
  std::lock_guard<std::mutex> guard(lock_);
  if (decoded_ != nullptr) return decoded_;
  if (private_ == nullptr) {
    private_ = static_cast<unsigned char*>(context_.Alloc(size_t(content_size_) + 1, kOpenReadFileTag, __LINE__));
    if (private_ == nullptr) return nullptr;
    std::memset(private_, 0, size_t(content_size_) + 1);
  }
  // copied_ makes sure the content is brought over only once; a later call does not overwrite the
  // caller's changes.
  if (content_ != nullptr && copied_ < available_) {
    std::memcpy(private_ + copied_, content_ + copied_, available_ - copied_);
    copied_ = available_;
  }
  return private_;
}

bool AsynchronismReadPackagedFile::IsAsynchronous() {
  std::lock_guard<std::mutex> guard(lock_);
  return asynchronous_;
}

bool AsynchronismReadPackagedFile::IsReady() {
  std::lock_guard<std::mutex> guard(lock_);
  return ready_;
}

bool AsynchronismReadPackagedFile::IsFailed() {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

bool AsynchronismReadPackagedFile::IsDone() {
  std::lock_guard<std::mutex> guard(lock_);
  return done_;
}

uint32_t AsynchronismReadPackagedFile::GetAvailableSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return available_;
}

}  // namespace FileSystem
