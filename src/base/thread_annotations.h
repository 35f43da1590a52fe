// Clang's thread-safety attributes, so the compiler checks the lock rules
// that the fields' comments used to state.
//
// Under clang with -Wthread-safety every access to a VIZO_GUARDED_BY field
// without its capability held, and every call of a VIZO_REQUIRES function
// without it, is a warning (an error in CI). Under g++ the macros expand to
// nothing, so they cost nothing and change no code.
//
// std::mutex carries no attributes in libstdc++; use vizo::Mutex and
// vizo::MutexLock (below) for a mutex the analysis should see.
#pragma once

#include <mutex>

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

// Holds a Mutex for its scope, as std::lock_guard does.
class VIZO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VIZO_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VIZO_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace vizo
