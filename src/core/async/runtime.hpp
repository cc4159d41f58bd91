// The asynchronous runtime: one io_context run by a pool of threads, blocking
// work handed to threads of its own, timers and time-outs.
//
// Every operation that waits is a Task<T> (an Asio awaitable). Cancellation is
// Asio's per-operation cancellation: a cancelled wait throws
// boost::system::system_error with boost::asio::error::operation_aborted and
// leaves the primitive as if it had never been called. Code that catches
// exceptions in a loop must rethrow operation_aborted.
//
// A coroutine that is cancelled while it is not waiting (or while it waits on
// something that cannot be cancelled) throws operation_aborted at its next
// co_await. Cancellation must be emitted on the coroutine's own executor (a
// strand when several threads run the io_context): spawn() and with_timeout()
// do so.
//
// Compiler fault to keep in mind (g++ 12): an aggregate temporary created
// inside a co_await expression, such as a lambda with captures, is destroyed
// twice, so `co_await pool.run([p] { ... })` releases `p` twice. Name such a
// value first: `auto job = [p] { ... }; co_await pool.run(std::move(job));`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// An io_context run by `threads` threads (at least one) until stop() or
// destruction. An exception escaping a handler is logged; the thread goes on.
// With one thread no two handlers ever overlap, so tasks spawned on its
// executor need no strand of their own (see runs_on_one_thread).
//
// A thread with nothing to run blocks in the kernel; it never polls: a
// polling thread is the last to run on a busy machine.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = std::thread::hardware_concurrency());
  // A runtime with no thread of its own: its io_context runs on the thread
  // that calls run_here(), and counts as a runtime with one thread.
  struct OnCallingThread {};
  explicit Runtime(OnCallingThread);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  Executor executor();
  // Makes every thread return as soon as it can; work still queued is
  // destroyed (unwinding its coroutines) with the Runtime.
  void stop();
  // Waits for the threads to return (after stop()).
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a task waiting on a primitive (a channel's recv(), a Notifier) resumes
// when it is woken. Posted: through the executor's queue, after the waker has
// gone on. InPlace: when the waker runs on the waiter's own thread (a Runtime
// with one thread) or strand, inside the waking call, before it returns; else
// posted. InPlace saves a round through the queue (and the reactor's poll
// that comes with it) for a hand-over that ends the waker's work, such as one
// task handing one item to the next in a chain; the waker must hold no lock
// and must expect the waiter to run meanwhile. A cancelled wait always
// resumes posted.
enum class Resume { Posted, InPlace };

// True when `executor` belongs to a Runtime with one thread.
bool runs_on_one_thread(const Executor& executor);

// The executor beneath a strand (the executor itself when it is none): work
// started on it never queues behind the strand's own.
Executor without_strand(const Executor& executor);

// True when no two handlers of `executor` ever run at the same time: a
// strand, or a Runtime with one thread. Asio's parallel groups (and the
// awaitable operators built on them) need such an executor: the branch that
// ends first cancels the other from its own thread, which must not overlap
// the other's completion.
bool runs_serially(const Executor& executor);

namespace detail {
void block_on(Executor executor, Task<void> task);
void run_here(Runtime& runtime, Task<void> task);

template <class T>
Task<void> store_result(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` through `run` (which takes a Task<void> and returns once it
// has ended) and gives back the task's value.
template <class T, class Run>
T run_for_value(Task<T> task, Run run) {
  if constexpr (std::is_void_v<T>) {
    run(std::move(task));
  } else {
    std::optional<T> result;
    run(store_result(std::move(task), &result));
    return std::move(*result);
  }
}
}  // namespace detail

// Runs `task` on `executor` and blocks the calling thread (which must not be
// one of the executor's threads) until it finishes; returns its value or
// rethrows its exception.
template <class T>
T block_on(Executor executor, Task<T> task) {
  return detail::run_for_value(std::move(task),
                               [&](Task<void> run) { detail::block_on(std::move(executor), std::move(run)); });
}

// Runs `task` on `runtime` (built OnCallingThread) on the calling thread
// until it finishes, then stops the runtime; returns the task's value or
// rethrows its exception. Tasks it left running are dropped with the runtime.
template <class T>
T run_here(Runtime& runtime, Task<T> task) {
  return detail::run_for_value(std::move(task), [&](Task<void> run) { detail::run_here(runtime, std::move(run)); });
}

namespace detail {
class BlockingCall;
}

// Threads for blocking calls (SQLite, file system, standard input), so that
// they never stall the I/O threads. An idle thread sleeps until a job comes.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);  // at least one thread
  ~BlockingPool();  // finishes queued work, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn() on a pool thread and resumes the awaiting coroutine on its own
  // executor with the result (or fn's exception). A caller that is cancelled
  // while waiting gets operation_aborted at once; fn still runs to its end and
  // its result is dropped. Pass a named function object, not a lambda with
  // captures written inside the co_await (see the g++ 12 note above).
  template <class F>
  Task<std::invoke_result_t<F&>> run(F fn);

  // Queues a job; an exception escaping it is logged.
  void post(std::function<void()> job);

 private:
  Task<void> run_call(std::shared_ptr<detail::BlockingCall> call);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Task<void> sleep_for(Clock::duration duration);

// Runs `task`; when it has not finished after `duration`, cancels it and
// yields nullopt. Exceptions of the task propagate. A task that still
// finishes with a value after the time-out (a lock or an item granted just
// before the cancellation arrived) yields that value, so nothing is lost.
// The task runs on a strand (the caller's, when the caller runs on one), or
// on the caller's executor when a Runtime with one thread runs it.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration duration);
Task<bool> with_timeout(Task<void> task, Clock::duration duration);  // false on time-out

// ---------------------------------------------------------------------------

namespace detail {

// Whether `error` is a cancellation (operation_aborted).
bool is_aborted(const std::exception_ptr& error);

// One call handed to a BlockingPool; shared by the pool thread and the waiter.
class BlockingCall {
 public:
  virtual ~BlockingCall() = default;
  virtual void invoke() noexcept = 0;  // stores the result or the exception
};

template <class F>
class BlockingCallFor final : public BlockingCall {
 public:
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "BlockingPool::run needs a function that returns a value");

  explicit BlockingCallFor(F fn) : fn_(std::move(fn)) {}

  void invoke() noexcept override {
    try {
      if constexpr (std::is_void_v<Result>) {
        fn_();
        value_.emplace();
      } else {
        value_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  Result take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*value_);
  }

 private:
  struct Nothing {};
  F fn_;
  std::optional<std::conditional_t<std::is_void_v<Result>, Nothing, Result>> value_;
  std::exception_ptr error_;
};

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> BlockingPool::run(F fn) {
  auto call = std::make_shared<detail::BlockingCallFor<F>>(std::move(fn));
  co_await run_call(call);
  co_return call->take();
}

template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration duration) {
  std::optional<T> result;
  co_await with_timeout(detail::store_result(std::move(task), &result), duration);
  co_return result;
}

}  // namespace qm::async
