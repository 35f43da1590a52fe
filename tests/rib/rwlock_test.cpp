// The tables' reader-writer lock: exclusion, no lost wake-ups on its
// sleeping paths, and writers that get in under constant reading. Every loop
// is bounded by a count; a watchdog turns a hang (a lost wake-up, a starved
// writer) into a failure instead of a stuck run.
#include "rib/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vizo::rib {
namespace {

using Clock = std::chrono::steady_clock;

// Aborts the test binary when not disarmed within `limit`.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what) {
    thread_ = std::thread([this, limit, what] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not finish\n", what);
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(RWLock, ExcludesWritersFromEveryoneElse) {
  struct Case {
    int readers, writers;
  };
  for (const Case c : {Case{4, 1}, Case{0, 3}, Case{3, 3}}) {
    SCOPED_TRACE(testing::Message() << c.readers << " readers, " << c.writers << " writers");
    Watchdog dog(std::chrono::seconds(60), "exclusion");
    RWLock mu;
    std::atomic<int> active_readers{0}, active_writers{0}, faults{0};
    // Plain data: ThreadSanitizer reports a race if the lock orders nothing.
    int64_t value = 0;
    constexpr int kOps = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < c.writers; w++) {
      threads.emplace_back([&] {
        for (int i = 0; i < kOps; i++) {
          std::unique_lock lock(mu);
          if (active_writers.fetch_add(1) != 0 || active_readers.load() != 0) faults++;
          value++;
          active_writers.fetch_sub(1);
        }
      });
    }
    for (int r = 0; r < c.readers; r++) {
      threads.emplace_back([&] {
        int64_t last = 0;
        for (int i = 0; i < kOps; i++) {
          std::shared_lock lock(mu);
          active_readers.fetch_add(1);
          if (active_writers.load() != 0 || value < last) faults++;
          last = value;
          active_readers.fetch_sub(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(value, int64_t{c.writers} * kOps);
  }
}

// Holds that outlast the retries put the waiters to sleep; every one of them
// must be woken, whichever side held the lock.
TEST(RWLock, WakesEveryoneWhoSlept) {
  Watchdog dog(std::chrono::seconds(60), "wake-ups");
  for (const bool writer_holds : {true, false}) {
    SCOPED_TRACE(writer_holds ? "a writer holds" : "a reader holds");
    for (int round = 0; round < 20; round++) {
      RWLock mu;
      std::atomic<int> finished{0};
      std::atomic<bool> held{false};
      std::thread holder([&] {
        if (writer_holds) {
          std::unique_lock lock(mu);
          held = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        } else {
          std::shared_lock lock(mu);
          held = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
      while (!held) std::this_thread::yield();
      std::vector<std::thread> waiters;
      for (int i = 0; i < 4; i++) {
        waiters.emplace_back([&, i] {
          if (i % 2 == 0) {
            std::unique_lock lock(mu);
          } else {
            std::shared_lock lock(mu);
          }
          finished++;
        });
      }
      holder.join();
      for (auto& t : waiters) t.join();
      EXPECT_EQ(finished.load(), 4);
    }
  }
}

// Two readers hand the lock to each other: each lets go only once the other
// has taken it again (or after a millisecond), so it is never free. A
// writer must still get in, since new readers queue behind a writer that
// waits; with a reader-preferring lock it gets in only once the readers
// have run out of rounds.
TEST(RWLock, WriterGetsInUnderConstantReading) {
  Watchdog dog(std::chrono::seconds(120), "the writer under readers");
  RWLock mu;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> acquisitions{0};
  std::atomic<int> readers_out_of_rounds{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2'000'000 && !stop; i++) {
        std::shared_lock lock(mu);
        const int64_t mine = ++acquisitions;
        const auto give_up = Clock::now() + std::chrono::milliseconds(1);
        while (acquisitions == mine && Clock::now() < give_up) std::this_thread::yield();
      }
      if (!stop) readers_out_of_rounds++;
    });
  }
  while (acquisitions < 100) std::this_thread::yield();
  for (int i = 0; i < 50; i++) {
    std::unique_lock lock(mu);
  }
  EXPECT_EQ(readers_out_of_rounds.load(), 0);
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace vizo::rib
