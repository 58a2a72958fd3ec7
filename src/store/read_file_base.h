// The common answers of the store's own read files: position handling and
// the constant status queries of local content.
#pragma once

#include "base/store_context.h"
#include "store/file_interfaces.h"

namespace FileSystem {

// New position for Seek(offset, origin) within 0..size; false when outside.
bool SeekTarget(int64_t offset, int origin, uint32_t position, uint32_t size, uint32_t* target);

class LocalReadFile : public IReadFile {
 public:
  bool IsAsynchronous() override { return false; }
  bool IsReady() override { return true; }
  bool IsFailed() override { return false; }
  uint32_t GetAvailableSize() override { return GetSize(); }
  bool IsReceiving() override { return false; }
  bool IsComplete() override { return true; }
  bool IsReceiveFailed() override { return false; }
  uint32_t GetReceivedSize() override { return 0; }
  uint32_t GetExpectedSize() override { return 0; }
  float GetStatusValue() override { return 0.0f; }
  uint16_t GetFileVersion() override { return 0; }
  bool IsPackagedFile() override { return true; }
};

}  // namespace FileSystem
