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
//
// `SequenceCheck` is the check a build makes; `BasicSequenceCheck<true>` is
// the working one whatever the build (its own tests run in every build).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qm::async {

template <bool kChecks>
class BasicSequenceCheck;

template <>
class BasicSequenceCheck<true> {
 public:
  class Scope {
   public:
    explicit Scope(const BasicSequenceCheck& check) : check_(check) {
      const auto self = std::this_thread::get_id();
      auto idle = std::thread::id();
      // Nested scopes of the same thread are one use.
      nested_ = check_.owner_.load() == self;
      if (!nested_ && !check_.owner_.compare_exchange_strong(idle, self)) {
        std::fputs("state of one sequence used from two threads at once\n", stderr);
        std::abort();
      }
    }
    ~Scope() {
      if (!nested_) check_.owner_.store(std::thread::id());
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const BasicSequenceCheck& check_;
    bool nested_ = false;
  };

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

template <>
class BasicSequenceCheck<false> {
 public:
  class Scope {
   public:
    explicit Scope(const BasicSequenceCheck&) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
};

#ifdef NDEBUG
using SequenceCheck = BasicSequenceCheck<false>;
#else
using SequenceCheck = BasicSequenceCheck<true>;
#endif

}  // namespace qm::async
