/*
 * Passes one lock from holder to holder. lock() takes a free lock at once or queues a LockWaiter;
 * release() gives the lock to the first in the queue, or frees it when nobody waits. `locked` and
 * the queue change only under the core's mutex.
 */
#include "core/async/mutex.hpp"

#include "core/async/detail/wait.hpp"

namespace qm::async {

struct Mutex::Core : detail::WaitCore {
  bool locked = false;
  detail::WaitQueue waiters;  // only while locked: unlocking hands the lock to the first
};

namespace {

struct LockWaiter : detail::Waiter {
  Mutex::Guard guard;  // set when the lock is handed over
};

}  // namespace

Mutex::Mutex() : core_(std::make_shared<Core>()) {}

Mutex::~Mutex() {
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  wakeups.abort_all(core_->waiters);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(this);
}

Task<Mutex::Guard> Mutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  LockWaiter waiter;
  Core& core = *core_;
  auto enqueue = [&](detail::Wakeups&) {
    // Looked at again because the holder may have released since try_lock() failed; a waiter
    // queued on a free lock would have no release() coming to wake it.
    if (!core.locked) {
      core.locked = true;
      waiter.guard = Guard(this);
      return false;
    }
    core.waiters.push_back(waiter);
    return true;
  };
  co_await detail::wait(core_, &waiter, enqueue);
  co_return std::move(waiter.guard);
}

void Mutex::release() {
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  if (core_->waiters.empty()) {
    core_->locked = false;
    return;
  }
  auto& next = static_cast<LockWaiter&>(*core_->waiters.front());
  // `locked` stays true through the handover, so a try_lock() before `next` resumes fails instead
  // of overtaking it.
  next.guard = Guard(this);
  wakeups.grant(next);
}

}  // namespace qm::async
