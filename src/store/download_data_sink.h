// Where a downloader hands what it fetched: every piece of a response body
// and, once per request, the outcome. The store's facade implements it (its
// SetDownloadingFileData and StopDownloadingFile) and queues both for the
// update manager.
#pragma once

#include <cstdint>

namespace FileSystem {

class IDownloadDataSink {
 public:
  // `size` bytes at `data`, which belong at `position` within the range
  // (range_start, range_length) of the download package (id, from, to).
  virtual void SetDownloadingFileData(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                      uint32_t range_start, uint32_t range_length, const void* data, uint32_t position,
                                      uint32_t size) = 0;
  // The end of the request for that range: success 1 when all of it
  // arrived, 0 when the downloader gave up.
  virtual void StopDownloadingFile(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                   uint32_t range_start, uint32_t range_length, int success) = 0;

 protected:
  ~IDownloadDataSink() = default;
};

}  // namespace FileSystem
