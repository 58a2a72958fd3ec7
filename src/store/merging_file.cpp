/*
 * Holds one record's content in memory and replaces it by copying, by taking over a buffer, or by
 * preparing it in place of the old bytes. owned_ is the allocation to free and data_ the start of
 * the content within it.
 */
#include "store/merging_file.h"

#include <cstring>

#include "store/record_preparation.h"

namespace FileSystem {

bool MergingFile::MergeFile(const PackageEntry& record, const void* data, uint32_t size) {
  // The old content goes first, so data must not point into it; a failure leaves the object
  // without content.
  context_.Free(owned_);
  owned_ = data_ = nullptr;
  size_ = 0;
  if (size != record.stored_size || (size != 0 && data == nullptr)) return false;
  if (size != 0) {
    owned_ = static_cast<unsigned char*>(context_.Alloc(size, "FileSystem::MergingFile::MergeFile", __LINE__));
    if (owned_ == nullptr) return false;
    std::memcpy(owned_, data, size);
    data_ = owned_;
  }
  record_ = record;
  size_ = size;
  file_id_ = record.file_id;
  return true;
}

bool MergingFile::Adopt(const PackageEntry& record, unsigned char* buffer, uint32_t offset) {
  if (buffer == nullptr) return false;
  context_.Free(owned_);
  owned_ = buffer;
  // The content may begin inside the buffer, which must hold offset + stored_size bytes.
  data_ = buffer + offset;
  record_ = record;
  size_ = record.stored_size;
  file_id_ = record.file_id;
  return true;
}

bool MergingFile::Prepare(IFileContentConverter* converter) {
  // Works on a copy of the record, so a failed preparation leaves record and content unchanged.
  PackageEntry record = record_;
  unsigned char* prepared = nullptr;
  if (!PrepareDeliveredRecord(context_, converter, &record, data_, size_, &prepared)) return false;
  context_.Free(owned_);
  owned_ = data_ = prepared;
  size_ = record.stored_size;
  record_ = record;
  return true;
}

}  // namespace FileSystem
