// RWLock: the reader-writer lock of tables and of the store.
//
// glibc's default rwlock (and so std::shared_mutex) lets new readers in while
// a writer waits; under a steady stream of queries a BMP writer could wait
// for ever and the router would drop the session. This one is glibc's rwlock
// in its writer-preferring mode: once a writer waits, new readers queue
// behind it. Readers must not take it recursively (a reader that waits
// behind a writer while holding it would deadlock).
//
// Table operations hold the lock for about a microsecond, far less than
// putting a thread to sleep and waking it costs (tens of microseconds on a
// virtual machine whose idle CPU has halted). So both sides first retry the
// non-blocking calls for about as long as a sleep would cost, and only then
// block; spinning no longer than blocking costs keeps the worst case within
// twice the best. A spinning writer has not yet announced itself, but it
// falls back to the blocking call, which does, so writers still cannot
// starve.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock and
// std::shared_lock work with it.
#pragma once

#include <pthread.h>

#include <cstdlib>

namespace vizo::rib {

class RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&rw_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() {
    for (int i = 0; i < kSpins; i++) {
      if (pthread_rwlock_trywrlock(&rw_) == 0) return;
      Pause();
    }
    pthread_rwlock_wrlock(&rw_);
  }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() {
    for (int i = 0; i < kSpins; i++) {
      if (pthread_rwlock_tryrdlock(&rw_) == 0) return;
      Pause();
    }
    pthread_rwlock_rdlock(&rw_);
  }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  // About 15 to 20 microseconds of retries on current x86 cores.
  static constexpr int kSpins = 512;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  pthread_rwlock_t rw_;
};

}  // namespace vizo::rib
