#include "update/download_manager.h"

namespace FileSystem {

void DownloadManager::Reset(IFileDownloadSystem* system, uint32_t maximum) {
  Clear();
  system_ = system;
  maximum_ = maximum == 0 ? 1 : maximum;
}

void DownloadManager::Clear() {
  for (IFileDownloader* downloader : busy_) {
    downloader->Stop();
    downloader->Release();
  }
  for (IFileDownloader* downloader : idle_) downloader->Release();
  busy_.clear();
  idle_.clear();
  created_ = 0;
}

bool DownloadManager::DownloadFile(const DownloadRange& range, const char* url) {
  if (system_ == nullptr) return false;
  if (idle_.empty()) {
    if (created_ >= maximum_) return false;
    IFileDownloader* made = system_->CreateFileDownloader();
    if (made == nullptr) return false;
    idle_.push_back(made);
    ++created_;
  }
  IFileDownloader* downloader = idle_.front();
  if (!downloader->Start(static_cast<uint32_t>(range.id), static_cast<uint32_t>(range.id >> 32), range.from_version,
                         range.to_version, range.offset, range.length, range.package_size, 0, url)) {
    return false;
  }
  idle_.pop_front();
  busy_.push_front(downloader);
  return true;
}

void DownloadManager::Stop(const DownloadRange& range) {
  for (auto it = busy_.begin(); it != busy_.end(); ++it) {
    IFileDownloader* downloader = *it;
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

void DownloadManager::Recycle() {
  for (auto it = busy_.begin(); it != busy_.end();) {
    IFileDownloader* downloader = *it;
    if (downloader->Process() == kDownloaderWorking) {
      ++it;
      continue;
    }
    it = busy_.erase(it);
    idle_.push_back(downloader);
  }
}

}  // namespace FileSystem
