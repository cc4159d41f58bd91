// Multi-producer, single-consumer queues.
//
// channel<T>(capacity): bounded. send() waits while the queue holds
// `capacity` items. Senders are copyable; when the last sender is gone (or
// the receiver calls close()), the channel is closed: recv() still yields
// every queued item, in order, and then nullopt. A send to a closed channel
// fails and drops the value. Cancelling a waiting send() or recv() loses
// nothing and takes no slot.
//
// unbounded_channel<T>(): the same without a bound; send() never waits.
#pragma once

#include "core/async/runtime.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace qm::async {

enum class TrySendError { Full, Closed };

template <class T>
class Sender {
 public:
  Sender(const Sender&);
  Sender(Sender&&) noexcept;
  Sender& operator=(const Sender&);
  Sender& operator=(Sender&&) noexcept;
  ~Sender();

  // false when the channel is closed (the value is dropped).
  Task<bool> send(T value);
  // Leaves `value` untouched when it fails.
  std::optional<TrySendError> try_send(T&& value);
  bool is_closed() const;
};

template <class T>
class UnboundedSender {
 public:
  // false when the channel is closed (the value is dropped).
  bool send(T value);
  bool is_closed() const;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();  // closes

  // The next item, or nullopt once the channel is closed and empty.
  Task<std::optional<T>> recv();
  std::optional<T> try_recv();
  // Refuses further sends; queued items can still be received.
  void close();
  std::size_t size() const;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

}  // namespace qm::async
