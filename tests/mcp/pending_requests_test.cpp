// The table of requests waiting for their answers, without a connection.
#include "mcp/pending_requests.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm::mcp {
namespace {

// Ids are added in the order of `receivers`, so an id is also the index of its receiver
// throughout.
TEST(PendingRequests, EachWaitEndsOnceAndTheEndTakesTheRest) {
  PendingRequests pending;
  std::vector<async::OneShotReceiver<Reply>> receivers;
  for (std::int64_t id = 0; id < 3; ++id) {
    auto [sender, receiver] = async::oneshot<Reply>();
    pending.add(id, std::move(sender));
    receivers.push_back(std::move(receiver));
  }
  EXPECT_EQ(pending.size(), 3u);

  // Taking moves the sender out of the table, which is why a second take of the same id finds
  // nothing.
  auto answered = pending.take(1);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(pending.take(1)) << "a second answer to the same request";
  EXPECT_FALSE(pending.take(7)) << "an answer to a request that never waited";
  answered->send(Reply(json::Value("done")));
  auto got = receivers[1].try_recv();
  // Three layers are checked before the value is read: the wait has settled, it settled with a
  // reply rather than a dropped sender, and that reply is a result and not an error.
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(***got, "done");

  // The entry it left serves the next request.
  auto [sender, receiver] = async::oneshot<Reply>();
  pending.add(3, std::move(sender));
  receivers.push_back(std::move(receiver));

  auto table = pending.drain();
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(table.size(), 3u);
  for (std::int64_t id : {0, 2, 3}) EXPECT_TRUE(table.count(id)) << id;
  EXPECT_FALSE(receivers[0].try_recv()) << "released by the caller, after its lock";
  // Destroying the senders is what settles the remaining waits. Request 1 is left out below, as
  // its answer was already received.
  table.clear();
  for (std::size_t i : {0u, 2u, 3u}) {
    auto ended = receivers[i].try_recv();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended) << "request " << i << " ends without an answer";
  }
}

}  // namespace
}  // namespace qm::mcp
