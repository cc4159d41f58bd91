#include "core/async/sequence_check.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qm::async {
namespace {

TEST(SequenceCheck, TurnsOnSeveralThreadsAndNestedScopesPass) {
  SequenceCheck check;
  {
    SequenceCheck::Scope outer(check);
    SequenceCheck::Scope inner(check);  // a member calling another member
  }
  // A sequence that moves to another thread between calls is still one sequence.
  std::thread([&check] { SequenceCheck::Scope scope(check); }).join();
  SequenceCheck::Scope again(check);
}

#ifndef NDEBUG
TEST(SequenceCheckDeathTest, OverlappingUseFromTwoThreadsAborts) {
  EXPECT_DEATH(
      {
        SequenceCheck check;
        SequenceCheck::Scope held(check);
        std::thread([&check] { SequenceCheck::Scope overlapping(check); }).join();
      },
      "two threads at once");
}
#endif

}  // namespace
}  // namespace qm::async
