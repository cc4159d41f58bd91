// Small helpers shared by the repositories: one cached statement bound to
// its parameters and run, on a connection of the pool.
#pragma once

#include "gateway/db/sqlite/connection.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace qm::gateway::db {

// Runs the statement with the parameters bound in order; the number of rows
// it changed.
template <class... Args>
sqlite::DbResult<std::int64_t> execute(sqlite::Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unexpected(std::move(statement.error()));
  (*statement)->bind_all(args...);
  return (*statement)->execute();
}

// Every row of the statement, mapped by `map(Row&)`.
template <class F, class... Args>
auto fetch_all(sqlite::Connection& connection, std::string_view sql, F map, const Args&... args)
    -> decltype(sqlite::fetch_all(std::declval<sqlite::Statement&>(), map)) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unexpected(std::move(statement.error()));
  (*statement)->bind_all(args...);
  return sqlite::fetch_all(**statement, map);
}

// At most one row of the statement, mapped by `map(Row&)`.
template <class F, class... Args>
auto fetch_optional(sqlite::Connection& connection, std::string_view sql, F map, const Args&... args)
    -> decltype(sqlite::fetch_optional(std::declval<sqlite::Statement&>(), map)) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unexpected(std::move(statement.error()));
  (*statement)->bind_all(args...);
  return sqlite::fetch_optional(**statement, map);
}

}  // namespace qm::gateway::db
