// The downloader interfaces of the update engine: a factory of downloaders
// and the downloader itself, which fetches one byte range of a download
// package at a time and is driven by polling Process. Slot order is fixed.
#pragma once

#include <cstdint>

namespace FileSystem {

// What Process reports; the numbers are part of the interface.
enum DownloaderState : int {
  kDownloaderIdle = 0,
  kDownloaderWorking = 1,
  kDownloaderDone = 2,
  kDownloaderFailed = 3,
};

class IFileDownloader {
 public:
  // False when range_start + range_length exceeds total_size.
  virtual bool Start(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                     uint32_t range_start, uint32_t range_length, uint32_t total_size, uint8_t flag,
                     const char* url) = 0;
  virtual bool IsSameRequest(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                             uint32_t range_start, uint32_t range_length, uint32_t total_size, uint8_t flag) = 0;
  virtual void Stop() = 0;
  virtual void Unused0() = 0;
  // A DownloaderState; never waits.
  virtual int Process() = 0;
  virtual void Release() = 0;
  virtual ~IFileDownloader() = default;
};

class IFileDownloadSystem {
 public:
  virtual IFileDownloader* CreateFileDownloader() = 0;
  // Operations the update engine calls that an implementation may give a
  // meaning; the HTTP one ignores them.
  virtual void Unused0() = 0;
  virtual void Unused1() = 0;
  virtual void Unused2() = 0;
  virtual bool Unused3() = 0;
  virtual void Unused4() = 0;
  virtual ~IFileDownloadSystem() = default;
};

}  // namespace FileSystem
