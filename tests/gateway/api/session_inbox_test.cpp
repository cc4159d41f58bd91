// The read-ahead's decisions, without a socket: what each arrival becomes
// given what waits and what is in flight.
#include "gateway/api/session_inbox.hpp"

#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::gateway::api {
namespace {

// A bytes value of 0 means the real length of the text. Any other value is only claimed, which
// lets a test reach the megabyte limits with a tiny message.
InboundMessage message(const std::string& text, std::size_t bytes = 0) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return inbound_message(std::move(*parsed), bytes == 0 ? text.size() : bytes);
}

InboundMessage request(int id, std::size_t bytes = 0) {
  return message(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})", bytes);
}
InboundMessage notification() { return message(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})"); }
// The id is pasted in as raw JSON: "1" becomes a number, and a string id has to bring its own
// quotes.
InboundMessage cancellation(const std::string& id) {
  return message(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}");
}

// The ids of the requests taken, in order, until none is left.
std::vector<int> drain(SessionInbox& inbox) {
  std::vector<int> ids;
  while (auto item = inbox.take()) {
    // Items without an id, such as notifications, are recorded as 0, which is why the table
    // expects {2, 0} when an unmatched cancellation was queued.
    ids.push_back(item->request_id ? item->request_id->get<int>() : 0);
    inbox.finish();
  }
  return ids;
}

constexpr std::size_t kMiB = 1024 * 1024;

// Two limits apply to what waits: 32 items and 16 MiB. A cancellation that matches a held request
// is acted on before either limit is looked at; one that matches nothing is treated as an ordinary
// notification, queued if there is room and dropped if not.
TEST(SessionInbox, ArrivalsAreQueuedRefusedDroppedOrCancelled) {
  struct Case {
    const char* name;
    int in_flight;              // the request taken before the arrival (0: none)
    std::vector<int> queued;    // requests waiting before the arrival, 1 byte each unless `queued_bytes`
    std::size_t queued_bytes;   // the size of each queued one
    // A plain function pointer, so the lambdas in the table cannot capture; each case builds its
    // message only when it runs.
    InboundMessage (*arrival)();
    Arrival expected;
    std::vector<int> left;      // the requests still to be taken afterwards
  };
  auto many = [](int from, int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(from + i);
    return ids;
  };
  // While nothing is in flight, the first queued item is left out of both limits. Three requests
  // of 8 MiB then count as 16 MiB, and one more byte is refused; with request 1 in flight, two
  // such requests already fill the limit. A single item above 16 MiB is still accepted when
  // nothing else counts as waiting, as the 20 MiB cases show.
  const std::vector<Case> cases = {
      {"a request with room", 1, many(2, 31), 1, [] { return request(99); }, Arrival::Queued, [&] {
         auto ids = many(2, 31);
         ids.push_back(99);
         return ids;
       }()},
      {"a request beyond 32", 1, many(2, 32), 1, [] { return request(99); }, Arrival::Refused, many(2, 32)},
      // Read before the first of them was taken: that one is handled next, and 32 wait behind it.
      {"the 32nd behind a request not yet taken", 0, many(1, 32), 1, [] { return request(99); }, Arrival::Queued,
       [&] {
         auto ids = many(1, 32);
         ids.push_back(99);
         return ids;
       }()},
      {"the 33rd behind a request not yet taken", 0, many(1, 33), 1, [] { return request(99); }, Arrival::Refused,
       many(1, 33)},
      {"past 16 MiB behind a request not yet taken", 0, {1, 2, 3}, 8 * kMiB, [] { return request(99, 1); },
       Arrival::Refused, {1, 2, 3}},
      {"a large request behind one not yet taken", 0, {1}, 20 * kMiB, [] { return request(99, 20 * kMiB); },
       Arrival::Queued, {1, 99}},
      {"a notification beyond 32", 1, many(2, 32), 1, notification, Arrival::Dropped, many(2, 32)},
      {"a parse error's answer beyond 32", 1, many(2, 32), 1,
       [] { return inbound_reply("{}", 10); }, Arrival::Refused, many(2, 32)},
      {"a request past 16 MiB", 1, {2, 3}, 8 * kMiB, [] { return request(99, 1); }, Arrival::Refused, {2, 3}},
      {"a large request alone", 1, {}, 0, [] { return request(99, 20 * kMiB); }, Arrival::Queued, {99}},
      {"the call in flight cancelled, beyond 32", 1, many(2, 32), 1, [] { return cancellation("1"); },
       Arrival::CancelledInFlight, many(2, 32)},
      {"a queued call cancelled", 1, {2, 3, 4}, 1, [] { return cancellation("3"); }, Arrival::CancelledQueued, {2, 4}},
      {"a cancellation of nothing held", 1, {2}, 1, [] { return cancellation("\"x\""); }, Arrival::Queued, {2, 0}},
      {"a cancellation of nothing held, beyond 32", 1, many(2, 32), 1, [] { return cancellation("77"); },
       Arrival::Dropped, many(2, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInbox inbox;
    // Taking without finishing is what leaves the request in flight for the arrival to meet.
    if (c.in_flight != 0) {
      ASSERT_EQ(inbox.offer(request(c.in_flight)), Arrival::Queued);
      ASSERT_TRUE(inbox.take());
    }
    for (int id : c.queued) ASSERT_EQ(inbox.offer(request(id, c.queued_bytes)), Arrival::Queued);
    auto item = c.arrival();
    // Noted before the item is handed over, since an accepted item may be moved from. A refused
    // one must come back intact.
    const bool had_id = item.request_id.has_value();
    EXPECT_EQ(inbox.offer(std::move(item)), c.expected);
    // A refused request keeps what its answer needs.
    if (c.expected == Arrival::Refused) {
      EXPECT_EQ(item.request_id.has_value(), had_id);
    }
    EXPECT_EQ(inbox.in_flight_cancelled(), c.expected == Arrival::CancelledInFlight);
    // Ends the request in flight before draining. Where in_flight is 0 nothing was taken, so this
    // also has to be harmless on an idle inbox.
    inbox.finish();
    EXPECT_EQ(drain(inbox), c.left);
    // A queued request that was cancelled has to give its bytes back too, or the total would stay
    // above zero.
    EXPECT_EQ(inbox.queued_bytes(), 0u);
  }
}

TEST(SessionInbox, AFinishedCallCanNoLongerBeCancelledAndClosingDropsEverything) {
  SessionInbox inbox;
  ASSERT_EQ(inbox.offer(request(1)), Arrival::Queued);
  ASSERT_EQ(inbox.offer(request(2)), Arrival::Queued);
  ASSERT_TRUE(inbox.take());
  inbox.finish();
  // Request 1 is done: its late cancellation goes on like any notification.
  EXPECT_EQ(inbox.offer(cancellation("1")), Arrival::Queued);
  // Request 2 and the late cancellation are still waiting here; closing discards both, so the take
  // below finds nothing.
  inbox.close();
  EXPECT_TRUE(inbox.closed());
  EXPECT_FALSE(inbox.take());
  EXPECT_EQ(inbox.offer(request(3)), Arrival::Dropped);
  EXPECT_EQ(inbox.queued(), 0u);
}

// The id is echoed with its JSON type, here a string, so that the client can match the refusal to
// its call.
TEST(SessionInbox, TheRefusalIsJsonRpcErrorMinus32000WithTheRequestsId) {
  EXPECT_EQ(too_many_requests_reply(json::Value("a")),
            R"({"error":{"code":-32000,"message":"Too many requests in flight"},"id":"a","jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace qm::gateway::api
