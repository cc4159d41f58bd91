// The guards of the asynchronous locks: move-only ownership that releases the
// lock once, on unlock() or destruction.
#pragma once

#include <utility>

namespace qm::async::detail {

template <class Lock, void (Lock::*Release)()>
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~LockGuard() { unlock(); }

  void unlock() {
    if (lock_) (std::exchange(lock_, nullptr)->*Release)();
  }
  explicit operator bool() const { return lock_ != nullptr; }

 protected:
  explicit LockGuard(Lock* lock) : lock_(lock) {}

 private:
  Lock* lock_ = nullptr;
};

}  // namespace qm::async::detail
