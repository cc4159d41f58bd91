// Wakes waiting tasks. notify_one() with nobody waiting stores one permit, so
// a wake-up given before the wait is not lost; notify_all() wakes every
// current waiter and stores nothing.
#pragma once

#include "core/async/runtime.hpp"

namespace qm::async {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify_one();
  void notify_all();
  Task<void> wait();
};

}  // namespace qm::async
