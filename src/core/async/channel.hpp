// Multi-producer, single-consumer queues.
//
// channel<T>(capacity): bounded. send() waits while the queue holds
// `capacity` items; waiting senders get room in arrival order, and try_send()
// never overtakes them. channel<T>(capacity, max_bytes, bytes_of) is bounded
// by the sum of bytes_of(item) over the queued items as well: an item waits
// while the queue is not empty and its bytes would take the sum past
// `max_bytes`; an empty queue takes any item, so one larger than `max_bytes`
// still passes (alone), and an item of no bytes is bounded by the count only.
// An item's bytes_of must not change while it is queued. Senders are copyable; when the last sender is gone (or
// the receiver calls close() or is destroyed), the channel is closed: recv()
// still yields every queued item, in order, and then nullopt. A send to a
// closed channel fails and drops the value. Cancelling a waiting send() or
// recv() loses nothing and takes no slot; a send or recv that was served just
// before its cancellation arrived completes normally (the item was sent, or is
// returned).
//
// unbounded_channel<T>(): the same without a bound; send() never waits and may
// be called from any thread, also one that runs no io_context.
//
// Items from one sender arrive in the order they were sent. Every operation
// is thread-safe; a waiting task resumes on its own executor. T may be
// move-only. A plain thread that runs no runtime's handlers may wait for room
// with send_blocking().
#pragma once

#include "core/async/detail/wait.hpp"
#include "core/async/runtime.hpp"

#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qm::async {

enum class TrySendError { Full, Closed };

// The size of an item, for a channel bounded by bytes.
template <class T>
using ItemBytes = std::size_t (*)(const T&);

template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelCore final : public WaitCore {
 public:
  explicit ChannelCore(std::size_t capacity, std::size_t max_bytes = 0, ItemBytes<T> bytes_of = nullptr)
      : capacity_(capacity), max_bytes_(max_bytes), bytes_of_(bytes_of) {}

  struct SendWaiter : Waiter {
    explicit SendWaiter(T* value) : value(value) {}
    T* value;           // moved into the queue when room is made
    bool sent = false;  // set when granted
  };

  struct RecvWaiter : Waiter {
    std::optional<T> item;  // set when granted; stays empty when closed
  };

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders_;
  }

  void drop_sender() {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    if (--senders_ == 0) close_locked(wakeups);
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed_;
  }

  std::size_t size() {
    std::lock_guard lock(mutex);
    return items_.size();
  }

  // Sends at once when it can: nullopt when sent (value moved from), else why
  // not (value untouched). Never waits.
  std::optional<TrySendError> try_send(T& value) {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    return try_send_locked(value, wakeups);
  }

  // Waits for room; false when closed. Holds `core` while it waits.
  static Task<bool> send(std::shared_ptr<ChannelCore> core, T value) {
    if (auto error = core->try_send(value); !error || *error == TrySendError::Closed) co_return !error;
    SendWaiter waiter(&value);
    auto enqueue = [&](Wakeups& wakeups) { return core->enqueue_sender_locked(waiter, wakeups); };
    co_await wait(core, &waiter, enqueue);
    co_return waiter.sent;
  }

  // send() for a plain thread: blocks it until there is room; false when closed.
  bool send_blocking(T& value) {
    if (auto error = try_send(value); !error || *error == TrySendError::Closed) return !error;
    SendWaiter waiter(&value);
    wait_blocking(*this, &waiter, [&](Wakeups& wakeups) { return enqueue_sender_locked(waiter, wakeups); });
    return waiter.sent;
  }

  std::optional<T> try_recv() {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    return pop_locked(wakeups);
  }

  // The next item, or nullopt once closed and empty. Holds `core` while it waits.
  static Task<std::optional<T>> recv(std::shared_ptr<ChannelCore> core, Resume how) {
    RecvWaiter waiter;
    waiter.set_resume(how);
    {
      Wakeups wakeups;
      std::lock_guard lock(core->mutex);
      waiter.item = core->pop_locked(wakeups);
      if (waiter.item || core->closed_) co_return std::move(waiter.item);
    }
    auto enqueue = [&](Wakeups& wakeups) {
      waiter.item = core->pop_locked(wakeups);
      if (waiter.item || core->closed_) return false;
      core->recv_waiters_.push_back(waiter);
      return true;
    };
    co_await wait(core, &waiter, enqueue);
    co_return std::move(waiter.item);
  }

  // Refuses further sends; queued items stay receivable.
  void close() {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    close_locked(wakeups);
  }

  // The receiver is gone: closes and drops what is queued.
  void close_and_drain() {
    std::deque<T> dropped;  // destroyed after the lock
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    close_locked(wakeups);
    dropped.swap(items_);
  }

 private:
  // A cancelled sender may have held up smaller ones behind it.
  void after_cancel(Wakeups& wakeups) override { admit_waiting_senders_locked(wakeups); }

  std::size_t bytes_of(const T& value) const { return bytes_of_ ? bytes_of_(value) : 0; }

  bool has_room_locked(const T& value) const {
    if (items_.size() >= capacity_) return false;
    if (!bytes_of_ || items_.empty()) return true;
    const std::size_t bytes = bytes_of(value);
    return bytes == 0 || (bytes <= max_bytes_ && bytes_ <= max_bytes_ - bytes);
  }

  void push_locked(T& value) {
    bytes_ += bytes_of(value);
    items_.push_back(std::move(value));
  }

  std::optional<TrySendError> try_send_locked(T& value, Wakeups& wakeups) {
    if (closed_) return TrySendError::Closed;
    if (!recv_waiters_.empty()) {  // the queue is empty: hand over directly
      auto& receiver = static_cast<RecvWaiter&>(*recv_waiters_.front());
      receiver.item.emplace(std::move(value));
      wakeups.grant(receiver);
      return std::nullopt;
    }
    if (!send_waiters_.empty() || !has_room_locked(value)) return TrySendError::Full;
    push_locked(value);
    return std::nullopt;
  }

  // Sends at once, or links `waiter` into the senders' queue and returns true.
  bool enqueue_sender_locked(SendWaiter& waiter, Wakeups& wakeups) {
    auto error = try_send_locked(*waiter.value, wakeups);
    if (!error) {
      waiter.sent = true;
      return false;
    }
    if (*error == TrySendError::Closed) return false;
    send_waiters_.push_back(waiter);
    return true;
  }

  // Lets waiting senders in, in arrival order, while there is room.
  void admit_waiting_senders_locked(Wakeups& wakeups) {
    while (!closed_ && !send_waiters_.empty()) {
      auto& sender = static_cast<SendWaiter&>(*send_waiters_.front());
      if (!has_room_locked(*sender.value)) return;
      push_locked(*sender.value);
      sender.sent = true;
      wakeups.grant(sender);
    }
  }

  // Takes the first item and lets waiting senders into the room made.
  std::optional<T> pop_locked(Wakeups& wakeups) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= bytes_of(*item);
    admit_waiting_senders_locked(wakeups);
    return item;
  }

  void close_locked(Wakeups& wakeups) {
    closed_ = true;
    wakeups.grant_all(recv_waiters_);  // the queue is empty while they wait
    wakeups.grant_all(send_waiters_);  // not sent
  }

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  const ItemBytes<T> bytes_of_;  // null: bounded by the number of items only
  // Guarded by `mutex`:
  std::deque<T> items_;
  std::size_t bytes_ = 0;  // bytes_of summed over items_
  std::size_t senders_ = 1;
  bool closed_ = false;
  WaitQueue send_waiters_;
  WaitQueue recv_waiters_;
};

// Counts the senders of a channel; the last one to go closes it.
template <class T>
class SenderRef {
 public:
  explicit SenderRef(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  SenderRef(const SenderRef& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderRef(SenderRef&& other) noexcept = default;
  SenderRef& operator=(const SenderRef& other) {
    if (this != &other) *this = SenderRef(other);
    return *this;
  }
  SenderRef& operator=(SenderRef&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~SenderRef() { release(); }

  ChannelCore<T>* operator->() const { return core_.get(); }
  const std::shared_ptr<ChannelCore<T>>& shared() const { return core_; }

 private:
  void release() {
    if (auto core = std::move(core_)) core->drop_sender();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender&) = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender&) = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() = default;

  // Waits for room; false when the channel is closed (the value is dropped).
  Task<bool> send(T value) { return detail::ChannelCore<T>::send(core_.shared(), std::move(value)); }
  // Leaves `value` untouched when it fails.
  std::optional<TrySendError> try_send(T&& value) { return core_->try_send(value); }
  // send() for a plain thread, which it blocks until there is room. REQUIRES:
  // the calling thread runs no handlers of a runtime (it could wait for itself).
  bool send_blocking(T value) { return core_->send_blocking(value); }
  bool is_closed() const { return core_->is_closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity, std::size_t max_bytes,
                                                   ItemBytes<U> bytes_of);
  friend class Receiver<T>;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  detail::SenderRef<T> core_;
};

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender&) = default;
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(const UnboundedSender&) = default;
  UnboundedSender& operator=(UnboundedSender&&) noexcept = default;
  ~UnboundedSender() = default;

  // false when the channel is closed (the value is dropped).
  bool send(T value) { return !core_->try_send(value); }
  bool is_closed() const { return core_->is_closed(); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  detail::SenderRef<T> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (core_) core_->close_and_drain();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() {
    if (core_) core_->close_and_drain();
  }

  // The next item, or nullopt once the channel is closed and empty. With
  // Resume::InPlace, a sender on this task's thread that hands the item over
  // directly runs this task until it waits again before its send returns.
  Task<std::optional<T>> recv(Resume how = Resume::Posted) { return detail::ChannelCore<T>::recv(core_, how); }
  std::optional<T> try_recv() { return core_->try_recv(); }
  // Refuses further sends; queued items can still be received.
  void close() { core_->close(); }
  std::size_t size() const { return core_->size(); }
  // A sender of this channel, counted like any other: while it lives, the
  // channel does not close for want of senders. A closed channel stays
  // closed; the sender's sends fail.
  Sender<T> sender() const {
    core_->add_sender();
    return Sender<T>(core_);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity, std::size_t max_bytes,
                                                   ItemBytes<U> bytes_of);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// `capacity` must be at least one.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a bounded channel needs a capacity of at least one");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// `capacity` must be at least one, and `bytes_of` set.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, std::size_t max_bytes, ItemBytes<T> bytes_of) {
  if (capacity == 0) throw std::invalid_argument("a bounded channel needs a capacity of at least one");
  if (bytes_of == nullptr) throw std::invalid_argument("a channel bounded by bytes needs the size of an item");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity, max_bytes, bytes_of);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace qm::async
