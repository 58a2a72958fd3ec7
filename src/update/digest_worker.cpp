/*
 * Hashes submitted byte ranges one at a time, in order of submission, on a worker thread. Submit
 * queues a shared job, Step takes the front one and hashes it without the lock, and Finish marks
 * it done and wakes whoever waits in Cancel.
 */
#include "update/digest_worker.h"

#include <algorithm>

namespace FileSystem {

namespace {
// Idle until the next Submit wakes the thread.
constexpr int kIdleSleepMs = 1000;
}  // namespace

bool DigestWorker::Start() { return thread_.running() || thread_.Start(&DigestWorker::StepThunk, this); }

void DigestWorker::Stop() {
  // The thread ends first, so no Step competes for the queue. The jobs are swapped out because
  // Finish takes lock_ itself.
  thread_.Stop();
  std::deque<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropped.swap(queue_);
  }
  for (const std::shared_ptr<Job>& job : dropped) Finish(job);
}

std::shared_ptr<DigestWorker::Job> DigestWorker::Submit(const unsigned char* data, size_t size) {
  if (!thread_.running()) return nullptr;
  auto job = std::make_shared<Job>();
  job->data = data;
  job->size = size;
  // Counted before the worker can see the job, so the subtraction cannot come first and wrap below
  // zero.
  backlog_.fetch_add(size, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(job);
  }
  thread_.Wake();
  return job;
}

void DigestWorker::Cancel(const std::shared_ptr<Job>& job) {
  if (job == nullptr) return;
  std::unique_lock<std::mutex> hold(lock_);
  auto it = std::find(queue_.begin(), queue_.end(), job);
  if (it != queue_.end()) {
    queue_.erase(it);
    backlog_.fetch_sub(job->size, std::memory_order_relaxed);
    return;
  }
  // Not queued means being hashed or already finished; in the latter case this returns at once.
  finished_.wait(hold, [&] { return job->done.load(); });
}

int DigestWorker::Step() {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) return kIdleSleepMs;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  job->digest = Signing::Sha256Of(job->data, job->size);
  job->hashed = true;
  Finish(job);
  return 0;
}

void DigestWorker::Finish(const std::shared_ptr<Job>& job) {
  backlog_.fetch_sub(job->size, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under lock_, so that a Cancel about to sleep cannot miss the notification.
    job->done.store(true);
  }
  finished_.notify_all();
}

}  // namespace FileSystem
