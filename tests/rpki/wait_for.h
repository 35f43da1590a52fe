// Polling with a bound, for tests that wait on RTRlib's threads.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vizo::rpki {

// Polls `done` every 50 ms for up to `limit`.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace vizo::rpki
