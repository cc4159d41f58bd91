// A benchmark's goal, the C++ twin of bench/goal.mjs: the figure is printed
// beside its goal either way; a missed goal is also said on standard error
// and makes the benchmark exit non-zero (return goal_exit_status() from
// main), so that `make bench` stops on it.
#pragma once

#include <cstdio>
#include <string_view>

namespace qm::bench {

inline int& missed_goal_count() {
  static int count = 0;
  return count;
}

// True when met; otherwise says `missed` on standard error and counts it.
inline bool check_goal(bool met, std::string_view missed) {
  if (met) return true;
  std::fprintf(stderr, "goal missed: %.*s\n", static_cast<int>(missed.size()), missed.data());
  ++missed_goal_count();
  return false;
}

// 0 when every goal checked was met, 1 otherwise.
inline int goal_exit_status() { return missed_goal_count() == 0 ? 0 : 1; }

}  // namespace qm::bench
