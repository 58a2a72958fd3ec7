// Files on disk outside the packages, read and written through C runtime
// streams: read on demand, read in the background, and written.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/worker_thread.h"
#include "store/read_file_base.h"

namespace FileSystem {

// Reads go to the stream until GetBuffer reads the whole file into memory.
class UnPackagedFile : public LocalReadFile {
 public:
  // Takes the stream; records the file's size.
  UnPackagedFile(const StoreContext& context, FILE* stream);
  ~UnPackagedFile() override;

  uint32_t Read(void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override;
  uint32_t Tell() override;
  uint32_t GetSize() override { return size_; }
  const void* GetBuffer() override;
  bool HasWriteableBuffer() override { return buffer_ != nullptr; }
  void* GetWriteableBuffer() override { return const_cast<void*>(GetBuffer()); }
  bool IsPackagedFile() override { return false; }
  void Release() override { DeleteObject(context_.allocator, this); }

 private:
  StoreContext context_;
  FILE* stream_;
  unsigned char* buffer_ = nullptr;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
};

// Reads the whole file into memory on its own thread, 1024 bytes at a time;
// what has arrived may be read at once.
class AsynchronismReadUnPackagedFile : public IReadFile {
 public:
  AsynchronismReadUnPackagedFile(const StoreContext& context, FILE* stream) : context_(context), stream_(stream) {}
  ~AsynchronismReadUnPackagedFile() override;
  // Starts the thread; when it cannot start, the stream is closed and the
  // file failed.
  void Start();

  uint32_t Read(void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override;
  uint32_t Tell() override;
  uint32_t GetSize() override;
  const void* GetBuffer() override;
  bool HasWriteableBuffer() override { return GetBuffer() != nullptr; }
  void* GetWriteableBuffer() override { return const_cast<void*>(GetBuffer()); }
  bool IsAsynchronous() override { return true; }
  bool IsReady() override;
  bool IsFailed() override;
  uint32_t GetAvailableSize() override;
  bool IsReceiving() override { return false; }
  bool IsComplete() override { return true; }
  bool IsReceiveFailed() override { return false; }
  uint32_t GetReceivedSize() override { return 0; }
  uint32_t GetExpectedSize() override { return 0; }
  float GetStatusValue() override { return 0.0f; }
  uint16_t GetFileVersion() override { return 0; }
  bool IsPackagedFile() override { return false; }
  void Release() override { DeleteObject(context_.allocator, this); }
  bool IsDone();

 private:
  static int ThreadStep(void* self);
  void Produce();
  void Fail();

  StoreContext context_;
  FILE* stream_;
  unsigned char* buffer_ = nullptr;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  uint32_t available_ = 0;
  WorkerThread thread_;
  std::mutex lock_;  // guards the reader's progress: available_, done_, failed_, ready_
  std::atomic<bool> stop_{false};
  bool done_ = false;
  bool failed_ = false;
  bool ready_ = false;
};

class WriteFile : public IWriteFile {
 public:
  WriteFile(const StoreContext& context, FILE* stream) : stream_(stream), context_(context) {}
  ~WriteFile() override;

  uint32_t Write(const void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override;
  uint32_t Tell() override;
  bool Flush() override;
  void Release() override { DeleteObject(context_.allocator, this); }

 private:
  FILE* stream_;
  StoreContext context_;
};

}  // namespace FileSystem
