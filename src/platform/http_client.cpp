/*
 * Queues HTTP POST requests and sends them from a worker thread. Post adds to a bounded queue
 * under lock_, and each Step takes one request out and sends it with the lock released. Send
 * parses the URL, opens a Connection, writes the request and reads the first part of the answer,
 * which goes to the log callback if one is set. A request that fails on the way is dropped without
 * a retry.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/http_url.h"
#include "os/clock.h"
#include "os/socket.h"

namespace {

constexpr char kUserAgent[] =
    "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9.2.3) Gecko/20100401 "
    "Firefox/3.6.3\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Owns the socket of the request in progress.
class Connection {
 public:
  ~Connection() { Close(); }

  // Connects without blocking and polls until the connect ends or connect_seconds pass. Call it
  // once per object, since socket_ is overwritten. After a failure the socket stays with the
  // object, and the destructor closes it.
  bool Open(const HttpUrl& url, const HttpClient::Timeouts& t) {
    uint32_t address = 0;
    if (!os::ResolveIPv4(url.host.c_str(), &address)) return false;
    socket_ = os::OpenTcpSocket(os::FamilyInet());
    if (socket_ == os::kNoSocket) return false;
    os::AddressParts parts;
    parts.family = os::FamilyInet();
    parts.port = url.port;
    std::memcpy(parts.address, &address, 4);
    if (!os::SetNonBlocking(socket_, true)) return false;
    if (os::ConnectSocket(socket_, os::MakeSockAddr(parts)) != 0 && !os::IsWouldBlockError(os::SocketError())) {
      return false;
    }
    uint32_t start = os::TickCount();
    for (;;) {
      int done = os::PollConnect(socket_);
      if (done < 0) return false;
      if (done > 0) break;
      // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
      // 32 ms.
      if (os::TickCount() - start >= static_cast<uint32_t>(t.connect_seconds) * 1000u) return false;
      os::SleepMilliseconds(1);
    }
    // PollConnect also returns 1 for a refused connect, so the socket's own error decides.
    if (os::PendingSocketError(socket_) != 0) return false;
    connected_ = true;
    if (!os::SetNonBlocking(socket_, false)) return false;
    os::SetReceiveBufferSize(socket_, 65535);
    os::SetSocketTimeouts(socket_, t.socket_option_seconds);
    // Non-blocking mode is what lets SendAll and ReceiveFirstPart enforce their own time limits.
    return os::SetNonBlocking(socket_, true);
  }

  // The limit covers the whole transfer, not each send, so a slow peer cannot extend it by taking
  // a few bytes at a time.
  bool SendAll(const std::string& data, int seconds) {
    size_t sent = 0;
    uint32_t start = os::TickCount();
    while (sent < data.size()) {
      if (os::TickCount() - start >= static_cast<uint32_t>(seconds) * 1000u) return false;
      // The cap of 1 MiB also keeps the length within an int.
      int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
      int n = os::SocketSend(socket_, data.data() + sent, chunk);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0) {
        int code = os::SocketError();
        if (!os::IsWouldBlockError(code) && !os::IsInterruptedError(code)) return false;
      } else {
        return false;
      }
      if (sent < data.size()) os::SleepMilliseconds(1);
    }
    return true;
  }

  // The first part of the answer: up to 1023 bytes.
  std::string ReceiveFirstPart(int seconds) {
    char buffer[1024];
    uint32_t start = os::TickCount();
    for (;;) {
      // The first successful read is the result, even if more would follow. A closed connection,
      // an error and a timeout all give an empty string.
      int n = os::SocketRecv(socket_, buffer, 1023);
      if (n > 0) return std::string(buffer, static_cast<size_t>(n));
      if (n == 0) return {};
      int code = os::SocketError();
      if (!os::IsWouldBlockError(code) && !os::IsInterruptedError(code)) return {};
      if (os::TickCount() - start >= static_cast<uint32_t>(seconds) * 1000u) return {};
      os::SleepMilliseconds(1);
    }
  }

  void Close() {
    if (socket_ == os::kNoSocket) return;
    // ShutdownReceive is meant for an established connection, so a socket whose connect failed
    // skips it.
    if (connected_) os::ShutdownReceive(socket_);
    os::CloseSocket(socket_);
    socket_ = os::kNoSocket;
    connected_ = false;
  }

 private:
  os::SocketHandle socket_ = os::kNoSocket;
  bool connected_ = false;
};

}  // namespace

// Fills out from a plain http URL and refuses https. On failure out holds default values, and a
// URL without a port keeps the default port of HttpUrl.
bool ParseHttpUrl(const std::string& url, HttpUrl& out) {
  out = HttpUrl();
  std::string_view text = url;
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  UrlParts parts;
  if (!SplitUrl(text, &parts) || parts.https) return false;
  // Blanks after the scheme are skipped, as the reporter always has.
  std::string_view host = parts.host;
  while (!host.empty() && IsBlank(host.front())) host.remove_prefix(1);
  if (host.empty()) return false;
  out.host = std::string(host);
  if (parts.has_port) out.port = static_cast<uint16_t>(parts.port);
  std::string_view path = parts.path;
  while (!path.empty() && IsBlank(path.back())) path.remove_suffix(1);
  out.path = std::string(path);
  return true;
}

std::string BuildPostRequest(const HttpUrl& url, const std::string& body) {
  std::string r;
  r.reserve(4096);
  r += "POST " + url.path + " HTTP/1.0\r\n";
  r += "Host: " + url.host + "\r\n";
  r += kUserAgent;
  r += "Content-Type:application/x-www-form-urlencoded\r\n";
  // The length counts bytes, not characters, and must match the body appended after the blank
  // line.
  r += "Content-Length:" + std::to_string(body.size()) + "\r\n";
  r += "Connection:close\r\n\r\n";
  r += body;
  return r;
}

HttpClient& HttpClient::Instance() {
  static HttpClient instance;
  return instance;
}

// True means the request was queued, not that it was sent.
bool HttpClient::Post(const char* url, const char* body) {
  if (url == nullptr || body == nullptr) return false;
  std::lock_guard<std::mutex> guard(lock_);
  queue_.push_back({0, url, body});
  // The oldest requests go first: with a limit of 3 and a, b, c waiting, adding d drops a and
  // counts one in dropped_.
  while (queue_.size() > queue_limit_) {
    queue_.pop_front();
    ++dropped_;
  }
  return true;
}

void HttpClient::SetQueueLimit(size_t limit) {
  std::lock_guard<std::mutex> guard(lock_);
  // At least 1, so that Post does not discard the request it has just added. A lower limit takes
  // effect at the next Post.
  queue_limit_ = std::max<size_t>(limit, 1);
}

bool HttpClient::StartWorker() {
  stop_ = false;
  return worker_.Start(&HttpClient::Step, this);
}

void HttpClient::StopWorker() {
  // Step looks at stop_ only when the queue is empty, so requests already waiting are still tried
  // before it returns -1.
  stop_ = true;
  worker_.Wake();
  worker_.Join();
  stop_ = false;
}

int HttpClient::Step(void* self_pointer) {
  auto* self = static_cast<HttpClient*>(self_pointer);
  // Runs once per thread, before the first request; NetStartup itself starts Winsock once per
  // process.
  static thread_local bool started = os::NetStartup();
  (void)started;
  Request request;
  {
    std::lock_guard<std::mutex> guard(self->lock_);
    if (self->queue_.empty()) return self->stop_ ? -1 : 10;
    // Moved out under the lock so that Post need not wait while the network is busy.
    request = std::move(self->queue_.front());
    self->queue_.pop_front();
  }
  if (request.kind == 0) self->Send(request);
  return 1;
}

void HttpClient::Send(const Request& request) {
  HttpUrl url;
  if (!ParseHttpUrl(request.url, url)) return;
  // Its destructor closes the socket on each return below.
  Connection connection;
  if (!connection.Open(url, timeouts_)) return;
  std::string text = BuildPostRequest(url, request.body);
  if (log_) log_("Post " + text);
  if (!connection.SendAll(text, timeouts_.send_seconds)) return;
  std::string answer = connection.ReceiveFirstPart(timeouts_.answer_seconds);
  if (!answer.empty() && log_) log_("Post Result " + answer);
}
