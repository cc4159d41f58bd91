// qm::Mutex and qm::MutexLock: std::mutex and its scoped lock as Clang's
// thread-safety analysis sees them (core/thread_annotations.hpp), for state
// that two threads really share. Never held across a co_await: state of a
// coroutine's wait is guarded by the asynchronous mutex of core/async.
#pragma once

#include "core/thread_annotations.hpp"

#include <mutex>

namespace qm {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace qm
