// The pool of downloaders of the update engine: made through the download
// system as needed, up to the maximum, and kept until the engine empties the
// pool. Every busy downloader is polled once per step of the engine's main
// thread; one that no longer works goes back to the idle list.
//
// Used from the engine's main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "base/store_context.h"
#include "store/file_downloader.h"
#include "store/receive_gate.h"

namespace FileSystem {

// One byte range of a download package "%016llx_%u_%u.pak" (id, from, to).
struct DownloadRange {
  uint64_t id = 0;
  uint16_t from_version = 0;
  uint16_t to_version = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t package_size = 0;
};

class DownloadManager {
 public:
  explicit DownloadManager(const StoreContext& context) : context_(context) {}
  ~DownloadManager() { Clear(); }
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Releases every downloader and takes the new system and maximum (0 means 1).
  void Reset(IFileDownloadSystem* system, uint32_t maximum);
  void Clear();

  // Hands the range to an idle downloader, making one when the pool has
  // room (`extra` downloaders beyond the maximum allowed); false when none
  // can take it.
  bool DownloadFile(const DownloadRange& range, const char* url, uint32_t extra = 0);
  // Stops the busy downloader working on exactly this range.
  void Stop(const DownloadRange& range);
  // One Process call for every busy downloader; those that stopped working
  // become idle. With a gate, a downloader it holds back is not called.
  void Recycle(IReceiveGate* gate = nullptr);
  // Busy downloaders whose range `match` accepts.
  uint32_t CountBusy(const std::function<bool(const DownloadRange&)>& match) const;

  IFileDownloadSystem* system() const { return system_; }
  // A download could start now: fewer than the maximum (plus `extra`) work.
  bool HasRoom(uint32_t extra = 0) const { return busy_.size() < maximum_ + extra; }
  bool AnyBusy() const { return !busy_.empty(); }
  uint32_t created() const { return created_; }
  uint32_t maximum() const { return maximum_; }

 private:
  StoreContext context_;
  struct Busy {
    IFileDownloader* downloader;
    DownloadRange range;
  };
  IFileDownloadSystem* system_ = nullptr;
  std::list<Busy> busy_;
  std::list<IFileDownloader*> idle_;
  uint32_t maximum_ = 1;
  uint32_t created_ = 0;
};

}  // namespace FileSystem
