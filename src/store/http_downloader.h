// HTTP/1.x downloads of byte ranges over the network library's connector and
// raw stream transfers: one GET per range (HTTP/1.0 for a whole file, 1.1 with
// a Range line for a part), redirections with a fallback to the requested
// URL, cookies, keep-alive across ranges, and retries that resume at the
// current position with growing time-outs. Every piece of the body goes to
// the sink as it arrives. Driven by polling; Process never waits.
#pragma once

#include <cstdint>
#include <string>

#include "base/shared_string.h"
#include "base/store_context.h"
#include "net/kg_socket_connector.h"
#include "store/download_data_sink.h"
#include "store/download_url.h"
#include "store/file_downloader.h"
#include "store/receive_gate.h"

namespace FileSystem {

class HttpDownloader final : public IFileDownloader {
 public:
  enum State {
    kIdle = 0,
    kConnect = 1,
    kConnecting = 2,
    kWaitHead = 4,
    kReceiveBody = 5,
    kWaitRetry = 6,
    kDone = 7,
    kFailed = 8,
  };

  static constexpr uint32_t kInitialTimeout = 3000;
  static constexpr uint32_t kTimeoutStep = 1000;
  static constexpr uint32_t kMaxTimeout = 10000;
  static constexpr uint32_t kMaxHeadErrors = 10;
  static constexpr uint32_t kMaxRetries = 20;
  static constexpr uint32_t kMaxRedirectRetries = 5;
  // A head that has not ended within this many bytes is a head failure.
  static constexpr uint32_t kMaxHeadSize = 32 * 1024;
  // Cookie lines beyond this much text are dropped.
  static constexpr size_t kMaxCookieText = 8 * 1024;

  // `gate`, when given, is asked before each piece of a body is received.
  HttpDownloader(const StoreContext& context, IDownloadDataSink* sink, IReceiveGate* gate = nullptr);
  ~HttpDownloader() override;
  HttpDownloader(const HttpDownloader&) = delete;
  HttpDownloader& operator=(const HttpDownloader&) = delete;

  bool Start(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version, uint32_t range_start,
             uint32_t range_length, uint32_t total_size, uint8_t flag, const char* url) override;
  bool IsSameRequest(uint32_t id_low, uint32_t id_high, uint16_t from_version, uint16_t to_version,
                     uint32_t range_start, uint32_t range_length, uint32_t total_size, uint8_t flag) override;
  void Stop() override;
  void Unused0() override {}
  int Process() override;
  void Release() override;

  // For tests: the millisecond clock (KG_GetTickCount unless replaced).
  void SetTickSource(uint32_t (*tick)()) { tick_ = tick; }
  State state() const { return state_; }
  uint32_t timeout() const { return timeout_; }
  const DownloadUrl& url() const { return parsed_; }
  // The request text for the current state, as it would be sent.
  std::string BuildRequest() const;

 private:
  struct Request {
    uint32_t id_low = 0, id_high = 0;
    uint16_t from_version = 0, to_version = 0;
    uint32_t range_start = 0, range_length = 0, total_size = 0;
    uint8_t flag = 0;
  };

  void StepConnect();
  void StepConnecting();
  void SendRequest();
  void StepHead();
  void StepBody();
  void StepWaitRetry();

  bool ParseUrl(const SharedString& url);
  // Reads the head's lines; true for a 2xx answer this request can use.
  bool ProcessHead(const char* head, size_t length, bool* redirected_now);
  void OnHeadProcessed(bool ok, bool redirected_before, bool redirected_now, size_t head_length);
  void HeadFailure();
  // Hands body bytes to the sink, clipped to the range; false when the
  // server sent more than the range holds.
  bool Deliver(const uint8_t* data, uint32_t size);
  void Finish();
  void RetryAfter(uint32_t delay);
  void Fail(const char* format);
  void CloseStream();
  void ReleaseHead();
  bool TimedOut(uint32_t* elapsed) const;
  void RaiseTimeout();
  uint32_t Now() const { return tick_(); }
  bool IsPartial() const;

  KG_SocketConnector connector_;
  StoreContext context_;
  IDownloadDataSink* sink_;
  IReceiveGate* gate_;
  IKG_SocketStream* stream_ = nullptr;
  // Received head bytes (and any body bytes behind them).
  std::string head_;
  SharedString url_;
  SharedString requested_url_;
  // The base URL of the request whose redirection set the redirected flag.
  std::string redirected_from_;
  DownloadUrl parsed_;
  std::string cookies_;
  Request request_;
  uint32_t position_ = 0;
  uint32_t retry_time_ = 0;
  uint32_t start_time_ = 0;
  uint32_t head_errors_ = 0;
  uint32_t retries_ = 0;
  uint32_t redirect_retries_ = 0;
  uint32_t last_activity_ = 0;
  uint32_t timeout_ = kInitialTimeout;
  State state_ = kIdle;
  bool redirected_ = false;
  bool fallback_ = false;
  // The server sent more than the range: this connection is not reused.
  bool stream_spoiled_ = false;
  // Where the open stream leads; it carries only requests for that server.
  std::string stream_host_;
  uint16_t stream_port_ = 0;
  uint32_t (*tick_)() = KG_GetTickCount;
};

class HttpFileDownloadSystem final : public IFileDownloadSystem {
 public:
  HttpFileDownloadSystem(const StoreContext& context, IDownloadDataSink* sink, IReceiveGate* gate = nullptr)
      : context_(context), sink_(sink), gate_(gate) {}

  // Null when memory runs out.
  IFileDownloader* CreateFileDownloader() override;
  void Unused0() override {}
  void Unused1() override {}
  void Unused2() override {}
  bool Unused3() override { return false; }
  void Unused4() override {}

 private:
  StoreContext context_;
  IDownloadDataSink* sink_;
  IReceiveGate* gate_;
};

}  // namespace FileSystem
