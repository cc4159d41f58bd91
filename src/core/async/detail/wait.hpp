// The waiting machinery shared by the asynchronous primitives.
//
// A primitive keeps its state and its queues of waiters under one std::mutex
// (a WaitCore, held by shared_ptr so that a late cancellation never touches a
// freed primitive). A waiting coroutine links a Waiter (a local of its frame)
// into a queue and suspends; whoever grants it unlinks it under the mutex and
// resumes it, once the mutex is released, by posting its completion to the
// waiter's own executor. Cancellation removes a still-queued waiter under the
// same mutex, so a grant and a cancellation never both happen: if the grant
// came first, the waiter gets what it was granted.
#pragma once

#include "core/async/runtime.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qm::async::detail {

// A non-owning reference to a callable, valid while the callable lives.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class WaitQueue;
class WaitCore;
class Wakeups;
class Waiter;
class ParkedWaits;

// The stored completion of a suspended coroutine.
class Resumer {
 public:
  virtual ~Resumer() = default;
  // Posts the completion (success, or operation_aborted when `aborted_`) to
  // the waiter's executor, or runs it in place (see Resume), and frees this
  // object.
  virtual void resume() noexcept = 0;

 protected:
  bool aborted() const { return aborted_; }
  bool in_place() const { return in_place_; }

 private:
  friend class Wakeups;
  friend class ParkedWaits;
  // Leaves the parked waits of its context (see ParkedWaits).
  // REQUIRES: under the mutex of the core it waits in.
  void unpark();

  bool aborted_ = false;
  bool in_place_ = false;
  Resumer* next_ = nullptr;
  // While a coroutine's completion is parked with its context: where, and on
  // what. Set and cleared under the core's mutex.
  ParkedWaits* parked_in_ = nullptr;
  std::shared_ptr<WaitCore> parked_core_;
  Waiter* parked_waiter_ = nullptr;
  Resumer* parked_prev_ = nullptr;  // guarded by the ParkedWaits' own mutex
  Resumer* parked_next_ = nullptr;
};

// One suspended coroutine; a local of its frame. Guarded by the owner's mutex.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { delete resumer_; }

  bool queued() const { return queue_ != nullptr; }
  // How a grant resumes the waiting coroutine; set before the wait.
  void set_resume(Resume how) { resume_ = how; }

 private:
  friend class WaitQueue;
  friend class Wakeups;
  friend class ParkedWaits;
  friend struct WaitInitiation;
  friend bool wait_blocking(WaitCore& core, Waiter* waiter, FunctionRef<bool(Wakeups&)> enqueue);
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaitQueue* queue_ = nullptr;
  Resumer* resumer_ = nullptr;
  Resume resume_ = Resume::Posted;
};

// An intrusive FIFO of waiters.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Waiter* front() const { return head_; }

  void push_back(Waiter& waiter) {
    waiter.queue_ = this;
    waiter.prev_ = tail_;
    waiter.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &waiter;
    tail_ = &waiter;
    ++size_;
  }

  void erase(Waiter& waiter) {
    (waiter.prev_ ? waiter.prev_->next_ : head_) = waiter.next_;
    (waiter.next_ ? waiter.next_->prev_ : tail_) = waiter.prev_;
    waiter.prev_ = waiter.next_ = nullptr;
    waiter.queue_ = nullptr;
    --size_;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Waiters released under the owner's mutex, resumed when this object goes.
// Declare it before the lock so that it outlives the lock:
//   Wakeups wakeups;
//   std::lock_guard lock(core->mutex);
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (Resumer* r = head_; r != nullptr;) {
      Resumer* next = r->next_;
      r->resume();
      r = next;
    }
  }

  // Unlinks `waiter` from its queue; it resumes normally.
  void grant(Waiter& waiter) { add(waiter, false); }
  // Unlinks `waiter` from its queue; it resumes with operation_aborted.
  void abort(Waiter& waiter) { add(waiter, true); }
  // Grants (or aborts) every waiter of `queue`, in order.
  void grant_all(WaitQueue& queue) {
    while (!queue.empty()) grant(*queue.front());
  }
  void abort_all(WaitQueue& queue) {
    while (!queue.empty()) abort(*queue.front());
  }

 private:
  void add(Waiter& waiter, bool aborted) {
    if (waiter.queue_) waiter.queue_->erase(waiter);
    Resumer* r = std::exchange(waiter.resumer_, nullptr);
    if (!r) return;
    if (r->parked_in_) r->unpark();
    r->aborted_ = aborted;
    r->in_place_ = !aborted && waiter.resume_ == Resume::InPlace;
    (tail_ ? tail_->next_ : head_) = r;
    tail_ = r;
  }

  Resumer* head_ = nullptr;
  Resumer* tail_ = nullptr;
};

// The shared state of one primitive.
class WaitCore {
 public:
  virtual ~WaitCore() = default;

  // Called under `mutex` once a cancelled waiter has left its queue: grants
  // whatever its departure made possible.
  virtual void after_cancel(Wakeups&) {}

  std::mutex mutex;
};

// Suspends the calling coroutine on `waiter`. `enqueue` runs under
// core->mutex: it either serves the request at once and returns false, or
// links `waiter` into one of core's queues and returns true; other waiters it
// releases go into the Wakeups it is given. The coroutine then resumes when
// the waiter is granted, or throws operation_aborted when it is cancelled
// while still queued.
Task<void> wait(std::shared_ptr<WaitCore> core, Waiter* waiter, FunctionRef<bool(Wakeups&)> enqueue);

// wait() for a plain thread, which it blocks (no cancellation): true when the
// waiter was granted, false when it was aborted. REQUIRES: the calling thread
// runs no handlers of a runtime.
bool wait_blocking(WaitCore& core, Waiter* waiter, FunctionRef<bool(Wakeups&)> enqueue);

// Set once, then stays set: wakes every task waiting for it, and lets those
// that come later through.
class Completion : public WaitCore {
 public:
  void complete();
  bool completed();
  static Task<void> wait(std::shared_ptr<Completion> completion, Resume how = Resume::Posted);

 private:
  bool completed_ = false;  // guarded by `mutex`
  WaitQueue waiters_;
};

}  // namespace qm::async::detail
