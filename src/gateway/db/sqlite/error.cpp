/*
 * Builds the error values of the SQLite layer and renders them as text. Each factory sets the kind
 * and the fields it needs, and to_string picks its wording by that kind; the numeric code is
 * meaningful for database errors alone and is 0 otherwise.
 */
#include "gateway/db/sqlite/error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace qm::gateway::sqlite {

DbError DbError::database(int code, std::string message) {
  return DbError{Kind::Database, code, std::move(message), {}};
}

DbError DbError::decode(std::string column, std::string reason) {
  return DbError{Kind::Decode, 0, std::move(reason), std::move(column)};
}

DbError DbError::pool_timed_out() {
  return DbError{Kind::PoolTimedOut, 0, "timed out waiting for a free database connection", {}};
}

DbError DbError::other(std::string message) { return DbError{Kind::Other, 0, std::move(message), {}}; }

std::string DbError::to_string() const {
  switch (kind) {
    case Kind::Database:
      return fmt::format("error returned from database: (code: {}) {}", code, message);
    case Kind::Decode:
      return fmt::format("error occurred while decoding column \"{}\": {}", column, message);
    case Kind::PoolTimedOut:
    case Kind::Other:
      break;
  }
  return message;
}

bool DbError::is_unique_violation() const {
  // These are extended result codes, which Connection::open switches on; the plain
  // SQLITE_CONSTRAINT would not match, nor does a foreign key failure.
  return kind == Kind::Database && (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

}  // namespace qm::gateway::sqlite
