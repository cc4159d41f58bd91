// The system_events table: the append-only event log, paged by id.
#include "gateway/db/event_queries.hpp"
#include "gateway/db/event_repository.hpp"

#include "gateway/db/sqlite_gateway_db.hpp"
#include "gateway/db/statements.hpp"

#include "core/log.hpp"
#include "core/uuid.hpp"

#include <fmt/format.h>

namespace qm::gateway {

// Runs the event log's statements as jobs on the pool's connections and turns a job's failure into
// a GatewayError. Events reach the table by two routes: record_on writes on a connection already
// held, once the change's transaction has ended, while record_alone goes through insert_event and
// a job of its own. begin_transaction and end_transaction frame a change: the first records an
// event only when the transaction cannot start, the second commits or rolls back and then records
// the event of the outcome.
#define QM_LOG_MODULE_PATH "qm_gateway::db::events"

using sqlite::Connection;
using sqlite::Row;

namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO system_events (id, source, event_type, payload) VALUES (?, ?, ?, ?)";
constexpr std::string_view kListEvents = db::kEventPageQuery;
constexpr std::string_view kListEventsBefore = db::kEventPageBeforeQuery;

constexpr std::int64_t kDefaultLimit = 50;

// Columns are read by position, so both page queries must keep selecting id, source, event_type
// and payload in this order. Only the payload may be NULL.
SystemEvent read_event(Row& row) {
  return SystemEvent{row.text(0), row.decode_text<EventSource>(1, event_source_from_text), row.text(2),
                     row.optional_text(3)};
}

// Written to the log as well, so that a caller that drops it leaves a trace.
GatewayError logged_query_error(std::string text) {
  // The text is logged before the next line moves it into the error.
  QM_ERROR("system:db:event", "{}", text);
  return GatewayError::db_query(std::move(text));
}

}  // namespace

// Returns nothing, because the change is already settled when this runs: a failed insert is logged
// and goes no further. Call it with no transaction open on the connection, or the event would
// share that transaction's fate.
void SqliteGatewayDb::record_on(Connection& connection, std::optional<NewEvent> event) {
  if (!event) return;
  auto inserted = db::execute(connection, kInsertEvent, uuid_v7_string(), event_source_to_text(EventSource::Gateway),
                              event->event_type, event->payload);
  if (!inserted) (void)logged_query_error(fmt::format("Failed to add system event: {}", inserted.error().to_string()));
}

async::Task<void> SqliteGatewayDb::record_alone(std::optional<NewEvent> event) {
  if (!event) co_return;
  auto recorded = co_await insert_event(EventSource::Gateway, std::move(event->event_type), std::move(event->payload));
  (void)recorded;  // logged by insert_event when it fails
}

// `event` is a reference held across suspension points, so the caller must keep the function alive
// until the task has finished. On success it is not called, since the change has no outcome yet.
async::Task<Expected<db::Transaction, GatewayError>> SqliteGatewayDb::begin_transaction(
    const EventAfter<void>& event) {
  auto transaction = co_await db::Transaction::begin(pool_);
  if (transaction) co_return std::move(*transaction);
  Result<void> failed = unexpected(
      GatewayError::db_transaction(fmt::format("Failed to start transaction: {}", transaction.error().to_string())));
  // There is no connection to record on here, so the event takes its own trip. It has to be made
  // before the next line moves the error out of `failed`.
  if (event) co_await record_alone(event(failed));
  co_return unexpected(std::move(failed.error()));
}

async::Task<Result<void>> SqliteGatewayDb::end_transaction(db::Transaction& transaction, Result<void> outcome,
                                                           std::string commit_failure, EventAfter<void> event) {
  // The job owns all it uses, and is mutable because it moves the outcome out of its capture. Its
  // result is nested: the outer error means that the job itself failed, the inner one is the
  // outcome of the change.
  auto end = [outcome = std::move(outcome), commit_failure = std::move(commit_failure),
              event = std::move(event)](Connection& c) mutable -> sqlite::DbResult<Result<void>> {
    Result<void> ended = std::move(outcome);
    // Only a change that succeeded is committed. One that failed keeps its own error and falls
    // through to the rollback, as does one whose COMMIT fails and leaves the transaction open.
    if (ended) {
      if (auto committed = c.execute_batch("COMMIT"); !committed) {
        ended = unexpected(
            GatewayError::db_transaction(fmt::format("{}: {}", commit_failure, committed.error().to_string())));
      }
    }
    // A rollback that fails leaves the connection in its transaction, and
    // the pool then lends it no more.
    if (c.in_transaction()) (void)c.execute_batch("ROLLBACK");
    // `ended` is final by now, so the event tells of a failed commit too. With the transaction
    // still open the insert would become part of it and be lost with it, so nothing is recorded
    // then.
    if (event && !c.in_transaction()) record_on(c, event(ended));
    return ended;
  };
  auto ended = co_await transaction.run(std::move(end));
  if (!ended) co_return unexpected(GatewayError::db_transaction(ended.error().to_string()));
  co_return std::move(*ended);
}

async::Task<Result<void>> SqliteGatewayDb::insert_event(EventSource source, std::string event_type,
                                                        std::optional<std::string> payload) {
  auto pool = pool_;
  // The id is made when the job is built, not when it runs, so the time in it is that of the call
  // even if the job has to wait for a connection.
  auto job = [id = uuid_v7_string(), source = std::string(event_source_to_text(source)), event_type = std::move(event_type),
       payload = std::move(payload)](Connection& c) { return db::execute(c, kInsertEvent, id, source, event_type, payload); };
  auto inserted = co_await pool->run(std::move(job));
  if (!inserted) co_return unexpected(logged_query_error(fmt::format("Failed to add system event: {}", inserted.error().to_string())));
  co_return Result<void>();
}

async::Task<Result<std::vector<SystemEvent>>> SqliteGatewayDb::list_events(std::optional<std::int64_t> limit,
                                                                          std::optional<std::string> before_id) {
  auto pool = pool_;
  // SQLite reads a negative limit as no limit.
  auto job = [limit = limit.value_or(kDefaultLimit), before_id](Connection& c) {
    // The cursor is exclusive. With ids a < b < c and a limit of 2, the first page is c, b;
    // passing b as `before_id` then gives a, without repeating b. A limit of 0 gives an empty
    // page.
    return before_id ? db::fetch_all(c, kListEventsBefore, read_event, *before_id, limit)
                     : db::fetch_all(c, kListEvents, read_event, limit);
  };
  auto events = co_await pool->run(std::move(job));
  if (!events) co_return unexpected(logged_query_error(fmt::format("Failed to fetch system events: {}", events.error().to_string())));
  co_return std::move(*events);
}

}  // namespace qm::gateway
