#include "update/engine_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "base/crc32.h"
#include "os/clock.h"
#include "store/file_id.h"

namespace enginetest {

using FileSystem::SharedString;

// ---- bytes ----

void Put16(std::string& out, uint16_t value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void Put32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void Put64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string Numbered(const char* prefix, long number, const char* suffix) {
  std::string out(prefix);
  out.append(std::to_string(number));
  out.append(suffix);
  return out;
}

uint64_t Id(const std::string& path) { return FileSystem::ComputeFileId(path); }

std::string PackageName(uint64_t id, unsigned from, unsigned to) {
  char name[64];
  std::snprintf(name, sizeof(name), "%016" PRIx64 "_%u_%u.pak", id, from, to);
  return name;
}

TestEntry PlainEntry(const std::string& path, uint16_t version, const std::string& content) {
  TestEntry entry;
  entry.id = Id(path);
  entry.version = version;
  entry.stored = content;
  entry.uncompressed_size = static_cast<uint32_t>(content.size());
  return entry;
}

uint32_t IndexSizeOf(size_t entries) { return static_cast<uint32_t>(32 + 36 * entries); }

std::string BuildPackage(const std::vector<TestEntry>& entries) {
  const uint32_t index_size = IndexSizeOf(entries.size());
  uint32_t total = index_size;
  for (const TestEntry& entry : entries) total += static_cast<uint32_t>(entry.stored.size());

  std::string header;
  Put32(header, 0x4B415056u);  // "VPAK"
  Put32(header, 0);            // generation
  Put32(header, total);        // used size
  Put32(header, FileSystem::Crc32(header.data(), 12));

  std::string head;
  Put32(head, static_cast<uint32_t>(entries.size()));  // capacity
  Put32(head, static_cast<uint32_t>(entries.size()));  // count
  Put32(head, 0);                                      // next block
  Put32(head, FileSystem::Crc32(head.data(), 12));

  std::string slots;
  std::string data;
  uint32_t offset = index_size;
  for (const TestEntry& entry : entries) {
    const uint32_t stored = static_cast<uint32_t>(entry.stored.size());
    std::string slot;
    Put64(slot, entry.id);
    Put32(slot, stored == 0 ? 0 : offset);
    Put32(slot, stored);
    Put32(slot, stored);  // the allocation a writer is asked for
    Put32(slot, entry.uncompressed_size);
    Put16(slot, entry.version);
    slot.push_back(static_cast<char>(entry.flags));
    slot.push_back(static_cast<char>(entry.compress_type));
    Put32(slot, FileSystem::Crc32(entry.stored.data(), stored));
    Put32(slot, FileSystem::Crc32(slot.data(), 32));
    slots += slot;
    data += entry.stored;
    offset += stored;
  }
  return header + head + slots + data;
}

namespace {
void PutEntry(std::string& out, const VersionEntry& entry) {
  Put64(out, entry.id);
  Put16(out, entry.version);
  Put32(out, entry.size | (entry.deleted ? 0x80000000u : 0));
}
}  // namespace

std::string BuildVersionFile(const std::vector<VersionLink>& links, const std::vector<VersionGroup>& groups,
                             const std::vector<VersionEntry>& plain) {
  std::string out;
  Put32(out, static_cast<uint32_t>(links.size()));
  for (const VersionLink& link : links) {
    PutEntry(out, link.target);
    Put32(out, static_cast<uint32_t>(link.linked.size()));
    for (const VersionEntry& entry : link.linked) PutEntry(out, entry);
  }
  Put32(out, static_cast<uint32_t>(groups.size()));
  for (const VersionGroup& group : groups) {
    Put64(out, group.id);
    Put16(out, group.latest);
    Put16(out, group.base);
    Put32(out, group.base_index_size);
    Put32(out, group.base_size);
    Put32(out, static_cast<uint32_t>(group.deltas.size()));
    for (const VersionDelta& delta : group.deltas) {
      Put16(out, delta.from);
      Put32(out, delta.index_size);
      Put32(out, delta.size);
    }
    Put32(out, static_cast<uint32_t>(group.members.size()));
    for (const VersionEntry& member : group.members) PutEntry(out, member);
  }
  Put32(out, static_cast<uint32_t>(plain.size()));
  for (const VersionEntry& entry : plain) PutEntry(out, entry);
  return out;
}

// ---- the update server ----

FakeUpdateServer::FakeUpdateServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
  listener_ = os::ListenLoopback(&port_);
  thread_ = std::thread([this] { Run(); });
}

FakeUpdateServer::~FakeUpdateServer() {
  stop_ = true;
  thread_.join();
  os::CloseSocket(listener_);
}

std::string FakeUpdateServer::Answer(const std::string& query, uint32_t version, uint32_t size,
                                     const std::vector<std::string>& base_urls) {
  UpdateProtocol::ProductInfo info;
  info.version = version;
  info.package_size = size;
  for (const std::string& url : base_urls) info.base_urls.push_back({url, false});
  std::vector<uint8_t> bytes;
  UpdateProtocol::EncodeResponse(query, info, bytes);
  return std::string(bytes.begin(), bytes.end());
}

void FakeUpdateServer::Run() {
  const os::WaitTime tick{0, 20000};
  while (!stop_) {
    if (os::WaitReadable(listener_, &tick) != 1) continue;
    os::SocketHandle client = os::AcceptConnection(listener_);
    if (client == os::kNoSocket) continue;
    std::string in;
    std::string text;
    size_t consumed = 0;
    const uint32_t start = os::TickCount();
    while (!stop_ && os::TickCount() - start < 5000) {
      if (os::WaitReadable(client, &tick) != 1) continue;
      char chunk[1024];
      const int got = os::SocketRecv(client, chunk, sizeof(chunk));
      if (got <= 0) break;
      in.append(chunk, static_cast<size_t>(got));
      if (UpdateProtocol::DecodeQuery(reinterpret_cast<const uint8_t*>(in.data()), in.size(), text, consumed) !=
          UpdateProtocol::Decode::kNeedMore) {
        break;
      }
    }
    ++queries_;
    const std::string out = answer_(text);
    size_t sent = 0;
    while (sent < out.size()) {
      const int n = os::SocketSend(client, out.data() + sent, static_cast<int>(out.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    os::CloseSocket(client);
  }
}

// ---- packages from memory ----

class MemoryDownloader final : public FileSystem::IFileDownloader {
 public:
  explicit MemoryDownloader(MemoryServer* server) : server_(server) {}

  bool Start(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version, uint32_t range_start,
             uint32_t range_length, uint32_t total_size, uint8_t flag, const char* url) override {
    if (uint64_t(range_start) + range_length > total_size || range_length == 0) return false;
    id_low_ = id_low;
    id_high_ = id_high;
    from_ = from_version;
    to_ = to_version;
    start_ = range_start;
    length_ = range_length;
    total_ = total_size;
    flag_ = flag;
    position_ = 0;
    ok_ = server_->Serve(url, range_start, range_length, &bytes_);
    state_ = FileSystem::kDownloaderWorking;
    return true;
  }
  bool IsSameRequest(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                     uint32_t range_start, uint32_t range_length, uint32_t total_size, uint8_t flag) override {
    return id_low == id_low_ && id_high == id_high_ && from_version == from_ && to_version == to_ &&
           range_start == start_ && range_length == length_ && total_size == total_ && flag == flag_;
  }
  void Stop() override { state_ = FileSystem::kDownloaderIdle; }
  void Unused0() override {}
  int Process() override {
    if (state_ != FileSystem::kDownloaderWorking) return state_;
    FileSystem::IDownloadDataSink* sink = server_->sink_;
    if (sink == nullptr) return state_;
    if (!ok_) {
      sink->StopDownloadingFile(id_low_, id_high_, from_, to_, start_, length_, 0);
      state_ = FileSystem::kDownloaderFailed;
      return state_;
    }
    const bool held = server_->held != 0 && server_->held == (uint64_t(id_high_) << 32 | id_low_);
    const uint32_t count =
        std::min<uint32_t>(held ? 1u : server_->piece.load(), static_cast<uint32_t>(bytes_.size()) - position_);
    if (count > 0) {
      sink->SetDownloadingFileData(id_low_, id_high_, from_, to_, start_, length_, bytes_.data() + position_, position_,
                                   count);
      position_ += count;
      server_->bytes_served_ += count;
    }
    if (position_ == bytes_.size()) {
      const bool whole = bytes_.size() == length_;
      sink->StopDownloadingFile(id_low_, id_high_, from_, to_, start_, length_, whole ? 1 : 0);
      state_ = whole ? FileSystem::kDownloaderDone : FileSystem::kDownloaderFailed;
    }
    return state_;
  }
  void Release() override { delete this; }

 private:
  MemoryServer* server_;
  std::string bytes_;
  uint32_t id_low_ = 0, id_high_ = 0, start_ = 0, length_ = 0, total_ = 0, position_ = 0;
  uint16_t from_ = 0, to_ = 0;
  uint8_t flag_ = 0;
  bool ok_ = false;
  int state_ = FileSystem::kDownloaderIdle;
};

void MemoryServer::Put(const std::string& name, const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  files_[name] = bytes;
}

void MemoryServer::SetFault(Fault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  fault_ = std::move(fault);
}

int MemoryServer::Requests(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = requests_.find(name);
  return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> MemoryServer::RequestLog() {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

FileSystem::IFileDownloader* MemoryServer::CreateFileDownloader() { return new MemoryDownloader(this); }

bool MemoryServer::Serve(const std::string& url, uint32_t offset, uint32_t length, std::string* bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t slash = url.rfind('/');
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  if (offset == 0) ++requests_[name];
  std::string line = url;
  line.append(" ").append(std::to_string(offset)).append("+").append(std::to_string(length));
  log_.push_back(line);
  if (url.find("dead") != std::string::npos) return false;
  auto it = files_.find(name);
  if (it == files_.end() || uint64_t(offset) + length > it->second.size()) return false;
  *bytes = it->second.substr(offset, length);
  if (fault_ && !fault_(name, offset, *bytes)) return false;
  return true;
}

// ---- the store ----

void RecordingListener::Add(const char* what, const SharedString& path) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(std::string(what) + path.c_str());
}

bool RecordingListener::Heard(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string& heard : lines_)
    if (heard == line) return true;
  return false;
}

bool WaitFor(const std::function<bool()>& condition, int ms) {
  // A limit only ends a test that is stuck: under sanitizers or Wine, with
  // other tests beside it, a sound engine may take several times the time it
  // takes on a quiet machine, so each limit stretches threefold.
  const auto end = std::chrono::steady_clock::now() + 3 * std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TestStore::TestStore(const std::filesystem::path& root, const StoreOptions& options) {
  FileSystem::FileSystemInitParams params;
  params.product_name = SharedString("frhlw");
  params.root_directory = SharedString(root.string());
  params.update_package_base_name = SharedString("data");
  params.update_package_extension = SharedString("pak");
  for (uint16_t port : options.server_ports) params.update_servers.push_back({SharedString("127.0.0.1"), port});
  params.update_groups.push_back({SharedString("default"), true, false});
  params.log_system = &log;
  params.allocator = &allocator_;
  params.download_system = options.download_system;
  params.update_listener = &listener;
  params.download_unit = options.download_unit;
  params.update_thread_count = options.update_thread_count;
  params.retry_budget = options.retry_budget;
  params.publisher_key = FileSystem::SharedString(options.publisher_key);
  params.min_release = options.min_release;
  params.recompress_thread_count = 2;
  params.run_time_update = 1;
  params.check_out_stage = 1;
  params.on_demand = options.on_demand_undivided ? 1 : 0;
  params.verify_stage = options.verify_stage ? 1 : 0;
  params.idle_update = options.idle_update ? 1 : 0;
  params.check_disk_space = options.check_disk_space ? 1 : 0;
  params.content_converter = options.content_converter;
  params.max_bytes_per_second = options.max_bytes_per_second;
  params.playing_bytes_per_second = options.playing_bytes_per_second;
  std::filesystem::create_directories(root);
  if (auto* memory = dynamic_cast<MemoryServer*>(options.download_system)) memory->SetSink(nullptr);
  store_ = static_cast<FileSystem::FileSystem*>(FileSystem::CreateFileSystem(&params));
  if (auto* memory = dynamic_cast<MemoryServer*>(options.download_system))
    memory->SetSink(static_cast<FileSystem::IDownloadDataSink*>(store_));
}

TestStore::~TestStore() {
  Close();
  EXPECT_EQ(allocator_.live(), 0u) << "leaked: " << (allocator_.LiveTags().empty() ? "" : allocator_.LiveTags()[0]);
}

void TestStore::Close() {
  if (store_ != nullptr) store_->Release();
  store_ = nullptr;
}

bool TestStore::WaitForState(unsigned state, int ms) {
  return WaitFor(
      [&] {
        const unsigned now = store_->GetState();
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return now == state;
      },
      ms);
}

bool TestStore::RunFullUpdate(int ms) {
  if (!WaitForState(FileSystem::kStateReady, ms)) return false;
  store_->RequestFullUpdate();
  WaitFor(
      [&] { return store_->IsUpdateDone() || (store_->GetRemainingFileCount() == 0 && store_->HasUpdateFailures()); },
      ms);
  return store_->IsUpdateDone();
}

bool TestStore::RunRepair(FileSystem::RepairReport* report, int ms) {
  if (!WaitForState(FileSystem::kStateReady, ms) || !store_->StartRepair()) return false;
  return WaitFor([&] { return store_->GetRepairReport(report) && !report->active; }, ms);
}

std::string TestStore::Read(const std::string& path) {
  FileSystem::Held<FileSystem::IReadFile> file(
      store_->OpenReadFile(SharedString(path), FileSystem::kReadPackageOnly, false, false));
  if (!file) return "<absent>";
  std::string out(file->GetSize(), '\0');
  if (!out.empty() && file->Read(&out[0], static_cast<uint32_t>(out.size())) != out.size()) return "<short>";
  return out;
}

}  // namespace enginetest
