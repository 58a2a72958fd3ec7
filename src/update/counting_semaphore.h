// A counting semaphore between the stages of the engine's writing pipeline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace FileSystem {

class CountingSemaphore {
 public:
  static constexpr uint32_t kMaximum = 0x7FFFFFFF;

  void Signal() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (count_ < kMaximum) ++count_;
    }
    wake_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait(guard, [this] { return count_ > 0; });
    --count_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    count_ = 0;
  }

 private:
  std::mutex lock_;  // guards count_
  std::condition_variable wake_;
  uint32_t count_ = 0;
};

}  // namespace FileSystem
