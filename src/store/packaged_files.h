// Readers of content held in memory or in a package: a copy in memory, a
// zero-copy view of a terminated plain entry, a streamed large plain entry,
// and an entry read, unscrambled and uncompressed on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/worker_thread.h"
#include "store/package_format.h"
#include "store/read_file_base.h"

namespace FileSystem {

// Content in memory, normally inside the buffer it owns (freed on Release).
class MemoryFile : public LocalReadFile {
 public:
  MemoryFile(const StoreContext& context, void* owned_buffer, unsigned char* content, uint32_t size,
             bool packaged = true)
      : context_(context), owned_(owned_buffer), content_(content), size_(size), packaged_(packaged) {}
  ~MemoryFile() override { context_.Free(owned_); }

  uint32_t Read(void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override { return SeekTarget(offset, origin, position_, size_, &position_); }
  uint32_t Tell() override { return position_; }
  uint32_t GetSize() override { return size_; }
  const void* GetBuffer() override { return content_; }
  bool HasWriteableBuffer() override { return true; }
  void* GetWriteableBuffer() override { return content_; }
  bool IsPackagedFile() override { return packaged_; }
  void Release() override { DeleteObject(context_.allocator, this); }

 private:
  StoreContext context_;
  void* owned_;
  unsigned char* content_;
  uint32_t size_;
  uint32_t position_ = 0;
  bool packaged_;
};

// A view of an entry whose stored bytes are its content followed by its
// terminating zero byte (flag 0x08): nothing is copied until a caller asks
// for a writable buffer.
class PackagedFile : public LocalReadFile {
 public:
  PackagedFile(const StoreContext& context, IFileMappingBuffer* view, const unsigned char* content, uint32_t size)
      : context_(context), view_(view), content_(content), size_(size) {}
  ~PackagedFile() override;

  uint32_t Read(void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override { return SeekTarget(offset, origin, position_, size_, &position_); }
  uint32_t Tell() override { return position_; }
  uint32_t GetSize() override { return size_; }
  const void* GetBuffer() override { return content_; }
  bool HasWriteableBuffer() override { return false; }
  void* GetWriteableBuffer() override;
  void Release() override { DeleteObject(context_.allocator, this); }

 private:
  StoreContext context_;
  IFileMappingBuffer* view_;
  const unsigned char* content_;
  unsigned char* copy_ = nullptr;
  uint32_t position_ = 0;
  uint32_t size_;
};

// A large entry that is neither compressed nor scrambled: reads map exactly
// the piece asked for, so a caller streaming it never holds more than one.
class UnCompressPackagedFile : public LocalReadFile {
 public:
  // Holds a reference on the package mapping until released.
  UnCompressPackagedFile(const StoreContext& context, IFileMapping* package, uint32_t offset, uint32_t stored_size,
                         bool loose_file, bool terminated)
      : context_(context),
        package_(package),
        offset_(offset),
        stored_size_(stored_size),
        no_prefix_(!loose_file),
        terminated_(terminated) {
    package_->AddRef();
  }
  ~UnCompressPackagedFile() override;

  uint32_t Read(void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override;
  uint32_t Tell() override { return position_; }
  uint32_t GetSize() override;
  const void* GetBuffer() override;
  bool HasWriteableBuffer() override;
  void* GetWriteableBuffer() override;
  bool IsPackagedFile() override { return no_prefix_; }
  void Release() override { DeleteObject(context_.allocator, this); }

 private:
  // Learns the loose-file prefix length from the first stored byte.
  bool KnowPrefix();

  StoreContext context_;
  IFileMapping* package_;
  IFileMappingBuffer* view_ = nullptr;  // held while it serves GetBuffer
  unsigned char* private_ = nullptr;
  const unsigned char* content_ = nullptr;
  uint32_t position_ = 0;
  uint32_t offset_;
  uint32_t stored_size_;
  uint32_t prefix_length_ = 0;
  bool prefix_known_ = false;
  bool no_prefix_;
  bool terminated_;
};

// Reads, unscrambles and uncompresses an entry on its own thread. Holds a
// reference on the package mapping until released.
class AsynchronismReadPackagedFile : public IReadFile {
 public:
  AsynchronismReadPackagedFile(const StoreContext& context, IFileMapping* package, uint64_t file_id, uint32_t offset,
                               uint32_t stored_size, uint32_t content_size, uint8_t compress_type, uint8_t flags);
  ~AsynchronismReadPackagedFile() override;
  // Starts the thread; a file whose thread cannot start is failed at once.
  void Start();

  uint32_t Read(void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override;
  uint32_t Tell() override;
  uint32_t GetSize() override { return content_size_; }
  const void* GetBuffer() override;
  bool HasWriteableBuffer() override;
  void* GetWriteableBuffer() override;
  bool IsAsynchronous() override;
  bool IsReady() override;
  bool IsFailed() override;
  uint32_t GetAvailableSize() override;
  bool IsReceiving() override { return false; }
  bool IsComplete() override { return true; }
  bool IsReceiveFailed() override { return false; }
  uint32_t GetReceivedSize() override { return content_size_; }
  uint32_t GetExpectedSize() override { return content_size_; }
  float GetStatusValue() override { return 0.0f; }
  uint16_t GetFileVersion() override { return 0; }
  bool IsPackagedFile() override { return (flags_ & kEntryLooseFile) == 0; }
  void Release() override { DeleteObject(context_.allocator, this); }
  bool IsDone();

 private:
  static int ThreadStep(void* self);
  void Produce();
  bool Stopping() const { return stop_.load(std::memory_order_relaxed); }

  StoreContext context_;
  IFileMapping* package_;
  IFileMappingBuffer* view_ = nullptr;  // kept when the content is read in place
  const unsigned char* content_ = nullptr;
  unsigned char* private_ = nullptr;  // GetWriteableBuffer's copy
  unsigned char* decoded_ = nullptr;  // the unscrambled or uncompressed content
  uint64_t file_id_;
  uint32_t copied_ = 0;  // bytes copied into private_
  uint32_t content_size_;
  uint32_t position_ = 0;
  uint32_t available_ = 0;
  uint32_t offset_;
  uint32_t stored_size_;
  uint8_t compress_type_;
  uint8_t flags_;
  WorkerThread thread_;
  std::mutex lock_;  // guards the reader's state: done_, failed_, ready_
  std::atomic<bool> stop_{false};
  bool done_ = false;
  bool asynchronous_ = true;
  bool failed_ = false;
  bool ready_ = false;
};

}  // namespace FileSystem
