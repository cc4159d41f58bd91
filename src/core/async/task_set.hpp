// Ownership of tasks that outlive the call that started them.
//
// spawn() runs a task on a strand of its own on the given executor (on the
// executor itself when a Runtime with one thread runs it). A TaskHandle
// aborts its task when it is dropped (or on abort()); a TaskSet aborts all of
// its tasks when it is dropped. Aborting delivers terminal
// cancellation to the operation the task is waiting on, which then unwinds
// (throws operation_aborted); a task that is running, or waiting on something
// that cannot be cancelled, stops at its next co_await instead. Aborting is
// asynchronous: abort() and the destructors return at once, from any thread
// (also from inside one of the tasks), and the tasks unwind afterwards on
// their own executors, so whatever a task uses must be kept alive by the task
// itself (by value or shared_ptr), not by its owner.
//
// An exception that escapes a task is caught and logged at error level
// (operation_aborted is not); it never ends the process.
#pragma once

#include "core/async/runtime.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace qm::async {

namespace detail {
struct TaskState;
struct TaskSetCore;
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept;
  TaskHandle& operator=(TaskHandle&&) noexcept;  // aborts the task held before
  ~TaskHandle();  // aborts

  void abort();
  // True once the task has ended (and for an empty handle).
  bool finished() const;
  // Waits until the task has ended (normally, by exception or aborted).
  // With Resume::InPlace, the caller resumes inside the task's end when
  // both run on one thread.
  Task<void> join(Resume how = Resume::Posted);
  // Gives up ownership: the task runs on to its end.
  void detach();

 private:
  friend TaskHandle spawn(Executor, Task<void>, std::string_view);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state);
  std::shared_ptr<detail::TaskState> state_;
};

TaskHandle spawn(Executor executor, Task<void> task, std::string_view name = {});

class TaskSet {
 public:
  explicit TaskSet(Executor executor);
  ~TaskSet();  // aborts every task
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<void> task, std::string_view name = {});
  void abort_all();
  // Tasks spawned and not yet ended. Ended tasks are forgotten at once.
  std::size_t running() const;
  // Waits until every task spawned so far has ended.
  Task<void> join_all();

 private:
  Executor executor_;
  std::shared_ptr<detail::TaskSetCore> core_;
};

}  // namespace qm::async
