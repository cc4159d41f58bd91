/*
 * Matches responses to forwarded requests by counting each id's compact JSON text. `request_sent`
 * raises a count, `message_received` lowers it, and the one that empties the map wakes `wait_all`.
 */
#include "connector/pending_replies.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace qm::connector {

void PendingReplies::request_sent(const json::Value& message) {
  if (!message.is_object()) return;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end() || !method->is_string() || id == message.end()) return;
  // Used twice, an id counts 2 and needs two responses. The key is JSON text, so the number 7 and
  // the string "7" stay apart.
  ++outstanding_[json::to_compact(*id)];
}

void PendingReplies::message_received(std::string_view text) {
  if (outstanding_.empty()) return;
  // Only the top-level "method" and "id" matter: they are read from the
  // text, without a parse tree of the whole reply.
  if (!json::validate(text) || json::top_level_member(text, "method")) return;
  const auto raw_id = json::top_level_member(text, "id");
  if (!raw_id) return;
  const auto id = json::parse(*raw_id);
  if (!id) return;
  auto entry = outstanding_.find(json::to_compact(*id));
  if (entry == outstanding_.end()) return;
  if (--entry->second == 0) outstanding_.erase(entry);
  if (outstanding_.empty()) settled_.notify_one();
}

async::Task<bool> PendingReplies::wait_all(async::Clock::duration limit) {
  const auto deadline = async::Clock::now() + limit;
  while (!outstanding_.empty()) {
    const auto now = async::Clock::now();
    if (now >= deadline) co_return false;
    // A wake-up or timeout decides nothing by itself: the loop looks at the map again, then at the
    // fixed deadline, so repeated waits cannot stretch the limit.
    co_await async::with_timeout(settled_.wait(), deadline - now);
  }
  co_return true;
}

}  // namespace qm::connector
