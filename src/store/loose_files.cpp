/*
 * Wraps C runtime streams as file objects in three ways: reading on demand, reading in the
 * background, and writing. The on-demand reader works straight from its stream until a whole-file
 * buffer is asked for, then closes the stream and serves everything from memory. The background
 * reader must be started once after construction; its thread fills one buffer and publishes
 * progress under a lock, while the consumer polls and copies what has arrived. Each object owns
 * its stream, and the readers free their buffers through the store context.
 */
#include "store/loose_files.h"

#include <cstring>

namespace FileSystem {

namespace {
constexpr const char* kOpenExternFileTag = "FileSystem::FileSystem::OpenExternFile";
constexpr uint32_t kChunk = 1024;

// The stream's length, the position restored; false when unknown or beyond 32 bits.
bool StreamLength(FILE* stream, uint32_t* length) {
  long here = std::ftell(stream);
  if (here < 0 || std::fseek(stream, 0, SEEK_END) != 0) return false;
  long end = std::ftell(stream);
  std::fseek(stream, here, SEEK_SET);
  // The cap of 0xFFFFFFFE leaves room for the terminator byte: size + 1 cannot wrap to zero even
  // where size_t has 32 bits.
  if (end < 0 || static_cast<unsigned long>(end) > 0xFFFFFFFEul) return false;
  *length = static_cast<uint32_t>(end);
  return true;
}
}  // namespace

// ---- UnPackagedFile ----

UnPackagedFile::UnPackagedFile(const StoreContext& context, FILE* stream) : context_(context), stream_(stream) {
  // With an unknown length the size stays 0, but Read still works because stream reads do not
  // consult size_.
  if (stream_ != nullptr && !StreamLength(stream_, &size_)) size_ = 0;
}

UnPackagedFile::~UnPackagedFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  context_.Free(buffer_);
}

uint32_t UnPackagedFile::Read(void* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (buffer_ == nullptr) {
    if (stream_ == nullptr) return 0;
    size_t n = std::fread(buffer, 1, size, stream_);
    position_ += static_cast<uint32_t>(n);
    return static_cast<uint32_t>(n);
  }
  if (position_ >= size_) return 0;
  // Comparing the remainder avoids overflow in position_ + size: at position 90 of 100, a request
  // for 20 yields 10.
  uint32_t n = size_ - position_ < size ? size_ - position_ : size;
  std::memcpy(buffer, buffer_ + position_, n);
  position_ += n;
  return n;
}

bool UnPackagedFile::Seek(int64_t offset, int origin) {
  uint32_t target = 0;
  if (!SeekTarget(offset, origin, Tell(), size_, &target)) return false;
  // position_ changes only after the stream has moved, so a failed seek leaves it as it was.
  if (buffer_ == nullptr && (stream_ == nullptr || std::fseek(stream_, long(target), SEEK_SET) != 0)) return false;
  position_ = target;
  return true;
}

// While the stream is open its own position is the authority; if ftell fails, the last known
// position is returned.
uint32_t UnPackagedFile::Tell() {
  if (buffer_ == nullptr && stream_ != nullptr) {
    long here = std::ftell(stream_);
    if (here >= 0) position_ = static_cast<uint32_t>(here);
  }
  return position_;
}

// A one-way switch from stream to memory. For a 10-byte file read up to 4, it allocates 11 bytes,
// sets byte 10 to zero and keeps position 4, so the next Read continues from the buffer. On
// failure the stream stays open at its old position and reading on demand goes on.
const void* UnPackagedFile::GetBuffer() {
  if (buffer_ != nullptr) return buffer_;
  if (stream_ == nullptr) return nullptr;
  long saved = std::ftell(stream_);
  auto* whole = static_cast<unsigned char*>(context_.Alloc(size_t(size_) + 1, kOpenExternFileTag, __LINE__));
  if (whole == nullptr) return nullptr;
  if (std::fseek(stream_, 0, SEEK_SET) != 0 || std::fread(whole, 1, size_, stream_) != size_) {
    if (saved >= 0) std::fseek(stream_, saved, SEEK_SET);
    context_.Free(whole);
    return nullptr;
  }
  whole[size_] = 0;
  std::fclose(stream_);
  stream_ = nullptr;
  buffer_ = whole;
  if (saved >= 0 && static_cast<unsigned long>(saved) <= size_) position_ = static_cast<uint32_t>(saved);
  return buffer_;
}

// ---- AsynchronismReadUnPackagedFile ----

void AsynchronismReadUnPackagedFile::Start() {
  if (stream_ == nullptr || !thread_.Start(&AsynchronismReadUnPackagedFile::ThreadStep, this)) {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    // No thread will run Produce, so its final flags are set here; otherwise a caller polling
    // IsDone would wait forever.
    std::lock_guard<std::mutex> guard(lock_);
    failed_ = true;
    done_ = true;
  }
}

AsynchronismReadUnPackagedFile::~AsynchronismReadUnPackagedFile() {
  // Raised before the thread is stopped, so that Produce quits at its next chunk check instead of
  // reading the rest of the file.
  stop_.store(true);
  thread_.Stop();
  if (stream_ != nullptr) std::fclose(stream_);
  context_.Free(buffer_);
}

int AsynchronismReadUnPackagedFile::ThreadStep(void* self) {
  static_cast<AsynchronismReadUnPackagedFile*>(self)->Produce();
  return -1;
}

void AsynchronismReadUnPackagedFile::Fail() {
  std::lock_guard<std::mutex> guard(lock_);
  failed_ = true;
}

// Runs once on the worker thread. Every break leads to the common tail that closes the stream and
// sets done_ last, so failed_ and ready_ are final once done_ is seen. A stop midway sets neither
// of them.
void AsynchronismReadUnPackagedFile::Produce() {
  do {
    if (stop_) break;
    uint32_t size = 0;
    if (!StreamLength(stream_, &size)) {
      Fail();
      break;
    }
    auto* buffer = static_cast<unsigned char*>(context_.Alloc(size_t(size) + 1, kOpenExternFileTag, __LINE__));
    if (buffer == nullptr) {
      Fail();
      break;
    }
    buffer[size] = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Published before it is filled: GetBuffer can return memory whose contents count only up to
      // available_, and GetSize reports 0 until this point.
      buffer_ = buffer;
      size_ = size;
    }
    if (stop_ || std::fseek(stream_, 0, SEEK_SET) != 0) {
      if (!stop_) Fail();
      break;
    }
    uint32_t offset = 0;
    bool short_read = false;
    while (offset < size && !stop_) {
      // A 2500-byte file arrives as 1024, 1024 and 452 bytes.
      uint32_t piece = size - offset < kChunk ? size - offset : kChunk;
      size_t n = std::fread(buffer + offset, 1, piece, stream_);
      offset += static_cast<uint32_t>(n);
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Raised only after the bytes are in place, which lets Read copy below this mark without
        // the lock.
        available_ = offset;
      }
      if (n != piece) {
        short_read = true;
        break;
      }
    }
    if (short_read) {
      Fail();
    } else if (offset == size) {
      std::lock_guard<std::mutex> guard(lock_);
      ready_ = true;
    }
  } while (false);
  std::fclose(stream_);
  stream_ = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  done_ = true;
}

// Zero means either the end or nothing new yet; IsDone tells them apart. position_ is not locked,
// so reading and seeking belong to one thread.
uint32_t AsynchronismReadUnPackagedFile::Read(void* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  unsigned char* content;
  uint32_t available;
  {
    std::lock_guard<std::mutex> guard(lock_);
    content = buffer_;
    available = available_;
  }
  // Bytes below `available` are written once and never again: read them unlocked.
  if (content == nullptr || position_ >= available) return 0;
  uint32_t n = available - position_ < size ? available - position_ : size;
  std::memcpy(buffer, content + position_, n);
  position_ += n;
  return n;
}

bool AsynchronismReadUnPackagedFile::Seek(int64_t offset, int origin) {
  // Bounded by the full size, not by available_; past the arrived bytes, Read returns 0 until the
  // producer catches up.
  return SeekTarget(offset, origin, position_, GetSize(), &position_);
}

uint32_t AsynchronismReadUnPackagedFile::Tell() { return position_; }

uint32_t AsynchronismReadUnPackagedFile::GetSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return size_;
}

const void* AsynchronismReadUnPackagedFile::GetBuffer() {
  std::lock_guard<std::mutex> guard(lock_);
  return buffer_;
}

bool AsynchronismReadUnPackagedFile::IsReady() {
  std::lock_guard<std::mutex> guard(lock_);
  return ready_;
}

bool AsynchronismReadUnPackagedFile::IsFailed() {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

bool AsynchronismReadUnPackagedFile::IsDone() {
  std::lock_guard<std::mutex> guard(lock_);
  return done_;
}

uint32_t AsynchronismReadUnPackagedFile::GetAvailableSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return available_;
}

// ---- WriteFile ----

WriteFile::~WriteFile() {
  if (stream_ != nullptr) std::fclose(stream_);
}

uint32_t WriteFile::Write(const void* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0 || stream_ == nullptr) return 0;
  return static_cast<uint32_t>(std::fwrite(buffer, 1, size, stream_));
}

bool WriteFile::Seek(int64_t offset, int origin) {
  if (stream_ == nullptr || origin < 0 || origin > 2) return false;
  // Maps origins 0, 1 and 2 to the C constants; the range check above protects this index.
  static const int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  return std::fseek(stream_, static_cast<long>(offset), origins[origin]) == 0;
}

uint32_t WriteFile::Tell() {
  long here = stream_ != nullptr ? std::ftell(stream_) : -1;
  return here < 0 ? 0 : static_cast<uint32_t>(here);
}

bool WriteFile::Flush() {
  if (stream_ != nullptr) std::fflush(stream_);
  return true;
}

}  // namespace FileSystem
