/*
 * Asks the update servers in the order they were added and takes the first answer that decodes.
 * BeginQuery clears the previous result and starts connecting; the caller then repeats PollQuery,
 * which moves entries from connecting through sending to receiving until one is accepted or none
 * is left to start. An accepted answer fills the version fields and the base-URL list, on which
 * PickBaseUrl and AdjustBaseUrlScore then work. lock_ covers that list and the pick counters but
 * not the server entries, so servers must be added, removed and polled from one thread.
 */
#include "update/update_server.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "update/update_protocol.h"

namespace FileSystem {

namespace {

const KG_TimeVal kNoWait = {0, 0};
constexpr uint32_t kFirstReceiveBuffer = 2048;
// Starting scores, of which only the order matters at first: a preferred URL beats the first URL
// of a list, and that one beats the other plain ones until scores are adjusted.
constexpr float kPlainScore = 100.0f;
constexpr float kPreferredScore = 1000.0f;
constexpr float kFirstScore = 200.0f;

}  // namespace

UpdateServer::UpdateServer(const StoreContext& context) : context_(context) {}

UpdateServer::~UpdateServer() {
  RemoveServers();
  std::lock_guard<std::mutex> guard(lock_);
  FreeBaseUrls();
}

bool UpdateServer::AddServer(const char* host, uint16_t port) {
  STORE_LOG(context_, kLogInfo, "Add update server %s:%u", host ? host : "", static_cast<unsigned>(port));
  Entry* entry = NewObject<Entry>(context_.allocator, "FileSystem::UpdateServer::AddServer", __LINE__);
  if (entry == nullptr) return false;
  entry->host = SharedString(host ? host : "");
  entry->port = port;
  entry->connector.SetRequestHeader(false);
  entry->connector.AddAddress(entry->host.c_str(), port);
  // Appending keeps the list in the order of the calls, which is the order in which servers are
  // tried.
  Entry** link = &entries_;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  return true;
}

void UpdateServer::RemoveServers() {
  while (entries_ != nullptr) {
    Entry* entry = entries_;
    entries_ = entry->next;
    CloseEntry(entry);
    DeleteObject(context_.allocator, entry);
  }
}

bool UpdateServer::AddBaseUrl(const SharedString& url, bool preferred) {
  BaseUrl* node = NewObject<BaseUrl>(context_.allocator, "FileSystem::UpdateServer::AddBaseUrl", __LINE__);
  if (node == nullptr) return false;
  node->url = url;
  node->preferred = preferred;
  node->score = preferred ? kPreferredScore : kPlainScore;

  std::lock_guard<std::mutex> guard(lock_);
  // The first URL of an empty list gets at least 200: a plain one rises from 100 to 200, a
  // preferred one keeps its 1,000.
  if (head_ == nullptr) node->score = std::max(node->score, kFirstScore);
  BaseUrl* after = nullptr;  // insert behind this one; null = at the head
  if (preferred) {
    // Keeps the preferred URLs as one run at the head, which the walk in PickBaseUrl relies on.
    // With A and B preferred and C plain, a new preferred URL goes between B and C, a new plain
    // one behind C.
    for (BaseUrl* p = head_; p != nullptr && p->preferred; p = p->next) after = p;
  } else {
    after = tail_;
  }
  node->prev = after;
  node->next = after ? after->next : head_;
  if (node->next)
    node->next->prev = node;
  else
    tail_ = node;
  if (after)
    after->next = node;
  else
    head_ = node;
  return true;
}

void UpdateServer::FreeBaseUrls() {
  while (head_ != nullptr) {
    BaseUrl* node = head_;
    head_ = node->next;
    DeleteObject(context_.allocator, node);
  }
  tail_ = nullptr;
}

bool UpdateServer::BeginQuery() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    FreeBaseUrls();
  }
  Reset();
  version_ = 0;
  package_size_ = 0;
  further_ = 0;
  // One deadline serves the whole query, however many servers are tried. The sum may wrap: at tick
  // 0xFFFFFFF0 it becomes 49,984, and the signed difference in PastDeadline still reads as 50,000
  // ms to go.
  deadline_ = tick_() + timeout_;
  int started = 0;
  for (Entry* e = entries_; e != nullptr && started < kMaxConnecting; e = e->next, ++started) StartEntry(e);
  return true;
}

void UpdateServer::StartEntry(Entry* entry) {
  entry->stream = entry->connector.Connect();
  entry->state = kEntryConnecting;
}

bool UpdateServer::StartNextEntry() {
  int busy = 0;
  // Entries start in list order, so idle ones lie behind those already started and the busy count
  // is complete when the first idle one is reached. Failed entries are passed over without being
  // counted, which frees their place for the next server.
  for (Entry* e = entries_; e != nullptr && busy < kMaxConnecting; e = e->next) {
    // Relies on the numeric order of EntryState: connecting, receiving and accepted are 1 to 3.
    if (e->state >= kEntryConnecting && e->state <= kEntryAccepted) {
      ++busy;
    } else if (e->state == kEntryIdle) {
      StartEntry(e);
      return true;
    }
  }
  return false;
}

int UpdateServer::PollQuery() {
  StartNextEntry();
  bool running = false;
  for (Entry* e = entries_; e != nullptr; e = e->next) {
    if (e->state == kEntryConnecting)
      CheckConnect(e);
    else if (e->state == kEntryReceiving)
      Receive(e);
    if (e->state == kEntryAccepted) {
      // Closes the other connections too and leaves the stored result alone. As the entries are
      // idle again, a further PollQuery would start connecting anew, so the caller stops at 1.
      Reset();
      return 1;
    }
    if (e->state == kEntryConnecting || e->state == kEntryReceiving) running = true;
  }
  if (running) return 0;
  // Everything started so far has failed, but servers may be waiting: with four servers and the
  // first three failed, the fourth starts here and the query goes on. Without any server this
  // gives -1 at once.
  return StartNextEntry() ? 0 : -1;
}

void UpdateServer::Reset() {
  for (Entry* e = entries_; e != nullptr; e = e->next) {
    CloseEntry(e);
    e->state = kEntryIdle;
  }
}

// Gives back the entry's stream and buffer references and leaves the state to the caller: Reset
// sets idle, FailEntry sets failed, which keeps the server out until the next query.
void UpdateServer::CloseEntry(Entry* entry) {
  entry->connector.Close();
  if (entry->stream) entry->stream->Release();
  entry->stream = nullptr;
  if (entry->buffer) entry->buffer->Release();
  entry->buffer = nullptr;
  entry->received = 0;
}

void UpdateServer::FailEntry(Entry* entry) {
  CloseEntry(entry);
  entry->state = kEntryFailed;
}

void UpdateServer::CheckConnect(Entry* entry) {
  if (PastDeadline()) {
    STORE_LOG(context_, kLogError, "connect to update server %s:%u time out.", entry->host.c_str(),
              static_cast<unsigned>(entry->port));
    FailEntry(entry);
    return;
  }
  if (entry->stream == nullptr) {
    IKG_SocketStream* stream = nullptr;
    if (entry->connector.CheckConnectResult(&stream) == 0) {
      STORE_LOG(context_, kLogError, "connect to update server %s:%u failed.", entry->host.c_str(),
                static_cast<unsigned>(entry->port));
      FailEntry(entry);
      return;
    }
    // No error and no stream yet: the entry stays connecting and is looked at again in the next
    // poll.
    if (stream == nullptr) return;
    entry->stream = stream;
  }
  STORE_LOG(context_, kLogInfo, "connect to update server %s:%u success.", entry->host.c_str(),
            static_cast<unsigned>(entry->port));
  SendQuery(entry);
}

void UpdateServer::SendQuery(Entry* entry) {
  std::vector<uint8_t> query;
  // Each way this can go wrong falls through to the one failure exit below; only a completed send
  // returns early.
  if (!PastDeadline() && UpdateProtocol::EncodeQuery(std::string(query_text_.view()), query)) {
    KG_ComPtr<IKG_Buffer> buffer(CreateBuffer(static_cast<uint32_t>(query.size())));
    if (buffer) {
      std::memcpy(buffer->GetData(), query.data(), query.size());
      if (entry->stream->SendRawData(buffer.Get()) == 1) {
        STORE_LOG(context_, kLogInfo, "send to update server success.");
        entry->state = kEntryReceiving;
        return;
      }
      STORE_LOG(context_, kLogError, "send to update server return no 1.");
    }
  }
  STORE_LOG(context_, kLogError, "send to update server %s:%u failed.", entry->host.c_str(),
            static_cast<unsigned>(entry->port));
  FailEntry(entry);
}

bool UpdateServer::Append(Entry* entry, IKG_Buffer* piece) {
  const uint32_t size = piece->GetSize();
  if (entry->buffer == nullptr) {
    entry->buffer = CreateBuffer(std::max(size, kFirstReceiveBuffer));
    if (entry->buffer == nullptr) return false;
  } else if (entry->buffer->GetSize() - entry->received < size) {
    // Grows to exactly what is needed: with 2,000 of 2,048 bytes used, a piece of 100 leads to a
    // buffer of 2,100. The old buffer is released only after its bytes are copied, and stays in
    // place if the allocation fails.
    IKG_Buffer* larger = CreateBuffer(entry->received + size);
    if (larger == nullptr) return false;
    std::memcpy(larger->GetData(), entry->buffer->GetData(), entry->received);
    entry->buffer->Release();
    entry->buffer = larger;
  }
  std::memcpy(BufferBytes(entry->buffer) + entry->received, piece->GetData(), size);
  entry->received += size;
  return true;
}

void UpdateServer::Receive(Entry* entry) {
  if (PastDeadline()) {
    FailEntry(entry);
    return;
  }
  const int ready = entry->stream->CheckCanRecv(&kNoWait);
  if (ready < 0) {
    FailEntry(entry);
    return;
  }
  if (ready == 0) return;
  KG_ComPtr<IKG_Buffer> piece;
  const int received = entry->stream->RecvRawData(piece.Receive());
  // Nothing to take yet, so the entry stays in the receiving state; other results than 1 fail it.
  if (received == -2) return;
  if (received != 1 || !piece) {
    FailEntry(entry);
    return;
  }
  if (!Append(entry, piece.Get())) {
    FailEntry(entry);
    return;
  }

  // The answer's total length is a 16-bit field, so the decoder decides
  // before the buffer can grow past 64 KiB and a piece.
  UpdateProtocol::ProductInfo info;
  const UpdateProtocol::Decode decoded = UpdateProtocol::DecodeResponse(BufferBytes(entry->buffer), entry->received,
                                                                        std::string(query_text_.view()), info);
  if (decoded == UpdateProtocol::Decode::kNeedMore) return;
  if (decoded == UpdateProtocol::Decode::kMalformed) {
    FailEntry(entry);
    return;
  }
  for (const auto& record : info.base_urls) {
    if (!AddBaseUrl(SharedString(record.url), record.preferred)) {
      // Only an accepted answer may leave base URLs behind.
      std::lock_guard<std::mutex> guard(lock_);
      FreeBaseUrls();
      FailEntry(entry);
      return;
    }
  }
  // Stored only once every base URL is in the list, so an answer that fails halfway leaves these
  // fields at 0.
  version_ = info.version;
  package_size_ = info.package_size;
  further_ = info.further;
  entry->state = kEntryAccepted;
}

SharedString UpdateServer::PickBaseUrl() {
  std::lock_guard<std::mutex> guard(lock_);
  // Calls 1 to 4 take the best score; the strict comparison lets the earlier URL win a tie. Call 5
  // resets the counter and takes the walk below.
  if (++pick_counter_ < 5) {
    BaseUrl* best = head_;
    for (BaseUrl* p = head_; p != nullptr; p = p->next) {
      if (p->score > best->score) best = p;
    }
    return best ? best->url : SharedString();
  }
  pick_counter_ = 0;
  BaseUrl* at = head_;
  // round_robin_ is the position of the next preferred URL. Once it points past the preferred run
  // or the end of the list, the walk starts over and the head is returned.
  for (uint32_t i = 0; at != nullptr && i < round_robin_; ++i) at = at->next;
  ++round_robin_;
  if (at != nullptr && at->preferred) return at->url;
  round_robin_ = 0;
  return head_ ? head_->url : SharedString();
}

void UpdateServer::AdjustBaseUrlScore(const SharedString& url, float amount) {
  std::lock_guard<std::mutex> guard(lock_);
  for (BaseUrl* p = head_; p != nullptr; p = p->next) {
    if (p->url != url) continue;
    // The limit depends on the sign of the amount, so a score at the upper limit can still fall
    // and one at the lower limit can still rise. Only the first entry with this URL changes.
    if (amount > 0 ? p->score < kMaxScore : p->score > -kMaxScore) p->score += amount;
    return;
  }
}

std::vector<std::pair<SharedString, float>> UpdateServer::BaseUrlList() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::pair<SharedString, float>> list;
  for (BaseUrl* p = head_; p != nullptr; p = p->next) list.emplace_back(p->url, p->score);
  return list;
}

int UpdateServer::entry_state(size_t index) const {
  const Entry* e = entries_;
  for (size_t i = 0; e != nullptr && i < index; ++i) e = e->next;
  return e ? e->state : -1;
}

}  // namespace FileSystem
