// PendingRequests: the requests of a connection that wait for their answers,
// by id, each with the sender its caller waits on; no I/O and no lock of its
// own (the client service's session holds it under its lock). Every call
// that ends a wait hands the sender back, for the caller to send or drop
// after its lock: the waiting request may resume in place.
//
// The entry of a request that stopped waiting is kept for the next one, so
// that requests that come one after another allocate nothing.
//
// Not thread-safe: one owner serialises every call.
#pragma once

#include "core/async/oneshot.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mcp/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace qm::mcp {

// A request's answer: its result, or the error object the server sent.
using Reply = Expected<json::Value, ErrorData>;

class PendingRequests {
 public:
  using Sender = async::OneShotSender<Reply>;
  using Table = std::unordered_map<std::int64_t, Sender>;

  // REQUIRES: no request `id` waits.
  void add(std::int64_t id, Sender sender);
  // The sender of request `id`, which waits no more (its answer came, or its
  // caller gave up); nullopt when no such request waits.
  std::optional<Sender> take(std::int64_t id);
  // Every waiting request's sender: the connection has ended.
  Table drain();

  bool empty() const { return table_.empty(); }
  std::size_t size() const { return table_.size(); }

 private:
  Table table_;
  Table::node_type spare_;  // the entry of a request that stopped waiting
};

}  // namespace qm::mcp
