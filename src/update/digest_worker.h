// Hashes whole packages for the signed-manifest check on a thread of its own.
// The engine's main thread also receives every download, so hashing there
// would hold up the network for each package it checks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/worker_thread.h"
#include "update/package_signing.h"

namespace FileSystem {

class DigestWorker {
 public:
  struct Job {
    const unsigned char* data = nullptr;
    size_t size = 0;
    Signing::Digest digest{};
    bool hashed = false;            // digest holds the bytes' hash; false when dropped
    std::atomic<bool> done{false};  // the worker is finished with the bytes
  };

  DigestWorker() = default;
  ~DigestWorker() { Stop(); }
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  bool Start();
  // Ends the thread; jobs still waiting are marked done without a digest.
  void Stop();
  bool running() const { return thread_.running(); }

  // Queues the bytes, which must stay as they are until the job is done.
  // Null when the worker is not running (the caller hashes them itself).
  std::shared_ptr<Job> Submit(const unsigned char* data, size_t size);
  // Returns once the worker no longer touches the job's bytes: a job not yet
  // begun is dropped, one being hashed is waited for.
  void Cancel(const std::shared_ptr<Job>& job);
  // Bytes submitted and not yet hashed or dropped: held in memory for it.
  uint64_t backlog() const { return backlog_.load(std::memory_order_relaxed); }

 private:
  static int StepThunk(void* self) { return static_cast<DigestWorker*>(self)->Step(); }
  int Step();
  void Finish(const std::shared_ptr<Job>& job);

  std::mutex lock_;                         // guards queue_; waited on through finished_
  std::deque<std::shared_ptr<Job>> queue_;  // not yet begun
  std::condition_variable finished_;
  std::atomic<uint64_t> backlog_{0};
  WorkerThread thread_;
};

}  // namespace FileSystem
