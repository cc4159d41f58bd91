// The asynchronous test fixture: one runtime of the test process to run
// tasks on from the test's own thread, and the check that no child process
// outlived the test. run() is also there for helpers outside a fixture.
#pragma once

#include "core/async/runtime.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace qm::test {

// Four threads, so that code meant for several runs on several.
inline async::Runtime& test_runtime() {
  static async::Runtime runtime(4);
  return runtime;
}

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
