// Failures of the database layer and the one-line description that ends
// every storage failure text.
#pragma once

#include <string>

namespace qm::gateway::sqlite {

struct DbError {
  enum class Kind {
    Database,      // SQLite reported it: `code` is its extended result code
    Decode,        // a stored value could not be read as its type
    PoolTimedOut,  // no connection within the acquire time-out
    Other,         // anything else (file system, closed pool); `message` says what
  };

  Kind kind = Kind::Other;
  int code = 0;
  std::string message;
  std::string column;  // Decode: the column's name

  static DbError database(int code, std::string message);
  static DbError decode(std::string column, std::string reason);
  static DbError pool_timed_out();
  static DbError other(std::string message);

  // "error returned from database: (code: 2067) UNIQUE constraint failed: clients.config_path"
  // "error occurred while decoding column \"source\": invalid value ..."
  std::string to_string() const;

  // A UNIQUE or PRIMARY KEY constraint failed.
  bool is_unique_violation() const;
};

}  // namespace qm::gateway::sqlite
