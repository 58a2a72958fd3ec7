/*
 * Moves downloaders between an idle and a busy list. DownloadFile starts the front idle one on a
 * range, and Recycle or Stop returns it to the idle list for reuse. Reset has to supply a download
 * system first; until then DownloadFile returns false.
 */
#include "update/download_manager.h"

namespace FileSystem {

void DownloadManager::Reset(IFileDownloadSystem* system, uint32_t maximum) {
  Clear();
  system_ = system;
  // With a maximum of 0, HasRoom would refuse every download that brings no extra.
  maximum_ = maximum == 0 ? 1 : maximum;
}

void DownloadManager::Clear() {
  for (Busy& busy : busy_) {
    busy.downloader->Stop();
    busy.downloader->Release();
  }
  for (IFileDownloader* downloader : idle_) downloader->Release();
  busy_.clear();
  idle_.clear();
  created_ = 0;
}

bool DownloadManager::DownloadFile(const DownloadRange& range, const char* url, uint32_t extra) {
  if (system_ == nullptr || !HasRoom(extra)) return false;
  if (idle_.empty()) {
    IFileDownloader* made = system_->CreateFileDownloader();
    if (made == nullptr) return false;
    // Pooled before it is started: if Start refuses the range, the downloader stays idle and the
    // next call reuses it instead of making another.
    idle_.push_back(made);
    ++created_;
  }
  IFileDownloader* downloader = idle_.front();
  // The id travels as two halves, low word first: 0x0000000500000007 is passed as 7, then 5.
  if (!downloader->Start(static_cast<uint32_t>(range.id), static_cast<uint32_t>(range.id >> 32), range.from_version,
                         range.to_version, range.offset, range.length, range.package_size, 0, url)) {
    return false;
  }
  idle_.pop_front();
  busy_.push_front(Busy{downloader, range});
  return true;
}

void DownloadManager::Stop(const DownloadRange& range) {
  for (auto it = busy_.begin(); it != busy_.end(); ++it) {
    IFileDownloader* downloader = it->downloader;
    if (downloader->IsSameRequest(static_cast<uint32_t>(range.id), static_cast<uint32_t>(range.id >> 32),
                                  range.from_version, range.to_version, range.offset, range.length, range.package_size,
                                  0)) {
      downloader->Stop();
      busy_.erase(it);
      idle_.push_back(downloader);
      return;
    }
  }
}

void DownloadManager::Recycle(IReceiveGate* gate) {
  for (auto it = busy_.begin(); it != busy_.end();) {
    IFileDownloader* downloader = it->downloader;
    // A downloader held back stays in the busy list and so still counts against the maximum.
    if (gate != nullptr && !gate->MayReceive(it->range.id)) {
      ++it;
      continue;
    }
    if (downloader->Process() == kDownloaderWorking) {
      ++it;
      continue;
    }
    // erase yields the next element, so the loop goes on without an increment.
    it = busy_.erase(it);
    idle_.push_back(downloader);
  }
}

uint32_t DownloadManager::CountBusy(const std::function<bool(const DownloadRange&)>& match) const {
  uint32_t count = 0;
  for (const Busy& busy : busy_)
    if (match(busy.range)) ++count;
  return count;
}

}  // namespace FileSystem
