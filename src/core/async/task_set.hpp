// Ownership of tasks that outlive the call that started them.
//
// spawn() runs a task on a strand of its own on the given executor. A
// TaskHandle aborts its task when it is dropped (or on abort()); a TaskSet
// aborts all of its tasks when it is dropped. Aborting delivers terminal
// cancellation to the operation the task is waiting on, which then unwinds.
// An exception that escapes a task is caught and logged at error level; it
// never ends the process.
#pragma once

#include "core/async/runtime.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace qm::async {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept;
  TaskHandle& operator=(TaskHandle&&) noexcept;
  ~TaskHandle();  // aborts

  void abort();
  bool finished() const;
  // Waits until the task has ended (normally, by exception or aborted).
  Task<void> join();
  // Gives up ownership: the task runs on to its end.
  void detach();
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
  std::size_t running() const;
  // Waits until every task spawned so far has ended.
  Task<void> join_all();
};

}  // namespace qm::async
