/*
 * Wraps one SQLite prepared statement from binding to reading. Parameters are bound, step() moves
 * to a row or to the end, and the column readers then look at the row the statement stands on.
 * Text readers start from raw_text_view() and differ in how they treat NULL and bytes that are not
 * UTF-8; the number and blob readers test the stored type first. Failures travel as DbError
 * values, and reset() must come before a statement that has run is bound again.
 */
#include "gateway/db/sqlite/statement.hpp"

#include "core/text.hpp"

#include <sqlite3.h>

namespace qm::gateway::sqlite {

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The source is left with null handles, so its destructor finalizes nothing and the statement
// keeps a single owner.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the very handle it goes on to keep.
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
  // may be a temporary.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::bind(int index, std::nullopt_t) { sqlite3_bind_null(stmt_, index); }

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind(index, std::nullopt);
  }
}

void Statement::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

// SQLite keeps the code and message per connection, so this must run right after the failing call,
// before another call on the connection replaces them.
DbError Statement::last_error() const {
  return DbError::database(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset below: the message belongs to the connection, and DbError needs its own
  // copy.
  auto error = last_error();
  // The statement keeps its error until it is reset; reset now so that the
  // connection's next statement starts clean.
  sqlite3_reset(stmt_);
  return unexpected(std::move(error));
}

// Rows the statement returns are stepped over and dropped. The count belongs to the connection and
// is set by INSERT, UPDATE and DELETE; after any other statement it still shows the previous
// change.
DbResult<std::int64_t> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the old bindings; clearing them makes a parameter that is not bound again
  // read as NULL instead of the last run's value.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  // Without a name from SQLite the position stands in, so column 3 is reported as "3".
  return name != nullptr ? name : std::to_string(column);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::string_view> Statement::raw_text_view(int column) const {
  // The type is asked first, because SQLite leaves it undefined once sqlite3_column_text has
  // converted the value.
  if (is_null(column)) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is read after the text, since the conversion may change it: an INTEGER 42 arrives as
  // "42" with size 2.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return std::string_view(data != nullptr ? data : "", size);
}

DbResult<std::optional<std::string_view>> Statement::optional_text_view(int column) const {
  const auto text = raw_text_view(column);
  // NULL passes as none; only text that is present can fail here.
  if (text && !is_valid_utf8(*text)) return unexpected(DbError::decode(column_name(column), "invalid UTF-8 text"));
  return text;
}

DbResult<std::optional<std::string_view>> Statement::optional_lossy_text_view(int column, std::string& room) const {
  const auto text = raw_text_view(column);
  if (!text || is_valid_utf8(*text)) return text;
  // Written only when a repair is needed. The returned view then points into `room`, which must
  // outlive it and stay unchanged.
  room = to_valid_utf8(*text);
  return std::optional<std::string_view>(room);
}

DbResult<std::string_view> Statement::lossy_text_view(int column, std::string& room) const {
  auto value = optional_lossy_text_view(column, room);
  if (!value) return unexpected(std::move(value.error()));
  // Two levels to unwrap: the outer one is a failed read, the inner one a NULL, which becomes a
  // decode error here.
  if (!*value) return unexpected(DbError::decode(column_name(column), "unexpected NULL"));
  return **value;
}

DbResult<std::string_view> Statement::stored_text_view(int column) const {
  const auto text = raw_text_view(column);
  if (!text) return unexpected(DbError::decode(column_name(column), "unexpected NULL"));
  return *text;
}

DbResult<std::optional<std::string>> Statement::optional_lossy_text(int column) const {
  const auto text = raw_text_view(column);
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(to_valid_utf8(*text));
}

DbResult<std::string> Statement::lossy_text(int column) const {
  std::string room;
  auto value = lossy_text_view(column, room);
  if (!value) return unexpected(std::move(value.error()));
  // The view may point into the local `room`, so it is copied before the function returns.
  return std::string(*value);
}

DbResult<std::string_view> Statement::text_view(int column) const {
  auto value = optional_text_view(column);
  if (!value) return unexpected(std::move(value.error()));
  if (!*value) return unexpected(DbError::decode(column_name(column), "unexpected NULL"));
  return **value;
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
  auto value = optional_text_view(column);
  if (!value) return unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**value));
}

DbResult<std::string> Statement::text(int column) const {
  auto value = text_view(column);
  if (!value) return unexpected(std::move(value.error()));
  return std::string(*value);
}

// The type is tested before reading, since SQLite would otherwise convert: a TEXT "42" gives none,
// not 42.
std::optional<std::int64_t> Statement::integer_if_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    // SQLITE_NULL is the one type left for this branch.
    default:
      return "NULL";
  }
}

}  // namespace

DbResult<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  // An INTEGER is accepted and widened, so a stored 7 reads as 7.0; a TEXT "7" fails with
  // "expected a number, found TEXT".
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return unexpected(DbError::decode(column_name(column), std::string("expected a number, found ") + type_name(type)));
  }
  return sqlite3_column_double(stmt_, column);
}

DbResult<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  // No conversion is made, so even a REAL 2.0 is refused.
  if (type != SQLITE_INTEGER) {
    return unexpected(
        DbError::decode(column_name(column), std::string("expected an INTEGER, found ") + type_name(type)));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<std::string> Statement::blob(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) {
    return unexpected(DbError::decode(column_name(column), std::string("expected a BLOB, found ") + type_name(type)));
  }
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // For a blob of zero length SQLite returns a null pointer; it reads as an empty string, not as a
  // failure.
  return std::string(data != nullptr ? data : "", size);
}

}  // namespace qm::gateway::sqlite
