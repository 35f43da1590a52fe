// LogEvery: lets one log record through per period and counts the rest.
//
// For conditions that can repeat thousands of times a second (a full
// descriptor table at every accept, a flood of refused connections): the
// operator learns that it happens and how often, and the log stays readable.
//
//   static LogEvery every(std::chrono::minutes(1));
//   uint64_t held = 0;
//   if (every.Allow(Clock::now(), held)) log.Warn("...", {{"suppressed", held}});
//
// Thread-safe; Allow takes one uncontended mutex.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/thread_annotations.h"

namespace vizo {

class LogEvery {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogEvery(Clock::duration period) : period_(period) {}

  // True when a record may be written at `now` (the first call, then once a
  // period has passed since the last true); `suppressed` is then the number
  // of calls answered false since that last one.
  bool Allow(Clock::time_point now, uint64_t& suppressed) {
    MutexLock lock(mu_);
    if (armed_ && now - last_ < period_) {
      held_++;
      return false;
    }
    armed_ = true;
    last_ = now;
    suppressed = held_;
    held_ = 0;
    return true;
  }

 private:
  const Clock::duration period_;
  Mutex mu_;
  bool armed_ VIZO_GUARDED_BY(mu_) = false;
  Clock::time_point last_ VIZO_GUARDED_BY(mu_);
  uint64_t held_ VIZO_GUARDED_BY(mu_) = 0;
};

}  // namespace vizo
