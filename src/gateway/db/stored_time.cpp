/*
 * Reads the system clock, dropping any fraction of a millisecond: 1.9 ms counts as 1.
 */
#include "gateway/db/stored_time.hpp"

#include <chrono>

namespace qm::gateway::db {

double now_millis() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace qm::gateway::db
