// get_system_events through the command table on a real database: the page
// size, the cursor, paging while events arrive, and the argument rules.
#include "desktop/commands/command_fixture.hpp"

#include "gateway/methods/events.hpp"

namespace qm::desktop {
namespace {

using test::CommandTest;

// Event types carry their number, so the order of recording can be read from a page: record(1, 3)
// stores e.1, e.2 and e.3, and a full page then equals types(3, 1).
class EventCommands : public CommandTest {
 protected:
  // Records `count` events "e.<first>" .. "e.<first + count - 1>", in order.
  void record(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      // Each event has its own run, one after the other. The page assertions depend on this order.
      run(gateway::record_event(state_->gateway->db, "e." + std::to_string(i), std::string("p")));
    }
  }

  // The event types of a page, and its oldest id.
  std::pair<std::vector<std::string>, std::string> page(const std::string& args) {
    auto listed = data("get_system_events", args);
    std::vector<std::string> types;
    for (const auto& event : listed) types.push_back(event["eventType"].get<std::string>());
    // Pages come newest first, so the last entry is the oldest and its id is the cursor for the
    // next page. An empty page has no last entry, hence the check before back().
    return {types, listed.empty() ? std::string() : listed.back()["id"].get<std::string>()};
  }

  // Counts down with both ends included: types(60, 58) is e.60, e.59, e.58.
  static std::vector<std::string> types(int from, int down_to) {
    std::vector<std::string> out;
    for (int i = from; i >= down_to; --i) out.push_back("e." + std::to_string(i));
    return out;
  }
};

TEST_F(EventCommands, AnswersABareArrayNewestFirst) {
  EXPECT_EQ(answer("get_system_events", "{}"), R"({"success":true,"data":[]})");
  // The rows are inserted directly so that their ids are known and the whole answer can be
  // compared as text. The row with the higher id must come first, and a NULL payload must be
  // written as null, not left out.
  sql("INSERT INTO system_events (id, source, event_type, payload) VALUES "
      "('01900000-0000-7000-8000-000000000001', 'Gateway', 'server.deleted', 'Server ID: s1'), "
      "('01900000-0000-7000-8000-000000000002', 'Connector', 'x.y', NULL)");
  EXPECT_EQ(answer("get_system_events", "{}"),
            R"({"success":true,"data":[)"
            R"({"id":"01900000-0000-7000-8000-000000000002","source":"Connector","eventType":"x.y","payload":null},)"
            R"({"id":"01900000-0000-7000-8000-000000000001","source":"Gateway","eventType":"server.deleted",)"
            R"("payload":"Server ID: s1"}]})");
}

TEST_F(EventCommands, LimitAndCursorPassUnchanged) {
  // More events than the default page holds, so that a default of 50 can be told from no limit at
  // all: the first shows e.60 to e.11, the second goes down to e.1.
  record(1, 60);
  const auto [newest_page, unused] = page("{}");
  EXPECT_EQ(newest_page, types(60, 11));  // 50 by default
  EXPECT_EQ(page(R"({"limit":null,"beforeId":null})").first, types(60, 11));
  EXPECT_EQ(page(R"([5])").first, types(60, 11));  // no object: every argument absent
  // Zero is a real limit and gives an empty page, while the negative limits below lift the limit
  // altogether.
  EXPECT_EQ(page(R"({"limit":0})").first, std::vector<std::string>{});
  EXPECT_EQ(page(R"({"limit":-1})").first, types(60, 1));
  // The two ends of the i64 range must get through without overflow: the lowest acts like -1, the
  // highest is simply more than the 60 events stored.
  EXPECT_EQ(page(R"({"limit":-9223372036854775808})").first, types(60, 1));
  EXPECT_EQ(page(R"({"limit":9223372036854775807})").first, types(60, 1));
  EXPECT_EQ(page(R"({"limit":3})").first, types(60, 58));

  // This is the id of e.60. The cursor excludes its own event, so the page before it starts at
  // e.59.
  const std::string newest = data("get_system_events", R"({"limit":1})")[0]["id"].get<std::string>();
  EXPECT_EQ(page(R"({"limit":2,"beforeId":")" + newest + "\"}").first, types(59, 58));
  EXPECT_EQ(page(R"({"beforeId":""})").first, std::vector<std::string>{});
  // Any text is a bound: every stored id sorts below "~".
  EXPECT_EQ(page(R"({"limit":-1,"beforeId":"~"})").first, types(60, 1));
}

TEST_F(EventCommands, PagesStayWholeWhileEventsArrive) {
  // With pages of 50 the 120 events come as e.120 to e.71, e.70 to e.21 and e.20 to e.1, which
  // makes three pages, the last with 20.
  record(1, 120);
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  for (;;) {
    // The first round has no cursor yet and leaves `beforeId` out. The later ones ask for what is
    // older than the last event seen.
    const std::string args = cursor.empty() ? R"({"limit":50})" : R"({"limit":50,"beforeId":")" + cursor + "\"}";
    auto [types_of_page, oldest] = page(args);
    seen.insert(seen.end(), types_of_page.begin(), types_of_page.end());
    ++pages;
    // A short page is the last one. Leaving here, before the recording below, means that new
    // events arrive only after the first and second pages.
    if (types_of_page.size() < 50) break;
    cursor = oldest;
    // Adds e.1010 to e.1014 after page one and e.1020 to e.1024 after page two. Paging by an
    // offset would shift by five each time and repeat events; the cursor does not.
    record(1000 + pages * 10, 5);  // newer than every page still to come
  }
  EXPECT_EQ(pages, 3);
  // No event is missing, repeated or out of order, and none of the ten late arrivals got in.
  EXPECT_EQ(seen, types(120, 1));
  // The late events were stored all the same: a request without a cursor starts with the second
  // batch.
  EXPECT_EQ(page(R"({"limit":3})").first, (std::vector<std::string>{"e.1024", "e.1023", "e.1022"}));
}

TEST_F(EventCommands, UnreadableArgumentsRejectTheCall) {
  const std::string limit = "invalid args `limit` for command `get_system_events`: ";
  // A number must be written as an integer, so 5.0 and 1e3 fail although their values are whole.
  // One above the i64 maximum is still reported as an integer, one below the minimum as floating
  // point. With both arguments wrong, `limit` is the one reported.
  struct Case {
    std::string args;
    std::string rejection;
  } cases[] = {
      {R"({"limit":5.0})", limit + "invalid type: floating point, expected i64"},
      {R"({"limit":1e3})", limit + "invalid type: floating point, expected i64"},
      {R"({"limit":9223372036854775808})", limit + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"limit":-9223372036854775809})", limit + "invalid type: floating point, expected i64"},
      {R"({"limit":"5"})", limit + "invalid type: string, expected i64"},
      {R"({"limit":true})", limit + "invalid type: boolean, expected i64"},
      {R"({"limit":[1]})", limit + "invalid type: sequence, expected i64"},
      {R"({"limit":{}})", limit + "invalid type: map, expected i64"},
      {R"({"limit":1.5,"beforeId":7})", limit + "invalid type: floating point, expected i64"},
      {R"({"beforeId":7})",
       "invalid args `beforeId` for command `get_system_events`: invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = call("get_system_events", c.args);
    ASSERT_FALSE(reply) << c.args << ": " << *reply;
    EXPECT_EQ(reply.error(), c.rejection) << c.args;
  }
}

TEST_F(EventCommands, AStorageFailureIsAnswered) {
  // Without its table the query fails, yet the call still has an answer: the failure travels in
  // the envelope.
  sql("DROP TABLE system_events");
  auto failed = parsed_answer("get_system_events", "{}");
  EXPECT_EQ(failed["error"]["code"], "DB_QUERY_ERROR");
  // Only the prefix is fixed; what follows is the database's own text.
  EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind("Failed to fetch system events: ", 0), 0u)
      << failed.dump();
}

}  // namespace
}  // namespace qm::desktop
