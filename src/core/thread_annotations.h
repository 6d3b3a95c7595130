#pragma once
// Clang's thread-safety annotations, and a mutex they understand.
//
//   class Cache {
//     core::Mutex mu_;
//     std::map<K, V> map_ GUARDED_BY(mu_);
//     void evict_locked() REQUIRES(mu_);
//   };
//   void Cache::put(K k, V v) {
//     core::MutexLock lock(mu_);
//     map_.insert_or_assign(k, v);
//     evict_locked();
//   }
//
// Clang with -Wthread-safety checks them (ctest `thread_safety_check`); GCC ignores them.
// std::mutex carries no annotation, so an annotated member is guarded by a core::Mutex.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TVK_TSA(x) __attribute__((x))
#else
#define TVK_TSA(x)
#endif

#define CAPABILITY(x) TVK_TSA(capability(x))
#define SCOPED_CAPABILITY TVK_TSA(scoped_lockable)
#define GUARDED_BY(x) TVK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TVK_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TVK_TSA(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TVK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TVK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TVK_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TVK_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TVK_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TVK_TSA(no_thread_safety_analysis)

namespace talvik::core {

// std::mutex with the annotations. `native` is for condition variables (CondVar below).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& native() noexcept { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  Mutex& mutex() const noexcept { return mu_; }

 private:
  Mutex& mu_;
};

// A condition variable over a MutexLock. The waits take no predicate: the caller loops on its
// condition, which the analysis then sees read under the lock (a predicate lambda it cannot).
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mutex().native(), std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  // False when the deadline passed.
  template <class Clock, class Duration>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(lock.mutex().native(), std::adopt_lock);
    const bool woken = cv_.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return woken;
  }
  template <class Rep, class Period>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace talvik::core
