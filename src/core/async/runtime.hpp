// The asynchronous runtime: one io_context run by a pool of threads, blocking
// work handed to threads of its own, timers and time-outs.
//
// Every operation that waits is a Task<T> (an Asio awaitable). Cancellation is
// Asio's per-operation cancellation: a cancelled wait throws
// boost::system::system_error with boost::asio::error::operation_aborted and
// leaves the primitive as if it had never been called. Code that catches
// exceptions in a loop must rethrow operation_aborted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qm::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// An io_context run by `threads` threads until stop() or destruction.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = std::thread::hardware_concurrency());
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  Executor executor();
  void stop();
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `task` on `executor` and blocks the calling thread (which must not be
// one of the executor's threads) until it finishes; returns its value or
// rethrows its exception.
template <class T>
T block_on(Executor executor, Task<T> task);

// Threads for blocking calls (SQLite, file system, standard input), so that
// they never stall the I/O threads.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // finishes queued work, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn() on a pool thread and resumes the awaiting coroutine on its own
  // executor with the result (or fn's exception). A caller that is cancelled
  // while waiting gets operation_aborted at once; fn still runs to its end and
  // its result is dropped.
  template <class F>
  Task<std::invoke_result_t<F&>> run(F fn);

  void post(std::function<void()> job);
};

Task<void> sleep_for(Clock::duration duration);

// Runs `task`; when it has not finished after `duration`, cancels it and
// yields nullopt. Exceptions of the task propagate.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration duration);
Task<bool> with_timeout(Task<void> task, Clock::duration duration);  // false on time-out

}  // namespace qm::async
