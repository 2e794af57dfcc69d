#pragma once

#include <mutex>

// Clang's thread-safety attributes (-Wthread-safety), in the manner of
// Abseil's: a field names the lock that guards it, and the compiler checks
// every access. Under compilers without the analysis (gcc) they are empty.
#if defined(__clang__)
#define LV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define LV_CAPABILITY(x) LV_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define LV_SCOPED_CAPABILITY LV_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define LV_GUARDED_BY(x) LV_THREAD_ANNOTATION(guarded_by(x))
// A function that takes, or gives back, the lock.
#define LV_ACQUIRE(...) LV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LV_RELEASE(...) LV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called with the lock held, or one that takes it itself and so
// must not be called with it held.
#define LV_REQUIRES(...) LV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LV_EXCLUDES(...) LV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace lv {

// std::mutex as the analysis sees it: a capability with lock and unlock.
class LV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() LV_ACQUIRE() { mutex_.lock(); }
  void unlock() LV_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for the scope it lives in (std::lock_guard, annotated).
class LV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) LV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() LV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace lv
