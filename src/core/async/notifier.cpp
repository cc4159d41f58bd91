/*
 * Delivers a wake-up to a queued waiter or keeps it in `permit`. wait() spends a stored permit
 * without suspending, and otherwise queues. Permits are stored only while the queue is empty and
 * waiters queue only without one, so the two never coexist.
 */
#include "core/async/notifier.hpp"

#include "core/async/detail/wait.hpp"

namespace qm::async {

struct Notifier::Core : detail::WaitCore {
  bool permit = false;
  detail::WaitQueue waiters;
};

Notifier::Notifier() : core_(std::make_shared<Core>()) {}

Notifier::~Notifier() {
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  wakeups.abort_all(core_->waiters);
}

void Notifier::notify_one() {
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  if (core_->waiters.empty()) {
    core_->permit = true;
  } else {
    wakeups.grant(*core_->waiters.front());
  }
}

void Notifier::notify_all() {
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  wakeups.grant_all(core_->waiters);
}

Task<void> Notifier::wait(Resume how) {
  Core& core = *core_;
  {
    std::lock_guard lock(core.mutex);
    if (std::exchange(core.permit, false)) co_return;
  }
  detail::Waiter waiter;
  waiter.set_resume(how);
  auto enqueue = [&](detail::Wakeups&) {
    // A notify_one() since the first check found no waiter and left a permit; queuing regardless
    // would sleep through it.
    if (core.permit) {
      core.permit = false;
      return false;
    }
    core.waiters.push_back(waiter);
    return true;
  };
  co_await detail::wait(core_, &waiter, enqueue);
}

}  // namespace qm::async
