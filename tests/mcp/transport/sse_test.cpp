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
  at_once.feed(stream, whole);
  std::vector<SseEvent> pieces;
  SseParser bytewise(1 << 20);
  for (char c : stream) bytewise.feed(std::string_view(&c, 1), pieces);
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
  parser.feed("id: e1\nretry: 250\n\nid: e2\n\n", events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser.last_event_id(), "e2");
  EXPECT_EQ(parser.retry(), std::chrono::milliseconds(250));
}

// An event beyond the bound is read past, whether one line or many make it
// too long, fed at once or byte by byte: it comes with the first and last
// bytes of its data only, its id still counts, and the stream goes on.
TEST(Sse, AnEventBeyondTheBoundIsReadPastKeepingItsEdges) {
  const std::string long_data = "{\"id\":3," + std::string(20000, 'x') + "\"end\":1}";
  const struct {
    const char* name;
    std::string stream;
    std::string head;  // of the too-large event's data
    std::string tail;
  } cases[] = {
      {"one long line", "data: " + long_data + "\nid: e9\n\ndata: after\n\n", long_data.substr(0, TextEdges::kEdgeBytes),
       long_data.substr(long_data.size() - TextEdges::kEdgeBytes)},
      {"many lines", "data: 01234567\ndata: 89abcdef\ndata: 0123\nid: e9\n\ndata: after\n\n",
       "01234567\n89abcdef\n0123", "01234567\n89abcdef\n0123"},
      {"a long line after short ones, CRLF", "data: head\r\ndata: " + long_data + "\r\nid: e9\r\n\r\ndata: after\r\n\r\n",
       ("head\n" + long_data).substr(0, TextEdges::kEdgeBytes),
       long_data.substr(long_data.size() - TextEdges::kEdgeBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool bytewise : {false, true}) {
      SseParser parser(24);
      std::vector<SseEvent> events;
      if (bytewise) {
        for (char ch : c.stream) parser.feed(std::string_view(&ch, 1), events);
      } else {
        parser.feed(c.stream, events);
      }
      ASSERT_EQ(events.size(), 2u) << bytewise;
      ASSERT_TRUE(events[0].too_large) << bytewise;
      EXPECT_EQ(events[0].data, "");
      EXPECT_EQ(events[0].id, "e9");
      EXPECT_EQ(std::string(events[0].too_large->head()), c.head);
      EXPECT_EQ(std::string(events[0].too_large->tail()), c.tail);
      EXPECT_FALSE(events[1].too_large);
      EXPECT_EQ(events[1].data, "after");
    }
  }
  // Up to the bound an event is whole.
  SseParser fine(16);
  std::vector<SseEvent> events;
  fine.feed("data: 01234567\n\ndata: 01234567\n\n", events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].too_large);
  EXPECT_EQ(events[1].data, "01234567");
}

}  // namespace
}  // namespace qm::mcp
