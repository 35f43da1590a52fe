// RWLock: the reader-writer lock of tables and of the store.
//
// A reader-preferring lock (std::shared_mutex, glibc's default rwlock) lets
// new readers in while a writer waits; under a steady stream of queries a
// BMP writer could wait for ever and the router would drop the session.
// This one prefers writers: once a writer has announced that it waits, new
// readers queue behind it. Readers must not take it recursively (a reader
// that waits behind a writer while holding it would deadlock).
//
// A fan-out takes eleven read locks per query, so both uncontended paths are
// one compare-and-swap on one word, and an unlock wakes anyone only when
// someone sleeps. glibc's rwlock in its writer-preferring mode costs about
// five times the instructions for the same two atomic operations.
//
// Table operations hold the lock for about a microsecond, far less than
// putting a thread to sleep and waking it costs (tens of microseconds on a
// virtual machine whose idle CPU has halted). So both sides first retry for
// about as long as a sleep would cost, and only then sleep; spinning no
// longer than blocking costs keeps the worst case within twice the best. A
// writer announces itself before it sleeps, so writers cannot starve.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock and
// std::shared_lock work with it; it is a capability for clang's analysis, so
// take it with WriterLock and ReaderLock (below), which the analysis sees.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

namespace vizo::rib {

class VIZO_CAPABILITY("mutex") RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() VIZO_ACQUIRE() {
    uint32_t s = 0;
    if (!state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockSlow();
    }
  }
  void unlock() VIZO_RELEASE() {
    // Keep readers out while more writers wait; a writer that announces
    // itself after this load sets the bit again before it sleeps.
    const uint32_t next = writers_waiting_.load(std::memory_order_relaxed) > 0 ? kWriterWaits : 0;
    if (state_.exchange(next, std::memory_order_release) & kSleepers) Wake();
  }
  void lock_shared() VIZO_ACQUIRE_SHARED() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kWriterWaits)) != 0 ||
        !state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      LockSharedSlow();
    }
  }
  void unlock_shared() VIZO_RELEASE_SHARED() {
    const uint32_t s = state_.fetch_sub(1, std::memory_order_release);
    // Only a writer waits while readers hold the lock, and it waits for the
    // last of them.
    if ((s & kReaders) == 1 && (s & kSleepers) != 0) {
      state_.fetch_and(~kSleepers, std::memory_order_relaxed);
      Wake();
    }
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;       // a writer holds it
  static constexpr uint32_t kWriterWaits = 1u << 30;  // new readers must wait
  static constexpr uint32_t kSleepers = 1u << 29;     // someone sleeps on state_
  static constexpr uint32_t kReaders = kSleepers - 1;
  // About 15 to 20 microseconds of retries on current x86 cores.
  static constexpr int kSpins = 512;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Sets kSleepers in the state last seen as `s` and sleeps until the state
  // changes; returns at once when it already has.
  void Sleep(uint32_t s) {
    if ((s & kSleepers) == 0 &&
        !state_.compare_exchange_strong(s, s | kSleepers, std::memory_order_relaxed)) {
      return;
    }
    state_.wait(s | kSleepers, std::memory_order_relaxed);
  }

  void Wake() {
    state_.notify_all();
  }

  void LockSlow() {
    // First without announcing: a writer that takes the lock while spinning
    // holds no reader back.
    for (int i = 0; i < kSpins; i++) {
      if (TryLockKeeping()) return;
      Pause();
    }
    writers_waiting_.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kReaders)) == 0) {
        if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          break;
        }
        continue;
      }
      if ((s & kWriterWaits) == 0) {
        state_.compare_exchange_weak(s, s | kWriterWaits, std::memory_order_relaxed);
        continue;
      }
      Sleep(s);
    }
    writers_waiting_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Takes the write lock when no one holds it, keeping the other bits.
  bool TryLockKeeping() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kReaders)) == 0 &&
           state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed);
  }

  void LockSharedSlow() {
    for (int i = 0;; i++) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kWriterWaits)) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if (i < kSpins) {
        Pause();
      } else {
        Sleep(s);
      }
    }
  }

  std::atomic<uint32_t> state_{0};
  // Writers that have announced themselves and not yet taken the lock.
  std::atomic<uint32_t> writers_waiting_{0};
};

// Holds an RWLock exclusively for its scope.
class VIZO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWLock& mu) VIZO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() VIZO_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RWLock& mu_;
};

// Holds an RWLock shared for its scope.
class VIZO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWLock& mu) VIZO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() VIZO_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWLock& mu_;
};

}  // namespace vizo::rib
