// The update-server client: asks the configured servers, at most three at a
// time, for the product information (the current version of the version file,
// the size of its download package and the base URLs files come from), and
// keeps the base URLs with scores from which every download picks one.
// Queries are polled from one thread and never block; picks and score changes
// may come from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_string.h"
#include "base/store_context.h"
#include "net/kg_socket_connector.h"

namespace FileSystem {

class UpdateServer {
 public:
  static constexpr uint32_t kQueryTimeout = 50000;
  static constexpr int kMaxConnecting = 3;
  static constexpr uint16_t kDefaultPort = 9009;
  static constexpr float kMaxScore = 10000.0f;

  enum EntryState { kEntryIdle = 0, kEntryConnecting = 1, kEntryReceiving = 2, kEntryAccepted = 3, kEntryFailed = 4 };

  explicit UpdateServer(const StoreContext& context);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Appends a server entry; false when memory runs out.
  bool AddServer(const char* host, uint16_t port);
  // Closes and removes every server entry.
  void RemoveServers();
  void SetQueryText(const SharedString& text) { query_text_ = text; }

  // Preferred URLs go behind the preferred ones at the head, others to the end.
  bool AddBaseUrl(const SharedString& url, bool preferred);

  // Starts a query: forgets the base URLs and the product information and
  // starts the first three entries. Always true.
  bool BeginQuery();
  // 1 success (product information and base URLs stored), 0 running,
  // -1 every entry has failed.
  int PollQuery();
  // Closes every entry's connection; all entries idle again.
  void Reset();

  // Four picks in five give the best-scored URL, every fifth walks the
  // preferred URLs at the head; empty when there is none.
  SharedString PickBaseUrl();
  // Adds `amount` while the score stays inside +/-10,000.
  void AdjustBaseUrlScore(const SharedString& url, float amount);

  uint32_t version_file_version() const { return version_; }
  uint32_t version_file_package_size() const { return package_size_; }
  uint32_t further_number() const { return further_; }

  // For tests and diagnostics.
  std::vector<std::pair<SharedString, float>> BaseUrlList();
  int entry_state(size_t index) const;
  void SetTickSource(uint32_t (*tick)()) { tick_ = tick; }

 private:
  struct Entry {
    MultiSocketConnector connector;
    SharedString host;
    IKG_SocketStream* stream = nullptr;
    Entry* next = nullptr;
    IKG_Buffer* buffer = nullptr;
    uint16_t port = kDefaultPort;
    uint32_t received = 0;
    int state = kEntryIdle;
  };
  struct BaseUrl {
    SharedString url;
    BaseUrl* prev = nullptr;
    BaseUrl* next = nullptr;
    float score = 0;
    bool preferred = false;
  };

  bool StartNextEntry();
  void StartEntry(Entry* entry);
  void CheckConnect(Entry* entry);
  void SendQuery(Entry* entry);
  void Receive(Entry* entry);
  bool Append(Entry* entry, IKG_Buffer* piece);
  void CloseEntry(Entry* entry);
  void FailEntry(Entry* entry);
  void FreeBaseUrls();
  bool PastDeadline() const { return static_cast<int32_t>(tick_() - deadline_) > 0; }

  StoreContext context_;
  Entry* entries_ = nullptr;
  SharedString query_text_;
  std::mutex lock_;  // the base-URL list and the pick counters
  BaseUrl* head_ = nullptr;
  BaseUrl* tail_ = nullptr;
  uint32_t timeout_ = kQueryTimeout;
  uint32_t deadline_ = 0;
  uint32_t version_ = 0;
  uint32_t package_size_ = 0;
  uint32_t further_ = 0;
  uint32_t pick_counter_ = 0;
  uint32_t round_robin_ = 0;
  uint32_t (*tick_)() = KG_GetTickCount;
};

}  // namespace FileSystem
