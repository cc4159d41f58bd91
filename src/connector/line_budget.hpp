// The bytes of standard input that the bridge holds at once, from the read
// that brought them until the message they became has been sent (or they
// were dropped). The reader takes room before each read and waits while the
// lines on their way hold the whole budget, so that the bridge's memory
// stays bounded whatever arrives, however slowly the gateway reads: one
// line of the longest size and a little more.
//
// Thread-safe: the reader (a thread or a task) takes room, the writer task
// gives it back as each message goes.
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace qm::connector {

class LineBudget;

// Bytes taken from a budget, given back when the holder goes (or is released).
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(std::shared_ptr<LineBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  ~HeldBytes();

  std::size_t size() const { return bytes_; }
  // Moves `bytes` of these into a holder of their own. REQUIRES: bytes <= size().
  HeldBytes split(std::size_t bytes);
  // Takes over what `other` holds (of the same budget).
  void merge(HeldBytes other);
  // Gives `bytes` of these back now. REQUIRES: bytes <= size().
  void release(std::size_t bytes);

 private:
  std::shared_ptr<LineBudget> budget_;
  std::size_t bytes_ = 0;
};

class LineBudget : public std::enable_shared_from_this<LineBudget> {
 public:
  explicit LineBudget(std::size_t bytes) : available_(bytes) {}

  // Waits until `bytes` are free and takes them. REQUIRES: one waiter at a
  // time, and `bytes` no more than the whole budget.
  async::Task<HeldBytes> take(std::size_t bytes);
  // The same, blocking the calling thread (which must not be the runtime's).
  HeldBytes take_blocking(std::size_t bytes);

  std::size_t available() const;

 private:
  friend class HeldBytes;
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  mutable std::mutex mutex_;
  std::size_t available_;  // guarded by mutex_
  std::condition_variable freed_blocking_;
  async::Notifier freed_;
};

}  // namespace qm::connector
