// A delivered record with its data, waiting to be stored. The update engine
// may replace both by the prepared ones before the writer takes them.
#pragma once

#include <cstdint>

#include "base/store_context.h"
#include "store/content_converter.h"
#include "store/package_format.h"

namespace FileSystem {

class MergingFile {
 public:
  explicit MergingFile(const StoreContext& context) : context_(context) {}
  ~MergingFile() { context_.Free(owned_); }
  MergingFile(const MergingFile&) = delete;
  MergingFile& operator=(const MergingFile&) = delete;

  // Drops earlier data; requires `size` to be the record's stored size and
  // data to be present when it is not 0; keeps copies of both.
  bool MergeFile(const PackageEntry& record, const void* data, uint32_t size);
  // The same without a copy: takes `buffer` (from the store's allocator),
  // whose bytes from `offset` on are the record's stored bytes. On false
  // the buffer stays the caller's.
  bool Adopt(const PackageEntry& record, unsigned char* buffer, uint32_t offset);
  // Runs the preparation of delivered records; false leaves record and data
  // as they were.
  bool Prepare(IFileContentConverter* converter);

  const PackageEntry& record() const { return record_; }
  const unsigned char* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint64_t file_id() const { return file_id_; }
  void Release() { DeleteObject(context_.allocator, this); }

 private:
  StoreContext context_;
  PackageEntry record_;
  unsigned char* owned_ = nullptr;  // the allocation data_ lies in
  unsigned char* data_ = nullptr;
  uint32_t size_ = 0;
  uint64_t file_id_ = 0;
};

}  // namespace FileSystem
