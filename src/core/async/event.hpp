// A one-way signal: set once, it stays set. wait() returns at once once it
// is set, and every task waiting when set() runs resumes (on its own
// executor, or in place with Resume::InPlace). A cancelled wait throws
// operation_aborted. Thread-safe; cheap to copy (copies share the state).
#pragma once

#include "core/async/detail/wait.hpp"
#include "core/async/runtime.hpp"

#include <memory>

namespace qm::async {

class Event {
 public:
  Event() : core_(std::make_shared<detail::Completion>()) {}

  void set() { core_->complete(); }
  bool is_set() const { return core_->completed(); }
  Task<void> wait(Resume how = Resume::Posted) const { return detail::Completion::wait(core_, how); }

 private:
  std::shared_ptr<detail::Completion> core_;
};

}  // namespace qm::async
