// The one worker loop of the store and the update engine: a step function
// returns how many milliseconds to sleep before the next step, and a negative
// number to end the thread. Threads are joined, never killed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace FileSystem {

class WorkerThread {
 public:
  using StepFunction = int (*)(void* argument);

  WorkerThread() = default;
  ~WorkerThread() { Stop(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the loop; false when it is already running or no thread can be made.
  bool Start(StepFunction step, void* argument);

  // Cuts the current sleep short so the next step runs now.
  void Wake();
  // Ends the loop before its next step (the running step finishes) and joins it.
  void Stop();
  // Waits for a loop whose step returned a negative number.
  void Join();

  bool running() const { return thread_.joinable(); }

 private:
  void Run();

  std::thread thread_;
  StepFunction step_ = nullptr;
  void* argument_ = nullptr;
  std::mutex lock_;  // guards stop_ and woken_, waited on through wake_
  std::condition_variable wake_;
  bool stop_ = false;
  bool woken_ = false;
};

}  // namespace FileSystem
