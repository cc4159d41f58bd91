// Asynchronous read-write lock, fair: requests are granted in arrival order,
// so a waiting writer holds back readers that come after it, and consecutive
// readers at the head of the queue share the lock.
#pragma once

#include "core/async/runtime.hpp"

#include <optional>

namespace qm::async {

class RwLock {
 public:
  class ReadGuard;   // move-only; releases on destruction
  class WriteGuard;  // move-only; releases on destruction

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
};

}  // namespace qm::async
