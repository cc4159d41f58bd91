// One value handed over once, to the one task that waits for it (the answer
// to one request): oneshot<T>() gives the two ends. The sender's send()
// stores the value and wakes the receiver; a sender that goes unsent settles
// it without a value. The receiver's recv() waits for it: the value, or
// nullopt once the sender went unsent. Lighter than a channel of one item:
// one allocation, no queue.
//
// Thread-safe; a waiting task resumes on its own executor (in place with
// Resume::InPlace, as for a channel's recv()). A cancelled recv() throws
// operation_aborted; a value sent later is dropped with the last end.
#pragma once

#include "core/async/detail/wait.hpp"
#include "core/async/runtime.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace qm::async {

namespace detail {

template <class T>
class OneShotCore final : public WaitCore {
 public:
  // The first call settles: later ones do nothing.
  void settle(std::optional<T> value) {
    Wakeups wakeups;  // the waiter resumes after the lock
    std::lock_guard lock(mutex);
    if (settled_) return;
    settled_ = true;
    value_ = std::move(value);
    wakeups.grant_all(waiters_);
  }

  static Task<std::optional<T>> recv(std::shared_ptr<OneShotCore> core, Resume how) {
    Waiter waiter;
    waiter.set_resume(how);
    auto enqueue = [&](Wakeups&) {
      if (core->settled_) return false;
      core->waiters_.push_back(waiter);
      return true;
    };
    co_await wait(core, &waiter, enqueue);
    std::lock_guard lock(core->mutex);
    co_return std::move(core->value_);
  }

  std::optional<std::optional<T>> try_take() {
    std::lock_guard lock(mutex);
    if (!settled_) return std::nullopt;
    return std::optional<std::optional<T>>(std::move(value_));
  }

 private:
  bool settled_ = false;  // guarded by `mutex`, as the rest
  std::optional<T> value_;
  WaitQueue waiters_;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      settle_unsent();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotSender() { settle_unsent(); }

  // Hands `value` over; the sender is spent afterwards.
  void send(T value) {
    if (auto core = std::move(core_)) core->settle(std::move(value));
  }

 private:
  void settle_unsent() {
    if (auto core = std::move(core_)) core->settle(std::nullopt);
  }
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}

  // The value, or nullopt when the sender went unsent. Once only.
  Task<std::optional<T>> recv(Resume how = Resume::Posted) { return detail::OneShotCore<T>::recv(core_, how); }
  // Without a wait: nullopt while unsettled, else what recv() would give. Once
  // only, in place of recv().
  std::optional<std::optional<T>> try_recv() { return core_->try_take(); }

 private:
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace qm::async
