// The records the writer processes append: content, flags and codec follow
// from the name, so a reader can check every entry it finds.
#pragma once

#include <string>

#include "base/crc32.h"
#include "store/file_id.h"
#include "store/package_format.h"
#include "store/scrambler.h"

namespace storetest {

struct WriterRecord {
  FileSystem::PackageEntry record;
  std::string data;
};

inline WriterRecord MakeWriterRecord(const std::string& name, uint32_t i) {
  WriterRecord r;
  std::string content;
  uint32_t length = 1 + (i * 7919u) % 3000u;
  for (uint32_t k = 0; k < length; ++k) content += static_cast<char>('a' + (k * 31 + i) % 26);
  r.data = content;
  r.record.file_id = FileSystem::ComputeFileId(name);
  r.record.stored_size = static_cast<uint32_t>(content.size());
  r.record.uncompressed_size = r.record.stored_size;
  r.record.allocated_size = 0;
  r.record.version = static_cast<uint16_t>(1 + i % 5);
  if (i % 2) {
    r.record.flags = FileSystem::kEntryScrambled;
    FileSystem::ScrambleBuffer(r.record.file_id, r.data.data(), static_cast<uint32_t>(r.data.size()));
  }
  r.record.content_check = FileSystem::Crc32(r.data.data(), r.data.size());
  return r;
}

// Version `version` of one file, always 2000 bytes, so every rewrite fits
// in place.
inline WriterRecord MakeRewriteRecord(const std::string& name, uint16_t version) {
  WriterRecord r;
  r.data.resize(2000);
  for (size_t k = 0; k < r.data.size(); ++k) r.data[k] = static_cast<char>('A' + (k + version) % 26);
  r.record.file_id = FileSystem::ComputeFileId(name);
  r.record.stored_size = r.record.uncompressed_size = 2000;
  r.record.version = version;
  r.record.content_check = FileSystem::Crc32(r.data.data(), r.data.size());
  return r;
}

}  // namespace storetest
