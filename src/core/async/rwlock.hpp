// Asynchronous read-write lock, fair: requests are granted in arrival order,
// so a waiting writer holds back readers that come after it, and consecutive
// readers at the head of the queue share the lock.
//
// A cancelled request leaves the queue without taking the lock (and a
// cancelled writer at the head lets the readers behind it in). A lock granted
// to a request is its own even if the request is cancelled a moment later; its
// guard releases it when it goes. Thread-safe; waiters resume on their own
// executors. The RwLock must outlive its guards; when it is destroyed while
// tasks still wait, they resume with operation_aborted.
#pragma once

#include "core/async/detail/lock_guard.hpp"
#include "core/async/runtime.hpp"

#include <memory>
#include <optional>

namespace qm::async {

class RwLock {
  void release_read();
  void release_write();

 public:
  // Move-only; releases on destruction.
  class ReadGuard : public detail::LockGuard<RwLock, &RwLock::release_read> {
   public:
    ReadGuard() = default;

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) : LockGuard(lock) {}
  };

  // Move-only; releases on destruction.
  class WriteGuard : public detail::LockGuard<RwLock, &RwLock::release_write> {
   public:
    WriteGuard() = default;

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) : LockGuard(lock) {}
  };

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qm::async
