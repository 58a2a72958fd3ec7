// Helpers for the update engine's tests: an update server on 127.0.0.1
// answering from a thread, download packages served from memory through a
// download system of the test's own (with faults on request), packages and
// version files written field by field, and a store with run-time update.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/file_system.h"
#include "store/store_test_util.h"
#include "test_util.h"
#include "update/update_protocol.h"

namespace enginetest {

// ---- bytes written field by field ----

void Put16(std::string& out, uint16_t value);
void Put32(std::string& out, uint32_t value);
void Put64(std::string& out, uint64_t value);

// One entry of a download package: its 36-byte record and stored bytes.
struct TestEntry {
  uint64_t id = 0;
  uint16_t version = 0;
  std::string stored;
  uint32_t uncompressed_size = 0;  // the stored size when 0 and not compressed
  uint8_t flags = 0;
  uint8_t compress_type = 0;
};
TestEntry PlainEntry(const std::string& path, uint16_t version, const std::string& content);

// A download package: header, one index block holding exactly the entries,
// then their stored bytes back to back.
std::string BuildPackage(const std::vector<TestEntry>& entries);
uint32_t IndexSizeOf(size_t entries);

struct VersionEntry {
  uint64_t id = 0;
  uint16_t version = 0;
  uint32_t size = 0;
  bool deleted = false;
};
struct VersionDelta {
  uint16_t from = 0;
  uint32_t index_size = 0;
  uint32_t size = 0;
};
struct VersionGroup {
  uint64_t id = 0;
  uint16_t latest = 0;
  uint16_t base = 0;
  uint32_t base_index_size = 0;
  uint32_t base_size = 0;
  std::vector<VersionDelta> deltas;
  std::vector<VersionEntry> members;
};
struct VersionLink {
  VersionEntry target;
  std::vector<VersionEntry> linked;
};
std::string BuildVersionFile(const std::vector<VersionLink>& links, const std::vector<VersionGroup>& groups,
                             const std::vector<VersionEntry>& plain);

// prefix, the number, suffix (built by appending: "m" + std::to_string(i)
// trips a false -Wrestrict in the mingw builds).
std::string Numbered(const char* prefix, long number, const char* suffix = "");

// "%016llx_%u_%u.pak"
std::string PackageName(uint64_t id, unsigned from, unsigned to);
uint64_t Id(const std::string& path);

// ---- servers ----

// Answers every query on 127.0.0.1 with `answer(query text)` and closes.
class FakeUpdateServer {
 public:
  explicit FakeUpdateServer(std::function<std::string(const std::string&)> answer);
  ~FakeUpdateServer();
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

  // The protocol's answer announcing a version file and base URLs.
  static std::string Answer(const std::string& query, uint32_t version, uint32_t size,
                            const std::vector<std::string>& base_urls);

 private:
  void Run();

  std::function<std::string(const std::string&)> answer_;
  os::SocketHandle listener_ = os::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Download packages by file name, served to the engine from memory through
// downloaders of the test's own. A downloader hands over at most `piece`
// bytes per Process call. Requests to a base URL containing "dead" fail.
class MemoryServer : public FileSystem::IFileDownloadSystem {
 public:
  // Changes a request's bytes (corrupting them) or refuses it (false).
  using Fault = std::function<bool(const std::string& name, uint32_t offset, std::string& bytes)>;

  MemoryServer() = default;
  ~MemoryServer() override = default;

  void Put(const std::string& name, const std::string& bytes);
  void SetFault(Fault fault);
  void SetSink(FileSystem::IDownloadDataSink* sink) { sink_ = sink; }
  // Whole requests per file name, and every byte handed over.
  int Requests(const std::string& name);
  uint64_t bytes_served() const { return bytes_served_; }
  std::vector<std::string> RequestLog();

  FileSystem::IFileDownloader* CreateFileDownloader() override;
  void Unused0() override {}
  void Unused1() override {}
  void Unused2() override {}
  bool Unused3() override { return false; }
  void Unused4() override {}

  std::atomic<uint32_t> piece{4096};
  // A file id whose downloads crawl (one byte per call) while it is set.
  std::atomic<uint64_t> held{0};

 private:
  friend class MemoryDownloader;
  // The bytes a request gets; false: it fails.
  bool Serve(const std::string& url, uint32_t offset, uint32_t length, std::string* bytes);

  std::mutex lock_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> requests_;
  std::vector<std::string> log_;
  Fault fault_;
  std::atomic<FileSystem::IDownloadDataSink*> sink_{nullptr};
  std::atomic<uint64_t> bytes_served_{0};
};

// ---- the store ----

// Records the update listener's notifications as "current PATH" and so on.
class RecordingListener : public FileSystem::IUpdateListener {
 public:
  void OnFileCurrent(const FileSystem::SharedString& path) override { Add("current ", path); }
  void OnFileCannotUpdate(const FileSystem::SharedString& path) override { Add("file failed ", path); }
  void OnGroupReady(const FileSystem::SharedString& path) override { Add("group ready ", path); }
  void OnGroupCannotUpdate(const FileSystem::SharedString& path) override { Add("group failed ", path); }
  void FreeDiskSpace() override {}
  bool Heard(const std::string& line);

 private:
  void Add(const char* what, const FileSystem::SharedString& path);
  std::mutex lock_;
  std::vector<std::string> lines_;
};

struct StoreOptions {
  std::vector<uint16_t> server_ports;
  FileSystem::IFileDownloadSystem* download_system = nullptr;  // null: the store's own HTTP downloaders
  uint32_t retry_budget = 3;
  uint32_t download_unit = 0x10000;
  uint32_t update_thread_count = 5;
  bool on_demand_undivided = false;
  bool verify_stage = false;
  std::string publisher_key;  // hex; empty: downloads are not checked against a signature
  uint32_t min_release = 0;   // the release floor; 0: none
  bool idle_update = false;
  bool check_disk_space = true;
  FileSystem::IFileContentConverter* content_converter = nullptr;
  uint32_t max_bytes_per_second = 0;
  uint32_t playing_bytes_per_second = FileSystem::kDefaultPlayingBytesPerSecond;
};

// A store with run-time update in its own directory, with a recording log
// and listener. The allocator must be empty again when it goes.
class TestStore {
 public:
  TestStore(const std::filesystem::path& root, const StoreOptions& options);
  ~TestStore();
  bool ok() const { return store_ != nullptr; }
  FileSystem::FileSystem* operator->() { return store_; }
  FileSystem::FileSystem* get() { return store_; }
  FileSystem::UpdateManager* engine() { return store_->update_manager(); }
  storetest::CountingAllocator& allocator() { return allocator_; }

  // Waits (at most `ms`) until the state is `state`; the states seen pass
  // into `seen` in order.
  bool WaitForState(unsigned state, int ms = 20000);
  // The states seen ended with these, in this order (the package manager's
  // own states come first).
  bool EndedWithStates(const std::vector<unsigned>& last) const {
    return seen.size() >= last.size() && std::equal(last.begin(), last.end(), seen.end() - last.size());
  }
  // Requests the full update and waits until it is done or nothing is left
  // but failures; true when every file is current.
  bool RunFullUpdate(int ms = 60000);
  // Runs a repair (check, then the fetch of what it found) to its end;
  // false when it could not start or did not end.
  bool RunRepair(FileSystem::RepairReport* report, int ms = 60000);
  // The content of a file as the store serves it; "<absent>" when it serves none.
  std::string Read(const std::string& path);
  // Closes the store (the directory stays).
  void Close();

  storetest::RecordingLog log;
  RecordingListener listener;
  std::vector<unsigned> seen;

 private:
  storetest::CountingAllocator allocator_;
  FileSystem::FileSystem* store_ = nullptr;
};

// Waits for `condition`, checking every few milliseconds; gives up after `ms`
// stretched threefold for busy machines (the limit only ends a stuck test).
bool WaitFor(const std::function<bool()>& condition, int ms);

}  // namespace enginetest
