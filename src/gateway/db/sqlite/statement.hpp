// A prepared statement: parameters bound by position, rows stepped through,
// columns read with failures that name the column.
#pragma once

#include "core/result.hpp"
#include "gateway/db/sqlite/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qm::gateway::sqlite {

template <class T>
using DbResult = Expected<T, DbError>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt);  // takes ownership of stmt
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 in statement order; an absent optional
  // binds SQL NULL. Texts and blobs are copied.
  void bind(int index, std::string_view text);
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, double value);
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, std::nullopt_t);
  void bind(int index, const std::optional<std::string>& text);
  void bind_blob(int index, std::string_view bytes);

  // Binds every argument, the first at position 1.
  template <class... Args>
  void bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
  }

  // One step: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Runs the statement to its end; the number of rows it changed itself
  // (rows written by triggers are not counted).
  DbResult<std::int64_t> execute();
  // Ready to run again, with every parameter cleared.
  void reset();

  // Columns of the current row, numbered from 0.
  int column_count() const;
  std::string column_name(int column) const;
  bool is_null(int column) const;
  DbResult<std::string> text(int column) const;  // valid UTF-8, not NULL
  DbResult<std::optional<std::string>> optional_text(int column) const;
  DbResult<double> real(int column) const;  // INTEGER or REAL
  DbResult<std::int64_t> integer(int column) const;
  DbResult<std::string> blob(int column) const;
  // The same texts as views into the current row, checked alike: valid
  // until the next step or reset of the statement.
  DbResult<std::string_view> text_view(int column) const;
  DbResult<std::optional<std::string_view>> optional_text_view(int column) const;
  // The same texts with U+FFFD in place of bytes that are not UTF-8 (stored
  // by an older build, or by hand), for rows that are listed whatever they
  // hold. The view is into the current row when the text is UTF-8, otherwise
  // into `room`, which then holds the repaired text.
  DbResult<std::string> lossy_text(int column) const;
  DbResult<std::optional<std::string>> optional_lossy_text(int column) const;
  DbResult<std::optional<std::string_view>> optional_lossy_text_view(int column, std::string& room) const;
  DbResult<std::string_view> lossy_text_view(int column, std::string& room) const;
  // The bytes of a text as they are stored, UTF-8 or not; not NULL. For a
  // stored id, which the listings name as listed_ids.hpp says.
  DbResult<std::string_view> stored_text_view(int column) const;
  // The value when the column holds an INTEGER; none for any other type.
  std::optional<std::int64_t> integer_if_integer(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  DbError last_error() const;
  // The column's bytes as a text, unchecked; none for NULL.
  std::optional<std::string_view> raw_text_view(int column) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads the columns of one row, keeping the first failure so that a row
// mapping can read every column and check once.
class Row {
 public:
  explicit Row(const Statement& statement) : statement_(statement) {}

  std::string text(int column) { return take(statement_.text(column)); }
  std::optional<std::string> optional_text(int column) { return take(statement_.optional_text(column)); }
  double real(int column) { return take(statement_.real(column)); }
  std::int64_t integer(int column) { return take(statement_.integer(column)); }
  std::string blob(int column) { return take(statement_.blob(column)); }
  std::string stored_text(int column) { return std::string(take(statement_.stored_text_view(column))); }
  std::string_view text_view(int column) { return take(statement_.text_view(column)); }
  std::optional<std::string_view> optional_text_view(int column) { return take(statement_.optional_text_view(column)); }
  std::string lossy_text(int column) { return take(statement_.lossy_text(column)); }
  std::optional<std::string> optional_lossy_text(int column) { return take(statement_.optional_lossy_text(column)); }
  std::string_view lossy_text_view(int column, std::string& room) { return take(statement_.lossy_text_view(column, room)); }
  std::optional<std::string_view> optional_lossy_text_view(int column, std::string& room) {
    return take(statement_.optional_lossy_text_view(column, room));
  }

  // The column's text turned into T by `convert` (returning Expected<T,
  // std::string>); a failure is a decode error of that column.
  template <class T, class F>
  T decode_text(int column, F&& convert) {
    auto value = statement_.text(column);
    if (!value) return fail<T>(std::move(value.error()));
    auto converted = convert(*value);
    if (!converted) return fail<T>(DbError::decode(statement_.column_name(column), std::move(converted.error())));
    return std::move(*converted);
  }

  const std::optional<DbError>& error() const { return error_; }

 private:
  template <class T>
  T take(DbResult<T> value) {
    if (value) return std::move(*value);
    return fail<T>(std::move(value.error()));
  }
  template <class T>
  T fail(DbError error) {
    if (!error_) error_ = std::move(error);
    return T{};
  }

  const Statement& statement_;
  std::optional<DbError> error_;
};

// Every row of the statement, each mapped by `map(Row&)`. The first failure
// of a step or of a column ends the read and discards what was read.
template <class F>
auto fetch_all(Statement& statement, F&& map) -> DbResult<std::vector<decltype(map(std::declval<Row&>()))>> {
  std::vector<decltype(map(std::declval<Row&>()))> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return rows;
    Row row(statement);
    auto value = map(row);
    if (row.error()) return unexpected(*row.error());
    rows.push_back(std::move(value));
  }
}

// At most one row.
template <class F>
auto fetch_optional(Statement& statement, F&& map) -> DbResult<std::optional<decltype(map(std::declval<Row&>()))>> {
  auto more = statement.step();
  if (!more) return unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  Row row(statement);
  auto value = map(row);
  if (row.error()) return unexpected(*row.error());
  return std::optional(std::move(value));
}

}  // namespace qm::gateway::sqlite
