// A debug check for state that one sequence alone touches (the gateway's I/O
// thread, or a strand): such state needs no lock, and a call that overlaps
// another is the fault this check catches. Each public member of the owner
// opens a `SequenceCheck::Scope`; in a debug build, a scope opened while
// another is open on a different thread aborts. A release build checks
// nothing and the check takes no room worth counting.
//
// A sequence may move between threads when nothing runs on it, as a
// coroutine does on a runtime of several threads, so the check is of overlap,
// not of thread identity.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace qm::async {

class SequenceCheck {
 public:
  class Scope {
   public:
#ifndef NDEBUG
    explicit Scope(const SequenceCheck& check) : check_(check) {
      const auto self = std::this_thread::get_id();
      auto idle = std::thread::id();
      // Nested scopes of the same thread are one use.
      nested_ = check_.owner_.load() == self;
      if (!nested_) {
        const bool entered = check_.owner_.compare_exchange_strong(idle, self);
        assert(entered && "state of one sequence used from two threads at once");
        (void)entered;
      }
    }
    ~Scope() {
      if (!nested_) check_.owner_.store(std::thread::id());
    }
#else
    explicit Scope(const SequenceCheck&) {}
#endif
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

#ifndef NDEBUG
   private:
    const SequenceCheck& check_;
    bool nested_ = false;
#endif
  };

 private:
#ifndef NDEBUG
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace qm::async
