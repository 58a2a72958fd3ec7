/*
 * Repeats a step function on one thread, sleeping between steps for as long as the step asks. Wake
 * and Stop set flags under the lock, and Run checks them around its sleep.
 */
#include "base/worker_thread.h"

#include <chrono>
#include <exception>

namespace FileSystem {

bool WorkerThread::Start(StepFunction step, void* argument) {
  // A thread that ended by itself stays joinable, so Join or Stop must come before another Start.
  if (thread_.joinable() || step == nullptr) return false;
  step_ = step;
  argument_ = argument;
  stop_ = false;
  woken_ = false;
  // A process out of threads (or memory) is a result here, not an exception.
  try {
    thread_ = std::thread(&WorkerThread::Run, this);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void WorkerThread::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stop_) return;
    }
    int sleep = step_(argument_);
    if (sleep < 0) return;
    std::unique_lock<std::mutex> guard(lock_);
    if (sleep > 0) {
      // The predicate is tested before waiting, so a Wake during the step is not lost.
      wake_.wait_for(guard, std::chrono::milliseconds(sleep), [this] { return stop_ || woken_; });
    }
    woken_ = false;
  }
}

void WorkerThread::Wake() {
  std::lock_guard<std::mutex> guard(lock_);
  woken_ = true;
  wake_.notify_all();
}

void WorkerThread::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    wake_.notify_all();
  }
  Join();
}

void WorkerThread::Join() {
  // A step that calls Stop runs on this very thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace FileSystem
