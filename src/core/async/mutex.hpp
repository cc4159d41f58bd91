// Asynchronous mutex: waiters are served strictly in arrival order (FIFO).
// A waiter that is cancelled leaves the queue without taking the lock. A lock
// handed to a waiter is its own even if the waiter is cancelled a moment
// later: lock() then returns normally, and the Guard passes the lock on when
// it goes (also when the waiting coroutine is destroyed before it resumed).
//
// Thread-safe; a waiter resumes on its own executor, never inside the
// unlock() of another task. The Mutex must outlive every Guard; when it is
// destroyed while tasks still wait, they resume with operation_aborted.
#pragma once

#include "core/async/detail/lock_guard.hpp"
#include "core/async/runtime.hpp"

#include <memory>
#include <optional>

namespace qm::async {

class Mutex {
  void release();

 public:
  // Move-only; unlocks on destruction.
  class Guard : public detail::LockGuard<Mutex, &Mutex::release> {
   public:
    Guard() = default;

   private:
    friend class Mutex;
    explicit Guard(Mutex* mutex) : LockGuard(mutex) {}
  };

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qm::async
