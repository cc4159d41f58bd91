// Asynchronous mutex: waiters are served strictly in arrival order (FIFO).
// A waiter that is cancelled leaves the queue without taking the lock; if the
// lock had just been handed to it, it is passed on to the next waiter.
#pragma once

#include "core/async/runtime.hpp"

#include <optional>

namespace qm::async {

class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();  // unlocks
    void unlock();
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mutex) : mutex_(mutex) {}
    Mutex* mutex_ = nullptr;
  };

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
};

}  // namespace qm::async
