// The working check, whatever the build: a release build's SequenceCheck
// checks nothing, so these use BasicSequenceCheck<true> directly.
#include "core/async/sequence_check.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qm::async {
namespace {

using WorkingCheck = BasicSequenceCheck<true>;

TEST(SequenceCheck, TurnsOnSeveralThreadsAndNestedScopesPass) {
  WorkingCheck check;
  {
    WorkingCheck::Scope outer(check);
    WorkingCheck::Scope inner(check);  // a member calling another member
  }
  // A sequence that moves to another thread between calls is still one sequence.
  std::thread([&check] { WorkingCheck::Scope scope(check); }).join();
  WorkingCheck::Scope again(check);
}

TEST(SequenceCheckDeathTest, OverlappingUseFromTwoThreadsAborts) {
  EXPECT_DEATH(
      {
        WorkingCheck check;
        WorkingCheck::Scope held(check);
        std::thread([&check] { WorkingCheck::Scope overlapping(check); }).join();
      },
      "two threads at once");
}

}  // namespace
}  // namespace qm::async
