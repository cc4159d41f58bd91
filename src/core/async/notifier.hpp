// Wakes waiting tasks. notify_one() with nobody waiting stores one permit, so
// a wake-up given before the wait is not lost (several such calls still store
// only one); notify_all() wakes every current waiter and stores nothing.
//
// Waiters are woken in arrival order. A waiter woken by notify_one() and
// cancelled a moment later still returns normally from wait(): the wake-up is
// never lost. Thread-safe; waiters resume on their own executors. When the
// Notifier is destroyed while tasks wait, they resume with operation_aborted.
#pragma once

#include "core/async/runtime.hpp"

#include <memory>

namespace qm::async {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify_one();
  void notify_all();
  // With Resume::InPlace, notify_one() or notify_all() on this task's thread
  // runs it until it waits again before returning.
  Task<void> wait(Resume how = Resume::Posted);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qm::async
