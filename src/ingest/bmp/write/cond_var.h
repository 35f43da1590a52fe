// CondVar: a std::condition_variable that waits on a vizo::Mutex its caller
// holds, so that the thread-safety analysis sees the mutex held across the
// wait (as it is) and the wait costs what std::condition_variable's does.
// std::condition_variable_any would serve too, but it takes a mutex of its
// own at every wait and notify, which the writer threads, waking once per
// batch, pay for in contention.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vizo::bmp {

class CondVar {
 public:
  // Unlocks `mu` while it waits, and holds it again when it returns.
  void Wait(Mutex& mu) VIZO_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    cv_.wait(l);
    l.release();  // still held, by the caller
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vizo::bmp
