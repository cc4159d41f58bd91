// Requests forwarded to the gateway whose responses have not come back, so
// that the end of standard input can wait for them before the bridge closes.
// Used from the bridge's strand only.
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::connector {

class PendingReplies {
 public:
  // Records the id of a request: an object with a string "method" and an "id".
  void request_sent(const json::Value& message);
  // Settles the request that a response (an object with "id" and no
  // "method") answers. Reads the text only while requests are outstanding.
  void message_received(std::string_view text);
  bool empty() const { return outstanding_.empty(); }
  // Waits until every recorded request is answered or `limit` has passed;
  // true when none is left.
  async::Task<bool> wait_all(async::Clock::duration limit);

 private:
  // Compact text of each outstanding id, with how many requests carry it.
  std::unordered_map<std::string, std::size_t> outstanding_;
  async::Notifier settled_;
};

}  // namespace qm::connector
