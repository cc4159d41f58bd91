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

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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
  friend TaskHandle spawn(const Executor&, Task<void>, std::string_view);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state);
  std::shared_ptr<detail::TaskState> state_;
};

TaskHandle spawn(const Executor& executor, Task<void> task, std::string_view name = {});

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
  // Their names ("(unnamed)" for a task spawned without one), in no order.
  std::vector<std::string> running_names() const;
  // Waits until every task spawned so far has ended.
  Task<void> join_all();

 private:
  Executor executor_;
  std::shared_ptr<detail::TaskSetCore> core_;
};

// Runs `work` as a task of its own on `executor` (see spawn) and waits for its
// end; what it ends with, a value or an exception, is the caller's. A caller
// cancelled meanwhile aborts the work, still waits for its end, then takes
// what it ended with: a value produced before the abort arrived is kept, else
// operation_aborted. This is the hand-over to another strand to use instead
// of co_spawn(..., use_awaitable): this Asio forwards a caller's cancellation
// to the other strand by a queued dispatch that can run after the work has
// ended, on a handler already gone; a task's abort runs on the task's own
// strand and only while the task runs.
template <class T>
Task<T> run_as_task(Executor executor, Task<T> work, std::string_view name = {});

// ---------------------------------------------------------------------------

namespace detail {

template <class T>
struct TaskOutcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

template <class T>
Task<void> run_for_caller(Task<T> work, std::shared_ptr<TaskOutcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      outcome->value.emplace(true);
    } else {
      outcome->value.emplace(co_await std::move(work));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

}  // namespace detail

template <class T>
Task<T> run_as_task(Executor executor, Task<T> work, std::string_view name) {
  auto outcome = std::make_shared<detail::TaskOutcome<T>>();
  TaskHandle handle = spawn(std::move(executor), detail::run_for_caller(std::move(work), outcome), name);
  std::exception_ptr waiting;
  try {
    co_await handle.join();
  } catch (...) {
    waiting = std::current_exception();
  }
  if (waiting) {
    if (!detail::is_aborted(waiting)) std::rethrow_exception(waiting);
    handle.abort();
    co_await asio::this_coro::reset_cancellation_state();
    co_await handle.join();
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->value) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*outcome->value);
  }
}

}  // namespace qm::async
