/*
 * Checks how storage keeps system events: they go in through insert_event and come back newest
 * first from list_events, where a page is continued by passing the last id already seen. Payloads
 * numbered in insertion order let an expected page be written as a run of falling numbers.
 * Failures are checked twice, in the returned error and in the captured log.
 */
#include "db_test_support.hpp"

#include "core/log_capture.hpp"
#include "core/uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class EventRepository : public StorageTest {
 protected:
  // Inserts events whose payloads are "0", "1", ... in this order.
  void insert_numbered(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(run(db->insert_event(EventSource::Gateway, "server.created", std::to_string(i))));
    }
  }
  // A failed listing is reported and then gives an empty result, since a fatal assertion cannot be
  // used in a function that returns a value. A null payload shows as "-".
  std::vector<std::string> payloads(std::optional<std::int64_t> limit, std::optional<std::string> before = {}) {
    std::vector<std::string> out;
    auto events = run(db->list_events(limit, std::move(before)));
    EXPECT_TRUE(events);
    if (events) {
      for (const auto& e : *events) out.push_back(e.payload.value_or("-"));
    }
    return out;
  }
  // Both ends are included: numbers(59, 10) holds 50 entries.
  std::vector<std::string> numbers(int from, int down_to) {
    std::vector<std::string> out;
    for (int i = from; i >= down_to; --i) out.push_back(std::to_string(i));
    return out;
  }
};

TEST_F(EventRepository, StoredAsGivenUnderTimeOrderedIds) {
  EXPECT_THAT(run(db->list_events(std::nullopt, std::nullopt)).value(), IsEmpty());
  ASSERT_TRUE(run(db->insert_event(EventSource::Connector, "client.log", std::nullopt)));
  ASSERT_TRUE(run(db->insert_event(EventSource::Desktop, "client.log", std::string())));
  // Repeats the event before it exactly, so only the id can tell the two apart.
  ASSERT_TRUE(run(db->insert_event(EventSource::Desktop, "client.log", std::string())));
  auto events = run(db->list_events(std::nullopt, std::nullopt)).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].source, EventSource::Connector);
  EXPECT_FALSE(events[2].payload);
  // An empty payload stays distinct from a missing one.
  EXPECT_EQ(events[1].payload, "");
  EXPECT_NE(events[0].id, events[1].id);
  // Ids are compared as text. A version 7 UUID begins with its time, so text order follows
  // insertion, and it must do so even for two inserts in quick succession.
  EXPECT_GT(events[0].id, events[1].id);
  auto id = Uuid::parse(events[0].id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 7);
  EXPECT_EQ(value(*raw, "SELECT source FROM system_events WHERE payload IS NULL"), "Connector");
}

TEST_F(EventRepository, PagesNewestFirst) {
  insert_numbered(60);
  EXPECT_THAT(payloads(std::nullopt), ElementsAreArray(numbers(59, 10)));  // 50 by default
  EXPECT_THAT(payloads(0), IsEmpty());
  EXPECT_THAT(payloads(-1), ElementsAreArray(numbers(59, 0)));  // no limit

  auto first = run(db->list_events(20, std::nullopt)).value();
  // The cursor itself is left out: the first page ends at 40, so this one starts at 39.
  auto second = run(db->list_events(20, first.back().id)).value();
  ASSERT_EQ(second.size(), 20u);
  EXPECT_EQ(second.front().payload, "39");
  EXPECT_EQ(second.back().payload, "20");
  // Any negative limit lifts the cap, not just -1.
  EXPECT_THAT(payloads(-5, second.back().id), ElementsAreArray(numbers(19, 0)));

  // A cursor that names no event still pages by text order.
  // (Event 38's id with one more character sorts between 38 and 39.)
  EXPECT_THAT(payloads(2, second[1].id + "0"), ElementsAre("38", "37"));
}

TEST_F(EventRepository, UnreadableRowFailsTheWholeListAndIsLogged) {
  insert_numbered(2);
  // The lower-case source breaks the column's constraint, so checks are turned off on this
  // connection. The id sorts below the two real ones, so the bad row comes last, and the list must
  // still fail as a whole.
  exec(*raw, "PRAGMA ignore_check_constraints = ON;"
             "INSERT INTO system_events (id, source, event_type) VALUES ('00000000-0000-7000-8000-000000000000',"
             " 'gateway', 'x')");
  log::ScopedCapture capture(log::LevelFilter::Error);
  auto events = run(db->list_events(std::nullopt, std::nullopt));
  const std::string text =
      "Failed to fetch system events: error occurred while decoding column \"source\": invalid value \"gateway\" for "
      "enum EventSource";
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), GatewayError::db_query(text));
  EXPECT_THAT(capture->messages("system:db:event"), ElementsAre(text));

  exec(*raw, "DROP TABLE system_events");
  // With the table gone, the insert has to fail in SQLite itself.
  auto inserted = run(db->insert_event(EventSource::System, "x", std::nullopt));
  ASSERT_FALSE(inserted);
  const std::string insert_text =
      "Failed to add system event: error returned from database: (code: 1) no such table: system_events";
  EXPECT_EQ(inserted.error(), GatewayError::db_query(insert_text));
  // The capture keeps both messages in order, so index 1 below is the failed insert.
  EXPECT_THAT(capture->messages("system:db:event"), ElementsAre(text, insert_text));
  EXPECT_EQ(capture->for_target("system:db:event")[1].level, log::Level::Error);
}

}  // namespace
}  // namespace qm::gateway::test
