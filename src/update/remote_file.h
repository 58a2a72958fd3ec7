// A file read while the engine downloads it: a reader asks for a file that
// is not current yet and gets this object, which fills as the download
// package arrives. Plain content becomes readable from the front as its bytes
// come in; compressed, scrambled or converted content only once the whole
// package has arrived and checked out.
//
// Game threads read; the engine's main thread adds bytes. The file's lock
// guards everything below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/store_context.h"
#include "store/content_converter.h"
#include "store/file_interfaces.h"

namespace FileSystem {

class RemoteFile;

// The open remote files of one engine, shared by the engine and every file:
// a file released after the engine has gone still finds its list. Its lock
// guards the list and each file's attachment to a download; it is taken
// before a file's own lock.
class RemoteFileList {
 public:
  // Null when memory runs out; the caller holds the first reference.
  static RemoteFileList* Create(const StoreContext& context);
  explicit RemoteFileList(const StoreContext& context) : context_(context) {}
  void AddRef();
  void Release();

  std::mutex& lock() { return lock_; }
  // Under lock().
  std::vector<RemoteFile*>& files() { return files_; }

 private:
  StoreContext context_;
  std::mutex lock_;
  std::vector<RemoteFile*> files_;
  std::atomic<int> references_{1};
};

class RemoteFile final : public IReadFile {
 public:
  // Holds a reference to `list`; the caller puts the file on it.
  RemoteFile(const StoreContext& context, RemoteFileList* list, IFileContentConverter* converter, uint64_t file_id,
             uint16_t version, uint32_t package_size);
  ~RemoteFile() override;
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;

  uint32_t Read(void* buffer, uint32_t size) override;
  bool Seek(int64_t offset, int origin) override;
  uint32_t Tell() override;
  uint32_t GetSize() override;
  const void* GetBuffer() override;
  bool HasWriteableBuffer() override { return true; }
  void* GetWriteableBuffer() override;
  bool IsAsynchronous() override;
  bool IsReady() override;
  bool IsFailed() override;
  uint32_t GetAvailableSize() override;
  bool IsReceiving() override;
  bool IsComplete() override;
  bool IsReceiveFailed() override;
  uint32_t GetReceivedSize() override;
  uint32_t GetExpectedSize() override { return package_size_; }
  float GetStatusValue() override;
  uint16_t GetFileVersion() override { return version_; }
  bool IsPackagedFile() override;
  void Release() override;

  // Bytes of the download package at `position` (engine's main thread).
  void AddPackagedBuffer(const void* bytes, uint32_t position, uint32_t length);
  // A new run of the download starts: forget what arrived (unless ready).
  void Restart();
  // The download of this file has failed for good.
  void MarkFailed();
  void SetStatusValue(float value);

  uint64_t file_id() const { return file_id_; }
  uint16_t version() const { return version_; }
  uint32_t package_size() const { return package_size_; }

  // The download feeding this file, or null; guarded by the list's lock.
  const void* attached_to = nullptr;

 private:
  // The received ranges, sorted, disjoint and not touching.
  bool MergeFileDataRange(uint32_t begin, uint32_t end);
  uint32_t ContiguousFromStart() const;
  // Makes what has arrived readable; false when it does not check out.
  bool Decode();
  bool ParseEntry();
  bool DecodeComplete();
  void Fail();

  std::mutex lock_;
  StoreContext context_;
  RemoteFileList* list_;
  IFileContentConverter* converter_;
  unsigned char* buffer_ = nullptr;  // the package, or the decoded content
  const unsigned char* readable_ = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
  const uint64_t file_id_;
  const uint16_t version_;
  const uint32_t package_size_;
  float status_value_ = 0.0f;
  uint32_t content_size_ = 0;
  uint32_t position_ = 0;
  uint32_t readable_size_ = 0;
  // Of the package's entry, once parsed.
  uint32_t entry_offset_ = 0;
  uint32_t stored_size_ = 0;
  uint32_t uncompressed_size_ = 0;
  uint32_t content_check_ = 0;
  uint8_t entry_flags_ = 0;
  uint8_t conversion_ = 0;
  uint8_t codec_ = 0;
  bool receiving_ = false;
  bool asynchronous_ = true;
  bool failed_ = false;
  bool ready_ = false;
  bool receive_failed_ = false;
  bool complete_ = false;
  bool entry_parsed_ = false;
};

}  // namespace FileSystem
