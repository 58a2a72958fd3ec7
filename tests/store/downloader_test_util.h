// What the downloader tests share: a sink that records every piece and stop
// report, a downloader over a counting allocator, and polling helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "store/http_downloader.h"
#include "store/store_test_util.h"

namespace httptest {

class RecordingSink : public FileSystem::IDownloadDataSink {
 public:
  struct Piece {
    uint32_t range_start, position, size;
  };
  void SetDownloadingFileData(uint32_t, uint32_t, uint16_t, uint16_t, uint32_t range_start, uint32_t range_length,
                              const void* data, uint32_t position, uint32_t size) override {
    EXPECT_LE(static_cast<uint64_t>(position) + size, range_length);
    pieces.push_back({range_start, position, size});
    std::string& bytes = data_by_range[range_start];
    if (bytes.size() < position + size) bytes.resize(position + size);
    std::memcpy(&bytes[position], data, size);
  }
  void StopDownloadingFile(uint32_t, uint32_t, uint16_t, uint16_t, uint32_t, uint32_t, int success) override {
    stops.push_back(success);
  }
  // Pieces of one range arrive in order, each right behind the one before.
  bool Contiguous(uint32_t range_start) const {
    uint32_t next = 0;
    for (const Piece& p : pieces) {
      if (p.range_start != range_start) continue;
      if (p.position != next) return false;
      next += p.size;
    }
    return true;
  }

  std::vector<Piece> pieces;
  std::map<uint32_t, std::string> data_by_range;
  std::vector<int> stops;
};

class DownloaderFixture : public testing::Test {
 protected:
  void SetUp() override { os::NetStartup(); }
  void TearDown() override {
    if (downloader_) downloader_->Release();
  }
  FileSystem::IFileDownloader* downloader() {
    if (!downloader_) downloader_ = system_.CreateFileDownloader();
    return downloader_;
  }
  FileSystem::HttpDownloader* http() { return static_cast<FileSystem::HttpDownloader*>(downloader()); }
  bool Start(uint32_t start, uint32_t length, uint32_t total, const std::string& url) {
    return downloader()->Start(0x89abcdef, 0x01234567, 3, 7, start, length, total, 0, url.c_str());
  }
  // Polls until the downloader is no longer working (at most 20 s).
  int Run(int ms = 20000) {
    return nettest::PollWhile(
        1, [this] { return downloader()->Process(); }, ms);
  }
  std::string Range(uint32_t start) { return sink_.data_by_range[start]; }
  // Whether a log line holds `part`.
  bool Logged(const std::string& part) const {
    for (auto& line : store_.log.Lines())
      if (line.second.find(part) != std::string::npos) return true;
    return false;
  }

  storetest::StoreFixtureContext store_;
  RecordingSink sink_;
  FileSystem::HttpFileDownloadSystem system_{store_.context(), &sink_};
  FileSystem::IFileDownloader* downloader_ = nullptr;
};

}  // namespace httptest
