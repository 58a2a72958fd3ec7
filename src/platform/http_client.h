// A minimal HTTP/1.0 client for statistics: POST requests are queued and sent
// one after another by a worker thread of their own, so reporting never
// delays the caller. Answers are only logged; every failure drops the request.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/worker_thread.h"
#include "platform/platform_log.h"

struct HttpUrl {
  std::string host;
  uint16_t port = 80;
  std::string path;  // empty when the URL has no '/' after the host
};

// "http://host[:port][/path]", scheme case-insensitive, blanks around it
// skipped; anything else (https included) fails.
bool ParseHttpUrl(const std::string& url, HttpUrl& out);

// The request text exactly as the statistics server receives it.
std::string BuildPostRequest(const HttpUrl& url, const std::string& body);

class HttpClient {
 public:
  struct Timeouts {
    int connect_seconds = 10;
    int socket_option_seconds = 10;  // SO_SNDTIMEO / SO_RCVTIMEO
    int send_seconds = 10;
    int answer_seconds = 10;
  };

  HttpClient() = default;
  explicit HttpClient(const Timeouts& timeouts) : timeouts_(timeouts) {}
  // Where the request and the first part of each answer are logged; set it
  // before StartWorker.
  void SetLogSink(PlatformLogSink log) { log_ = std::move(log); }
  ~HttpClient() { StopWorker(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues a POST; false for a null argument. Past the queue's limit the
  // oldest waiting request is dropped and counted.
  bool Post(const char* url, const char* body);
  void SetQueueLimit(size_t limit);
  // The requests dropped since the last call; the count starts again at 0.
  uint32_t TakeDropped() { return dropped_.exchange(0); }
  bool StartWorker();
  // Sends everything still queued, then ends the worker and waits for it.
  void StopWorker();

  static HttpClient& Instance();

 private:
  struct Request {
    int kind;  // 0 = POST
    std::string url;
    std::string body;
  };
  static int Step(void* self);
  void Send(const Request& request);

  Timeouts timeouts_;
  PlatformLogSink log_;
  std::mutex lock_;  // guards queue_
  std::deque<Request> queue_;
  // A server that answers slowly must not let reports pile up for ever.
  size_t queue_limit_ = 64;
  std::atomic<uint32_t> dropped_{0};
  std::atomic<bool> stop_{false};
  FileSystem::WorkerThread worker_;
};
