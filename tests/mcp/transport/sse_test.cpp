#include "mcp/transport/sse.hpp"

#include <gtest/gtest.h>

namespace qm::mcp {
namespace {

struct Seen {
  std::string type;
  std::string data;
  std::optional<std::string> id;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<SseEvent>& events) {
  std::vector<Seen> out;
  for (const auto& event : events) out.push_back({event.type, event.data, event.id});
  return out;
}

// The whole stream at once, then byte by byte: the same events either way.
std::vector<Seen> parse_both_ways(std::string_view stream) {
  std::vector<SseEvent> whole;
  SseParser at_once(1 << 20);
  EXPECT_TRUE(at_once.feed(stream, whole));
  std::vector<SseEvent> pieces;
  SseParser bytewise(1 << 20);
  for (char c : stream) EXPECT_TRUE(bytewise.feed(std::string_view(&c, 1), pieces));
  EXPECT_EQ(seen(whole), seen(pieces)) << stream;
  return seen(whole);
}

TEST(Sse, ParsesTheEventStreamFormat) {
  using V = std::vector<Seen>;
  const struct {
    std::string stream;
    V events;
  } cases[] = {
      {"data: {\"a\":1}\n\n", V{{"message", "{\"a\":1}", std::nullopt}}},
      {"data:x\r\n\r\ndata:y\r\r", V{{"message", "x", std::nullopt}, {"message", "y", std::nullopt}}},
      {"data: one\ndata: two\n\n", V{{"message", "one\ntwo", std::nullopt}}},
      {"id: 7\nevent: endpoint\ndata: /x\n\n", V{{"endpoint", "/x", "7"}}},
      {": comment\n\ndata: after\n\n", V{{"message", "after", std::nullopt}}},
      {"id: 5\ndata:\n\n", V{{"message", "", "5"}}},
      {"id: 5\n\ndata: z\n\n", V{{"message", "z", "5"}}},  // the id stays in force
      {"\xEF\xBB\xBF" "data: bom\n\n", V{{"message", "bom", std::nullopt}}},
      {"data: no end", V{}},
      {"retry: 10\nfoo: bar\ndata\n\n", V{{"message", "", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_both_ways(c.stream), c.events) << c.stream;
}

TEST(Sse, KeepsTheLastIdAndTheRetryTime) {
  SseParser parser(1024);
  std::vector<SseEvent> events;
  ASSERT_TRUE(parser.feed("id: e1\nretry: 250\n\nid: e2\n\n", events));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser.last_event_id(), "e2");
  EXPECT_EQ(parser.retry(), std::chrono::milliseconds(250));
}

TEST(Sse, RefusesAnEventBeyondTheLimit) {
  SseParser lines(16);
  std::vector<SseEvent> events;
  EXPECT_FALSE(lines.feed("data: 0123456789abcdef", events));
  SseParser many(16);
  EXPECT_FALSE(many.feed("data: 0123\ndata: 4567\ndata: 89\n", events));
  SseParser fine(16);
  EXPECT_TRUE(fine.feed("data: 01234567\n\ndata: 01234567\n\n", events));
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace qm::mcp
