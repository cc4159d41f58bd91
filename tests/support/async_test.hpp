// The asynchronous test fixture: one runtime of the test process to run
// tasks on from the test's own thread, and the check that no child process
// outlived the test. run() is also there for helpers outside a fixture.
#pragma once

#include "core/async/runtime.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qm::test {

namespace detail {
// Four threads, so that code meant for several runs on several.
inline std::unique_ptr<async::Runtime>& test_runtime_slot() {
  static std::unique_ptr<async::Runtime> runtime = std::make_unique<async::Runtime>(4);
  return runtime;
}

// Ends the test runtime once the tests are over, while every other static of
// the process is still alive: a handler or coroutine frame left on it must not
// run or be destroyed during the process's static destruction, after other
// statics it may reach are gone.
class TestRuntimeEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { test_runtime_slot().reset(); }
};

inline const bool kTestRuntimeEnvironment =
    (::testing::AddGlobalTestEnvironment(new TestRuntimeEnvironment), true);
}  // namespace detail

inline async::Runtime& test_runtime() { return *detail::test_runtime_slot(); }

// Runs `task` on the test runtime and waits for it.
template <class T>
T run(async::Task<T> task) {
  return async::block_on(test_runtime().executor(), std::move(task));
}

class AsyncTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(wait_no_descendants()); }

  template <class T>
  T run(async::Task<T> task) {
    return test::run(std::move(task));
  }

  async::Runtime& runtime_ = test_runtime();
};

}  // namespace qm::test
