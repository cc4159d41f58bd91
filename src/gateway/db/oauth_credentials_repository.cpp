// The oauth_credentials table: one protected credentials record per server
// URL, keyed by the URL's hash.
#include "gateway/db/oauth_credentials_repository.hpp"

#include "gateway/db/sqlite_gateway_db.hpp"
#include "gateway/db/statements.hpp"
#include "gateway/db/stored_time.hpp"

#include "core/log.hpp"
#include "gateway/db/url_hash.hpp"

#include <fmt/format.h>

namespace qm::gateway {

// Keeps credentials as protected text, one row per hash of a server URL. Saving serializes them to
// JSON, protects that inside the database job and writes the row; loading reads the row,
// unprotects it in the job and parses the JSON after it. Saving takes the URL and hashes it
// itself, while loading and deleting take the finished hash, so callers must get theirs from the
// same url_hash. The error messages name the server by that hash.
#define QM_LOG_MODULE_PATH "qm_gateway::db::oauth_credentials"

using sqlite::Connection;
using sqlite::DbResult;

namespace {

// A second save replaces everything but created_at: saved at 100 and again at 200, the row has
// created_at 100 and updated_at 200. Both times are bound to the same value, and the first one is
// ignored on a conflict.
constexpr std::string_view kSave =
    "INSERT INTO oauth_credentials ( url_hash, url, credentials, created_at, updated_at ) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(url_hash) DO UPDATE SET url = excluded.url, credentials = excluded.credentials, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kLoad = "SELECT credentials FROM oauth_credentials WHERE url_hash = ?";
constexpr std::string_view kDelete = "DELETE FROM oauth_credentials WHERE url_hash = ?";


}  // namespace

async::Task<Result<void>> SqliteGatewayDb::save_oauth_credentials(std::string url, OAuthCredentials credentials) {
  auto pool = pool_;
  // Computed before `url` is moved into the job, and kept for the error message as well.
  const std::string key = url_hash(url);
  std::string json;
  serialize_oauth_credentials(credentials, json);
  // The result is nested because protecting can fail without any database error: the outer error
  // is the database's, the inner one the protector's reason. `now` is the time of the call, not of
  // the job's run.
  auto job = [protector = protector_, key, url = std::move(url), json = std::move(json),
                                   now = db::now_millis()](Connection& c) -> DbResult<Expected<void, std::string>> {
    // The key file is read (or created) here, off the I/O threads.
    auto stored = protector->protect(json);
    // Returns before the statement runs, so credentials saved earlier stay as they were.
    if (!stored) return Expected<void, std::string>(unexpected(std::move(stored.error())));
    auto done = db::execute(c, kSave, key, url, *stored, now, now);
    if (!done) return unexpected(std::move(done.error()));
    return Expected<void, std::string>();
  };
  auto saved = co_await pool->run(std::move(job));
  // Both levels of failure end in one text, and the caller sees the same kind of error for either.
  std::optional<std::string> failure;
  if (!saved) {
    failure = saved.error().to_string();
  } else if (!*saved) {
    failure = std::move(saved->error());
  }
  if (failure) {
    co_return unexpected(
        GatewayError::db_query(fmt::format("Failed to save OAuth credentials for {}: {}", key, *failure)));
  }
  co_return Result<void>();
}

async::Task<Result<std::optional<OAuthCredentials>>> SqliteGatewayDb::load_oauth_credentials(std::string url_hash) {
  using Status = db::CredentialProtector::Unprotected::Status;
  auto pool = pool_;
  auto job = [protector = protector_, url_hash](Connection& c)
                                       -> DbResult<std::optional<db::CredentialProtector::Unprotected>> {
    // Three results leave this job: a database error, no row, or a row with its unprotected value.
    // The verdict on that value is left to the code after the await.
    auto stored = db::fetch_optional(c, kLoad, [](sqlite::Row& row) { return row.text(0); }, url_hash);
    if (!stored) return unexpected(std::move(stored.error()));
    if (!*stored) return std::nullopt;
    return protector->unprotect(**stored);
  };
  auto loaded = co_await pool->run(std::move(job));
  if (!loaded) {
    co_return unexpected(GatewayError::db_query(
        fmt::format("Failed to load OAuth credentials for {}: {}", url_hash, loaded.error().to_string())));
  }
  // A server with no row is no error: the caller gets an empty optional.
  if (!*loaded) co_return std::optional<OAuthCredentials>();
  auto& value = **loaded;
  auto invalid = [&](const std::string& reason) {
    return GatewayError::db_query(fmt::format("Stored OAuth credentials for {} are invalid: {}", url_hash, reason));
  };
  switch (value.status) {
    case Status::OtherKey:
      // The key file was lost or replaced: what is stored can never be read
      // again. Counting it as absent lets authorization run again, and its
      // result then replaces the row.
      QM_WARN("system:oauth",
              "Stored OAuth credentials for {} cannot be unprotected with the current key ({}); treating them as "
              "absent",
              url_hash, value.text);
      co_return std::optional<OAuthCredentials>();
    case Status::Invalid:
      // Unlike text under another key, a value of neither known form is reported as an error, and
      // the row is left in place.
      co_return unexpected(invalid(value.text));
    case Status::Ok:
      break;
  }
  // Text that was opened can still fail to parse, and is then reported in the same words as an
  // invalid value. Plain JSON stored before protection also comes through here; the row keeps that
  // form until the next save.
  auto credentials = deserialize_oauth_credentials(value.text);
  if (!credentials) co_return unexpected(invalid(credentials.error()));
  co_return std::optional<OAuthCredentials>(std::move(*credentials));
}

async::Task<Result<void>> SqliteGatewayDb::delete_oauth_credentials(std::string url_hash) {
  auto pool = pool_;
  // A hash that matches no row deletes nothing, which SQL does not treat as an error.
  auto job = [url_hash](Connection& c) { return db::execute(c, kDelete, url_hash); };
  auto deleted = co_await pool->run(std::move(job));
  if (!deleted) {
    co_return unexpected(GatewayError::db_query(
        fmt::format("Failed to delete OAuth credentials for {}: {}", url_hash, deleted.error().to_string())));
  }
  co_return Result<void>();
}

}  // namespace qm::gateway
