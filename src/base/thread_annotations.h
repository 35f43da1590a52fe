// Clang's thread-safety attributes, so the compiler checks the lock rules
// that the fields' comments used to state.
//
// Under clang with -Wthread-safety every access to a VIZO_GUARDED_BY field
// without its capability held, and every call of a VIZO_REQUIRES function
// without it, is a warning (an error in CI). Under g++ the macros expand to
// nothing, so they cost nothing and change no code.
//
// std::mutex carries no attributes in libstdc++; use vizo::Mutex and
// vizo::MutexLock (below) for a mutex the analysis should see, vizo::SharedMutex
// with ReaderLock/WriterLock for a reader-writer one, and vizo::CondVar to
// wait on a Mutex. A lambda that reads guarded state while its caller holds
// the lock (a CondVar predicate) says so with VIZO_REQUIRES(mu): the analysis
// treats lambda bodies as functions of their own.
//
// The locks outside the route store and the BMP ingest are all leaves: none
// is taken while another of ours is held, and none is held across a call
// into another subsystem.
//   base     FdLogSink::mu_ (the rest of a record longer than PIPE_BUF),
//            MemoryLogSink::mu_, the zone table's g_zone_mu.
//   api      Server::Impl::mu (start/stop state and the connection set; held
//            only to post to an event loop, never while a handler runs),
//            RateLimiter::mu_ (the client table), then, after it is
//            released, one Bucket::mu.
//   metrics  Registry::mu_ (families and collectors: copied, then released
//            before any collector runs), a family's SharedMutex (its series
//            map; values are read after it is released), HistogramCell::mu_,
//            the counter slots' pool, the intern probe's intern_mu (released
//            before the probe runs).
//   rpcapi   HTTPClient::mu_, held for a whole transfer of one client; its
//            callbacks take no lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VIZO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VIZO_THREAD_ANNOTATION(x)
#endif

#define VIZO_CAPABILITY(x) VIZO_THREAD_ANNOTATION(capability(x))
#define VIZO_SCOPED_CAPABILITY VIZO_THREAD_ANNOTATION(scoped_lockable)
#define VIZO_GUARDED_BY(x) VIZO_THREAD_ANNOTATION(guarded_by(x))
#define VIZO_PT_GUARDED_BY(x) VIZO_THREAD_ANNOTATION(pt_guarded_by(x))
#define VIZO_ACQUIRED_BEFORE(...) VIZO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VIZO_ACQUIRED_AFTER(...) VIZO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VIZO_REQUIRES(...) VIZO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VIZO_REQUIRES_SHARED(...) VIZO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VIZO_ACQUIRE(...) VIZO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VIZO_ACQUIRE_SHARED(...) VIZO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VIZO_RELEASE(...) VIZO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VIZO_RELEASE_SHARED(...) VIZO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VIZO_RELEASE_GENERIC(...) VIZO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VIZO_TRY_ACQUIRE(...) VIZO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VIZO_EXCLUDES(...) VIZO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VIZO_ASSERT_CAPABILITY(x) VIZO_THREAD_ANNOTATION(assert_capability(x))
#define VIZO_RETURN_CAPABILITY(x) VIZO_THREAD_ANNOTATION(lock_returned(x))
#define VIZO_NO_THREAD_SAFETY_ANALYSIS VIZO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vizo {

// A std::mutex the analysis knows as a capability.
class VIZO_CAPABILITY("mutex") Mutex {
 public:
  void lock() VIZO_ACQUIRE() { m_.lock(); }
  void unlock() VIZO_RELEASE() { m_.unlock(); }
  bool try_lock() VIZO_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For std::condition_variable, which waits on the std::mutex itself.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope, as std::lock_guard does; Unlock and Lock let
// a scope step out of the lock and back (std::unique_lock's use).
class VIZO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VIZO_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VIZO_RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VIZO_RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void Lock() VIZO_ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// A std::shared_mutex the analysis knows as a capability.
class VIZO_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() VIZO_ACQUIRE() { m_.lock(); }
  void unlock() VIZO_RELEASE() { m_.unlock(); }
  void lock_shared() VIZO_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() VIZO_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex shared for its scope.
class VIZO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) VIZO_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() VIZO_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex exclusively for its scope.
class VIZO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) VIZO_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() VIZO_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// A condition variable that waits on a Mutex the caller holds. The
// predicate runs with the Mutex held.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  template <typename Pred>
  void Wait(Mutex& mu, Pred done) VIZO_REQUIRES(mu) {
    cv_.wait(mu, std::move(done));
  }
  // False when the deadline passed with `done` still false.
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& deadline, Pred done)
      VIZO_REQUIRES(mu) {
    return cv_.wait_until(mu, deadline, std::move(done));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred done)
      VIZO_REQUIRES(mu) {
    return cv_.wait_for(mu, timeout, std::move(done));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace vizo
