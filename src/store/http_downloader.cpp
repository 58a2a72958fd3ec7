/*
 * Downloads one byte range over HTTP as a state machine that moves only when Process is called.
 * Start records the request; the steps then connect, send a GET, collect the head and pass body
 * bytes to the sink, with position_ counting how many it has received. A failure on the way drops
 * the connection and waits for a retry, which asks only for the bytes still to come. Finish and
 * Fail are the two ends that tell the sink, with 1 and 0. After a clean finish the connection
 * stays open, and the next Start may use it for the same host and port.
 */
#include "store/http_downloader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace FileSystem {

namespace {

const KG_TimeVal kNoWait = {0, 0};
const KG_TimeVal kConnectTimeout = {5, 0};
// Body pieces handled by one Process call before it returns to its caller.
constexpr int kMaxPiecesPerCall = 1024;
// The most one raw receive of the stream returns.
constexpr uint32_t kFullPiece = 4096;

// Only `text` is folded to upper case, so the prefix must be given in upper case or it never
// matches.
bool StartsWithNoCase(std::string_view text, std::string_view upper_prefix) {
  if (text.size() < upper_prefix.size()) return false;
  for (size_t i = 0; i < upper_prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != upper_prefix[i]) return false;
  }
  return true;
}

std::string_view SkipSpaces(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

// A decimal number at the start of `text`; false when there is none. Values
// past 32 bits saturate.
bool ReadNumber(std::string_view text, uint32_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Clamped at each digit, so the 64-bit product cannot overflow however long the number is:
    // 4294967296 reads as 4294967295.
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), 0xFFFFFFFFu);
    ++i;
  }
  *value = static_cast<uint32_t>(v);
  return i > 0;
}

}  // namespace

HttpDownloader::HttpDownloader(const StoreContext& context, IDownloadDataSink* sink, IReceiveGate* gate)
    : context_(context), sink_(sink), gate_(gate) {
  connector_.SetRequestHeader(false);
}

HttpDownloader::~HttpDownloader() {
  CloseStream();
  connector_.Close();
}

void HttpDownloader::Release() {
  // Copied out first, because the context holding it is destroyed with the object.
  IMemoryAllocator* allocator = context_.allocator;
  DeleteObject(allocator, this);
}

// A refused range leaves the request in progress untouched. Otherwise the previous request is
// dropped without a word to the sink, and all counters, cookies and the time-out start afresh.
// Nothing is sent here; the first Process call connects.
bool HttpDownloader::Start(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                           uint32_t range_start, uint32_t range_length, uint32_t total_size, uint8_t flag,
                           const char* url) {
  // Added in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass.
  if (static_cast<uint64_t>(range_start) + range_length > total_size) return false;
  // A connection with an answer still in flight cannot carry the next request.
  if (state_ == kWaitHead || state_ == kReceiveBody || stream_spoiled_) CloseStream();
  if (state_ == kConnecting) connector_.Close();

  request_ = Request{id_low, id_high, from_version, to_version, range_start, range_length, total_size, flag};
  start_time_ = Now();
  timeout_ = kInitialTimeout;
  cookies_.clear();
  ReleaseHead();

  SharedString given(url ? url : "");
  DownloadUrl given_parsed;
  ParseDownloadUrl(given.view(), &given_parsed);
  // The redirected base stands in only for the base it was redirected from.
  if (redirected_ && stream_ != nullptr && given_parsed.base_url == redirected_from_) {
    // Keeps the file name after the last slash, such as two.pak from a/x/two.pak, and puts it
    // behind the base the server redirected to. This spares a second redirect for each range or
    // file from the same base.
    std::string_view text = given.view();
    const size_t slash = text.rfind('/');
    std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    url_ = SharedString(parsed_.base_url + std::string(name));
  } else {
    url_ = given;
    redirected_ = false;
  }
  requested_url_ = given;
  fallback_ = false;
  head_errors_ = 0;
  retries_ = 0;
  redirect_retries_ = 0;
  position_ = 0;
  ParseUrl(url_);
  state_ = kConnect;
  return true;
}

// Compares the recorded request only, not the URL or the state, so a finished or stopped request
// still matches until the next Start.
bool HttpDownloader::IsSameRequest(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                                   uint32_t range_start, uint32_t range_length, uint32_t total_size, uint8_t flag) {
  const Request& r = request_;
  return r.id_low == id_low && r.id_high == id_high && r.from_version == from_version && r.to_version == to_version &&
         r.range_start == range_start && r.range_length == range_length && r.total_size == total_size && r.flag == flag;
}

// The sink is not told. A connection with an answer under way is closed, since the leftover bytes
// would be read as the answer to the next request; an idle one is kept.
void HttpDownloader::Stop() {
  if (state_ == kWaitHead || state_ == kReceiveBody) CloseStream();
  if (state_ == kConnecting) connector_.Close();
  ReleaseHead();
  state_ = kIdle;
}

// The first switch takes one step, the second reports the state after it, so a step that completes
// the range returns done from the same call.
int HttpDownloader::Process() {
  switch (state_) {
    case kConnect: StepConnect(); break;
    case kConnecting: StepConnecting(); break;
    case kWaitHead: StepHead(); break;
    case kReceiveBody: StepBody(); break;
    case kWaitRetry: StepWaitRetry(); break;
    default: break;
  }
  switch (state_) {
    case kIdle: return kDownloaderIdle;
    case kDone: return kDownloaderDone;
    case kFailed: return kDownloaderFailed;
    default: return kDownloaderWorking;
  }
}

bool HttpDownloader::ParseUrl(const SharedString& url) {
  DownloadUrl parsed;
  const bool ok = ParseDownloadUrl(url.view(), &parsed);
  parsed_ = std::move(parsed);  // cleared when the URL is refused
  return ok;
}

// True unless the request is for the whole file from its first byte. A whole file of 1000 bytes
// starts as not partial, but becomes partial when it is resumed after 400.
bool HttpDownloader::IsPartial() const {
  return static_cast<uint64_t>(request_.range_start) + position_ != 0 ||
         static_cast<uint64_t>(request_.range_start) + request_.range_length != request_.total_size;
}

// Builds the request from the current position, so the same code serves first attempts and resumed
// ones. A partial request is sent as HTTP/1.1 with a Range line, a whole file as HTTP/1.0 without
// one.
std::string HttpDownloader::BuildRequest() const {
  const bool partial = IsPartial();
  std::string text;
  text.reserve(2048);
  text += "GET ";
  text += parsed_.path;
  text += partial ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
  text += "User-Agent: Mozilla/4.0(compatible;MSIE 5.00;Windows 98)\r\n";
  text += "Accept: */*\r\n";
  text += "Host: ";
  text += parsed_.host;
  // The port is left out only after the fallback to the requested URL, and only when it is 80.
  if (!(fallback_ && parsed_.port == 80)) {
    text += ':';
    text += std::to_string(parsed_.port);
  }
  text += "\r\n";
  text += "Referer: " + parsed_.base_url + "\r\n";
  text += cookies_;
  text += "Connection: Keep-Alive\r\n";
  if (partial) {
    text += "Range: bytes=";
    // Both ends are inclusive, hence the minus one. Start 2097152, length 2097152 and position
    // 4096 give bytes=2101248-4194303.
    text += std::to_string(request_.range_start + position_);
    text += '-';
    text += std::to_string(request_.range_start + request_.range_length - 1);
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

void HttpDownloader::StepConnect() {
  // An empty range has nothing to fetch (and no valid Range line): it is
  // complete at once. Refusing it would leave the caller offering it again
  // and again.
  if (request_.range_length == 0) {
    Finish();
    return;
  }
  // An idle kept-alive connection that is readable has been closed by the
  // server (or holds bytes nobody asked for): it cannot carry this request.
  if (stream_ != nullptr && stream_->CheckCanRecv(&kNoWait) != 0) CloseStream();
  // A kept connection serves the next range only when it leads to its server.
  if (stream_ != nullptr && (stream_host_ != parsed_.host || stream_port_ != parsed_.port)) CloseStream();
  // Noted before connecting, because the stream may arrive only in a later call and the next
  // request compares its address with these.
  stream_host_ = parsed_.host;
  stream_port_ = parsed_.port;
  if (stream_ == nullptr) {
    STORE_LOG(context_, kLogInfo, "connect to %s:%u to download file %s.", parsed_.host.c_str(),
              static_cast<unsigned>(parsed_.port), url_.c_str());
    // Set before Connect so that it applies to the socket about to be made; the gate is asked anew
    // for each connection.
    if (gate_ != nullptr) connector_.SetRecvBufferSize(gate_->ReceiveBufferSize());
    stream_ = connector_.Connect(parsed_.host.c_str(), parsed_.port, &kConnectTimeout, false, true);
    // No stream yet is not treated as an error: the next Process call asks the connector how the
    // attempt went.
    if (stream_ == nullptr) {
      state_ = kConnecting;
      return;
    }
  }
  SendRequest();
}

void HttpDownloader::StepConnecting() {
  IKG_SocketStream* stream = nullptr;
  // Zero is a failed attempt. Any other result with a null stream means the connection is still
  // being made, and the state stays as it is.
  if (connector_.CheckConnectResult(&stream) == 0) {
    STORE_LOG(context_, kLogInfo,
              "check connect result failed, wait for 1000 mini seconds to retry when downloading file %s.",
              url_.c_str());
    RetryAfter(1000);
    return;
  }
  if (stream == nullptr) return;
  stream_ = stream;
  SendRequest();
}

void HttpDownloader::SendRequest() {
  // The wait for the head is timed from here, not from the last byte of an earlier answer.
  last_activity_ = Now();
  const std::string text = BuildRequest();
  STORE_LOG(context_, kLogInfo, "Send http get request %s\r\n%s", url_.c_str(), text.c_str());
  KG_ComPtr<IKG_Buffer> buffer(CreateBuffer(static_cast<uint32_t>(text.size())));
  if (buffer) {
    std::memcpy(buffer->GetData(), text.data(), text.size());
    if (stream_->SendRawData(buffer.Get()) == 1) {
      state_ = kWaitHead;
      return;
    }
  }
  STORE_LOG(context_, kLogInfo,
            "send http get request failed, wait for 100 mini seconds to retry when downloading file %s.", url_.c_str());
  RetryAfter(100);
}

// Takes at most one piece per call and appends it to head_ until the blank line that ends the head
// turns up. Bytes after that line already belong to the body.
void HttpDownloader::StepHead() {
  bool arrived = false;
  const int ready = stream_->CheckCanRecv(&kNoWait);
  if (ready < 0) {
    STORE_LOG(context_, kLogInfo, "CheckCanRecv head of file %s failed, last error:%u.", url_.c_str(),
              static_cast<unsigned>(stream_->GetLastError()));
    HeadFailure();
    return;
  }
  if (ready > 0) {
    KG_ComPtr<IKG_Buffer> piece;
    const int received = stream_->RecvRawData(piece.Receive());
    if (received == -1) {
      STORE_LOG(context_, kLogInfo, "RecvRawData head of file %s failed, last error:%u.", url_.c_str(),
                static_cast<unsigned>(stream_->GetLastError()));
      HeadFailure();
      return;
    }
    if (received == 1 && piece && piece->GetSize() > 0) {
      const size_t old_size = head_.size();
      head_.append(static_cast<const char*>(piece->GetData()), piece->GetSize());
      last_activity_ = Now();
      arrived = true;
      // Only the new bytes (and the three before them) can complete the end mark.
      const size_t from = old_size >= 3 ? old_size - 3 : 0;
      // With 100 bytes held before, the search starts at 97, so a mark split as three bytes and
      // one is still found.
      const size_t end = head_.find("\r\n\r\n", from);
      if (end != std::string::npos) {
        STORE_LOG(context_, kLogInfo, "recv head of file %s\r\n%s.", url_.c_str(), head_.substr(0, end).c_str());
        // Read before ProcessHead, which may set redirected_ itself; OnHeadProcessed needs to know
        // whether the address just asked was already a redirected one.
        const bool redirected_before = redirected_;
        bool redirected_now = false;
        // Passing end + 2 keeps the line end of the last header line; the body starts at end + 4,
        // after the blank line.
        const bool ok = ProcessHead(head_.data(), end + 2, &redirected_now);
        OnHeadProcessed(ok, redirected_before, redirected_now, end + 4);
        return;
      }
      // Checked after the search, so a head completed by this piece is accepted even when the
      // piece carries it past the limit.
      if (head_.size() >= kMaxHeadSize) {
        STORE_LOG(context_, kLogInfo, "head of file %s longer than %u bytes.", url_.c_str(),
                  static_cast<unsigned>(kMaxHeadSize));
        HeadFailure();
        return;
      }
    }
  }
  // Reached when nothing was readable or the receive gave no bytes. A time-out lengthens the wait
  // allowed to the next attempt.
  uint32_t elapsed = 0;
  if (!arrived && TimedOut(&elapsed)) {
    STORE_LOG(context_, kLogInfo, "RecvRawData head of file %s timeout %d.", url_.c_str(), static_cast<int>(elapsed));
    RaiseTimeout();
    HeadFailure();
  }
}

// Returns true only when the body that follows may be stored. On the way it may add cookies and
// switch the current URL to a redirect target; those changes remain when it returns false.
bool HttpDownloader::ProcessHead(const char* head, size_t length, bool* redirected_now) {
  std::string_view text(head, length);
  uint32_t status = 0;
  bool have_content_range = false;
  uint32_t content_range_start = 0;
  while (!text.empty()) {
    size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);

    if (StartsWithNoCase(line, "HTTP/")) {
      const size_t space = line.find(' ');
      // "HTTP/1.1 206 Partial Content" gives 206. An unreadable number leaves 0, which is refused
      // below.
      if (space != std::string_view::npos && !ReadNumber(SkipSpaces(line.substr(space)), &status)) status = 0;
    } else if (StartsWithNoCase(line, "LOCATION:")) {
      std::string_view value = SkipSpaces(line.substr(9));
      std::string target;
      if (StartsWithNoCase(value, "HTTP://") || StartsWithNoCase(value, "HTTPS://") ||
          StartsWithNoCase(value, "FTP://")) {
        target = std::string(value);
      } else {
        // Same server, port included: a relative location never moves to port 80.
        target = "http://" + parsed_.host;
        if (parsed_.port != 80) {
          target += ':';
          target += std::to_string(parsed_.port);
        }
        // A location without a leading slash is relative to the current directory: path
        // /a/b/old.pak and location new.pak give /a/b/new.pak.
        if (value.empty() || value[0] != '/') target += parsed_.path.substr(0, parsed_.path.rfind('/') + 1);
        target += std::string(value);
      }
      STORE_LOG(context_, kLogInfo, "redirect file %s to %s.", url_.c_str(), target.c_str());
      DownloadUrl parsed;
      // A target that cannot be parsed changes nothing, and the answer then counts as a failed
      // head.
      if (ParseDownloadUrl(target, &parsed)) {
        DownloadUrl requested;
        ParseDownloadUrl(requested_url_.view(), &requested);
        // The base of the URL the caller gave, not of the previous hop, because Start compares it
        // with the base of the next URL given.
        redirected_from_ = requested.base_url;
        url_ = SharedString(target);
        parsed_ = std::move(parsed);
        redirected_ = true;
        *redirected_now = true;
      }
    } else if (StartsWithNoCase(line, "SET-COOKIE:")) {
      // The 10 covers "Cookie: " and the line end. A cookie that would pass the limit is dropped
      // whole; those kept are sent with each retry until the next Start clears them.
      std::string_view value = SkipSpaces(line.substr(11));
      // A lone CR or LF would start a header line of the server's choosing.
      if (value.find_first_of("\r\n") == std::string_view::npos &&
          cookies_.size() + value.size() + 10 <= kMaxCookieText) {
        cookies_ += "Cookie: ";
        cookies_ += value;
        cookies_ += "\r\n";
      }
    } else if (StartsWithNoCase(line, "CONTENT-RANGE:")) {
      std::string_view value = SkipSpaces(line.substr(14));
      if (StartsWithNoCase(value, "BYTES ")) {
        have_content_range = ReadNumber(SkipSpaces(value.substr(6)), &content_range_start);
      }
    }
  }

  if (status >= 200 && status <= 299) {
    // A body that does not start at the requested byte would land at the
    // wrong place in the range: a partial request needs a 206, and a 206
    // (even to a whole-file request) must start at the byte asked for.
    const uint64_t first = static_cast<uint64_t>(request_.range_start) + position_;
    // With range start 1000 and 200 bytes already received, a 206 starting at 1200 is accepted,
    // while a 200 or a 206 starting at 1000 is refused.
    const bool misplaced =
        (IsPartial() && status != 206) || (status == 206 && have_content_range && content_range_start != first);
    if (!misplaced) return true;
  } else if (status >= 300 && status <= 399 && *redirected_now) {
    // A redirect that was taken over is no error, so it skips the log line below; false still
    // keeps its body from being stored.
    return false;
  }
  STORE_LOG(context_, kLogError, "get http head of file %s, ret code fail %d.", url_.c_str(), static_cast<int>(status));
  return false;
}

void HttpDownloader::OnHeadProcessed(bool ok, bool redirected_before, bool redirected_now, size_t head_length) {
  if (ok) {
    // Copied out before head_ is released, since these bytes live in the same buffer.
    std::string body = head_.substr(head_length);
    ReleaseHead();
    state_ = kReceiveBody;
    if (!body.empty()) Deliver(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
    // The bytes that came with the head may be the whole range, and waiting for more would then
    // end in a time-out.
    if (position_ == request_.range_length) {
      Finish();
      return;
    }
    StepBody();
    return;
  }
  // A refused head from a redirected address leads back to the requested URL first, once per
  // request, even if that head was itself a redirect. fallback_ stays set until the next Start, so
  // later redirects are followed by the branch below.
  if (redirected_before && !fallback_) {
    fallback_ = true;
    redirected_ = false;
    url_ = requested_url_;
    ParseUrl(url_);
    STORE_LOG(context_, kLogInfo,
              "process redirect head failed, wait for 0 mini seconds to retry when downloading file %s.", url_.c_str());
    RetryAfter(0);
  } else if (redirected_now) {
    // Not counted as a head error, but it still passes through StepWaitRetry and uses up a retry,
    // so servers redirecting in a circle cannot hold the request forever.
    RetryAfter(0);
  } else {
    ++head_errors_;
    STORE_LOG(context_, kLogInfo, "process head failed, wait for 100 mini seconds to retry when downloading file %s.",
              url_.c_str());
    RetryAfter(100);
  }
}

// For a head that never arrived whole: it counts toward the same limit as a head that was refused.
void HttpDownloader::HeadFailure() {
  ++head_errors_;
  STORE_LOG(context_, kLogInfo, "recv file head failed, wait for 100 mini seconds to retry when downloading file %s.",
            url_.c_str());
  RetryAfter(100);
}

// Passes on at most the bytes the range still lacks, with their offset inside the range. With 100
// bytes missing, a 4096-byte piece delivers 100 and marks the stream as spoiled, because the
// surplus means its next bytes are not the start of a fresh answer.
bool HttpDownloader::Deliver(const uint8_t* data, uint32_t size) {
  const uint32_t remaining = request_.range_length - position_;
  const uint32_t count = std::min(size, remaining);
  if (count > 0) {
    sink_->SetDownloadingFileData(request_.id_low, request_.id_high, request_.from_version, request_.to_version,
                                  request_.range_start, request_.range_length, data, position_, count);
    position_ += count;
  }
  if (size > remaining) {
    stream_spoiled_ = true;
    return false;
  }
  return true;
}

void HttpDownloader::StepBody() {
  // After a full piece more is almost always waiting: the receive's own
  // zero-time wait answers then, saving a readiness check per piece.
  bool full_piece = false;
  // The limit keeps a fast connection from holding the caller; the state stays at the body, so the
  // next Process call goes on.
  for (int pieces = 0; pieces < kMaxPiecesPerCall; ++pieces) {
    // Asked before each piece, so a hold takes effect between pieces and unread bytes stay with
    // the socket.
    if (gate_ != nullptr && !gate_->MayReceive(uint64_t(request_.id_high) << 32 | request_.id_low)) {
      // Held back, not stalled: the time-out counts from the end of the hold.
      last_activity_ = Now();
      return;
    }
    uint32_t elapsed = 0;
    const int ready = full_piece ? 1 : stream_->CheckCanRecv(&kNoWait);
    if (ready < 0) {
      STORE_LOG(context_, kLogInfo,
                "check can recv file data failed, wait for 100 mini seconds to retry when downloading file %s.",
                url_.c_str());
      RetryAfter(100);
      return;
    }
    // Nothing to read is normal and ends this call; only a silence longer than the time-out leads
    // to a new connection.
    if (ready == 0) {
      if (TimedOut(&elapsed)) {
        STORE_LOG(context_, kLogInfo, "RecvRawData head of file %s timeout %d, wait for 100 mini seconds retry.",
                  url_.c_str(), static_cast<int>(elapsed));
        RaiseTimeout();
        RetryAfter(100);
      }
      return;
    }
    KG_ComPtr<IKG_Buffer> piece;
    const int received = stream_->RecvRawData(piece.Receive());
    if (received == -1) {
      STORE_LOG(context_, kLogInfo,
                "recv file data failed, wait for 100 mini seconds to retry when downloading file %s.", url_.c_str());
      RetryAfter(100);
      return;
    }
    // Also the usual way out when the readiness check was skipped after a full piece and nothing
    // more was waiting.
    if (received != 1 || !piece || piece->GetSize() == 0) {
      if (TimedOut(&elapsed)) {
        STORE_LOG(context_, kLogInfo, "RecvRawData head of file %s timeout %d, , wait for 100 mini seconds to retry.",
                  url_.c_str(), static_cast<int>(elapsed));
        RaiseTimeout();
        RetryAfter(100);
      }
      return;
    }
    last_activity_ = Now();
    full_piece = piece->GetSize() >= kFullPiece;
    // The result need not be looked at: a surplus implies that the range is complete, so the check
    // below finishes it, and Finish closes the spoiled stream.
    Deliver(BufferBytes(piece.Get()), piece->GetSize());
    if (position_ == request_.range_length) {
      Finish();
      return;
    }
  }
}

void HttpDownloader::Finish() {
  STORE_LOG(context_, kLogInfo, "download file %s from %u to %u success, use %u mini seconds.", url_.c_str(),
            static_cast<unsigned>(request_.range_start), static_cast<unsigned>(request_.range_length),
            static_cast<unsigned>(Now() - start_time_));
  // A stream that delivered more than was asked for is closed here; otherwise it stays open for
  // the next request.
  if (stream_spoiled_) CloseStream();
  sink_->StopDownloadingFile(request_.id_low, request_.id_high, request_.from_version, request_.to_version,
                             request_.range_start, request_.range_length, 1);
  state_ = kDone;
}

// The connection is dropped whatever the cause, since a late answer could still arrive on it.
// position_ and the cookies are kept, so the next request continues where this one stopped.
void HttpDownloader::RetryAfter(uint32_t delay) {
  ReleaseHead();
  CloseStream();
  retry_time_ = Now() + delay;
  state_ = kWaitRetry;
}

// The format must take the URL and then three unsigned numbers, in the order given here.
void HttpDownloader::Fail(const char* format) {
  STORE_LOG(context_, kLogInfo, format, url_.c_str(), static_cast<unsigned>(request_.range_start),
            static_cast<unsigned>(request_.range_length), static_cast<unsigned>(Now() - start_time_));
  sink_->StopDownloadingFile(request_.id_low, request_.id_high, request_.from_version, request_.to_version,
                             request_.range_start, request_.range_length, 0);
  state_ = kFailed;
}

void HttpDownloader::StepWaitRetry() {
  // Both limits are checked before the delay, so a request that has used up its attempts fails at
  // once instead of waiting first.
  if (head_errors_ >= kMaxHeadErrors) {
    Fail("get file head error more than 10 times, download file %s from %u to %u failed, use %u mini seconds.");
    return;
  }
  if (retries_ >= kMaxRetries) {
    Fail("retry more than 20 times, download file %s from %u to %u failed, use %u mini seconds.");
    return;
  }
  // The signed difference stays right when the clock wraps: with a retry time of 0x10 and a clock
  // of 0xFFFFFFF0 it is -32, so the wait goes on.
  if (static_cast<int32_t>(Now() - retry_time_) < 0) return;
  ++retries_;
  // Counted only while a redirected address is in use. When the limit is reached the requested URL
  // is restored, and this attempt already goes to it.
  if (redirected_ && ++redirect_retries_ >= kMaxRedirectRetries) {
    STORE_LOG(context_, kLogInfo, "retry redirected url more than 5 times, try original url %s.",
              requested_url_.c_str());
    redirected_ = false;
    redirect_retries_ = 0;
    url_ = requested_url_;
    ParseUrl(url_);
  }
  state_ = kConnect;
}

void HttpDownloader::CloseStream() {
  if (stream_ != nullptr) {
    stream_->Release();
    stream_ = nullptr;
  }
  // The mark belongs to the stream just closed and must not condemn the next one.
  stream_spoiled_ = false;
}

// The swap gives the memory back, which clear() need not do.
void HttpDownloader::ReleaseHead() { std::string().swap(head_); }

// Unsigned subtraction gives the right span across a wrap of the clock. A span equal to the limit
// has not timed out yet.
bool HttpDownloader::TimedOut(uint32_t* elapsed) const {
  *elapsed = Now() - last_activity_;
  return *elapsed > timeout_;
}

// Each time-out makes the next attempt more patient, up to the cap; the longer wait lasts until
// the next Start.
void HttpDownloader::RaiseTimeout() { timeout_ = std::min(timeout_ + kTimeoutStep, kMaxTimeout); }

// The downloaders made here share one sink and one gate, which must outlive them. The caller gives
// each back with Release, which uses the same allocator.
IFileDownloader* HttpFileDownloadSystem::CreateFileDownloader() {
  return NewObject<HttpDownloader>(context_.allocator, "FileSystem::HttpFileDownloadSystem::CreateFileDownloader",
                                   __LINE__, context_, sink_, gate_);
}

}  // namespace FileSystem
