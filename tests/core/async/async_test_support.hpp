// Helpers for the tests of the asynchronous primitives.
#pragma once

#include "core/async/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>

namespace qm::async::test {

// Lets other queued work on the caller's executor run first.
inline Task<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits until `condition` holds, polling; false after a generous bound (the
// tests' time-outs are the real limit; this only turns a hang into a failure).
inline Task<bool> eventually(std::function<bool()> condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) co_return true;
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return condition();
}

// How a wait ended.
enum class Outcome { Pending, Completed, Aborted, Failed };

// Runs `task` and records how it ended; operation_aborted is recorded and
// then rethrown, as code that catches must do.
inline Task<void> record(Task<void> task, std::atomic<Outcome>* outcome) {
  try {
    co_await std::move(task);
    *outcome = Outcome::Completed;
  } catch (const boost::system::system_error& e) {
    *outcome = e.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Failed;
    throw;
  } catch (...) {
    *outcome = Outcome::Failed;
    throw;
  }
}

}  // namespace qm::async::test
