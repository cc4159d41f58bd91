#include "gateway/db/setup.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway/db/migrator.hpp"
#include "gateway/db/pool.hpp"
#include "gateway/db/sqlite_gateway_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace qm::gateway::db {

#define QM_LOG_MODULE_PATH "qm_gateway::db::setup"

namespace {

constexpr std::string_view kDbSetupTarget = "system:DBSetup";

// Creates the folder and every missing one above it, each private to the
// user; a folder that exists already is left as it is.
Expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto done = create_private_folders(parent); !done) return done;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    if (!(error == EEXIST && std::filesystem::is_directory(folder, ec))) {
      return unexpected(fmt::format("failed to create folder {}: {}", folder.string(), std::strerror(error)));
    }
  }
  return {};
}

// A new database: the file created private to the user before SQLite opens
// it, so that it never exists with a wider mode; then one connection with the
// pool's pragmas writes the header with the WAL journal mode.
Expected<void, std::string> create_database(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(fmt::format("failed to create {}: {}", path, std::strerror(errno)));
  ::close(fd);
  auto connection = sqlite::Connection::open({.path = path, .create = true});
  if (!connection) return unexpected(connection.error().to_string());
  return {};
}

// A folder or file found with another mode than `mode` gets exactly `mode`
// (a wider one is narrowed, and the owner keeps what the gateway needs): the
// data folder, the database folder, the database with its WAL and SHM files
// and the credential key hold the user's secrets. What does not exist
// is left alone; what cannot be changed is reported and left as it is.
void restrict_mode(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if ((info.st_mode & 07777) == mode) return;
  if (::chmod(path.c_str(), mode) != 0) {
    QM_WARN(kDbSetupTarget, "Failed to restrict the mode of {} to {:04o}: {}", path.native(), mode, std::strerror(errno));
    return;
  }
  QM_INFO(kDbSetupTarget, "Restricted the mode of {} to {:04o}", path.native(), mode);
}

void restrict_modes(const std::filesystem::path& base, const std::filesystem::path& database) {
  restrict_mode(base, 0700);
  restrict_mode(database.parent_path(), 0700);
  for (const char* suffix : {"", "-wal", "-shm"}) restrict_mode(database.native() + suffix, 0600);
  restrict_mode(credential_key_path(base), 0600);
}

}  // namespace

std::filesystem::path database_file_path(const std::filesystem::path& base) { return base / "database" / "gateway.db"; }

std::filesystem::path credential_key_path(const std::filesystem::path& base) { return base / "oauth.key"; }

async::Task<Expected<std::shared_ptr<QuillMeshGatewayDB>, SetupError>> setup_database(std::filesystem::path base) {
  auto fail = [](std::string message) { return unexpected(SetupError{std::move(message)}); };

  const auto path = database_file_path(base);
  const std::string path_text = path.native();
  if (!is_valid_utf8(path_text)) co_return fail("Database path contains invalid UTF-8 characters.");
  QM_INFO(kDbSetupTarget, "Ensuring database setup at: {}", path_text);

  const auto folder = path.parent_path();
  if (folder.empty()) co_return fail(fmt::format("Could not determine parent directory for database path: {}", path_text));

  // Blocking file-system work and the creation of a new file run on a thread
  // of their own.
  async::BlockingPool blocking(1);
  Expected<void, std::string> created;
  try {
    auto create_folders = [base, folder, path]() -> Expected<void, std::string> {
      auto made = create_private_folders(folder);
      if (made) restrict_modes(base, path);
      return made;
    };
    created = co_await blocking.run(std::move(create_folders));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const std::exception&) {
    created = unexpected(std::string("background task failed"));
  }
  if (!created) co_return fail(std::move(created.error()));
  QM_DEBUG(kDbSetupTarget, "Ensured database directory exists: {}", folder.native());

  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    auto create_file = [path_text] { return create_database(path_text); };
    auto made = co_await blocking.run(std::move(create_file));
    if (!made) co_return fail(std::move(made.error()));
    QM_INFO(kDbSetupTarget, "Database file created: {}", path_text);
  } else {
    QM_DEBUG(kDbSetupTarget, "Database file already exists.");
  }

  // No pooled connection ever creates the file.
  sqlite::ConnectOptions connect{.path = path_text, .create = false};
  auto pool = co_await ConnectionPool::open(std::move(connect));
  if (!pool) co_return fail(pool.error().to_string());
  QM_DEBUG(kDbSetupTarget, "Database connection pool established.");

  QM_INFO(kDbSetupTarget, "Applying database migrations...");
  auto connection = co_await (*pool)->acquire();
  if (!connection) co_return fail(connection.error().to_string());
  auto migrate = [](sqlite::Connection& c) {
    return sqlite::DbResult<Expected<void, std::string>>(run_migrations(c, embedded_migrations()));
  };
  auto migrated = co_await (*pool)->run_on(*connection, std::move(migrate));
  connection->release();
  if (!migrated) co_return fail(migrated.error().to_string());
  if (!*migrated) co_return fail(std::move(migrated->error()));
  QM_INFO(kDbSetupTarget, "Database migrations successfully applied.");
  QM_INFO(kDbSetupTarget, "Database setup complete.");

  co_return std::make_shared<SqliteGatewayDb>(std::move(*pool),
                                              std::make_shared<CredentialProtector>(credential_key_path(base)));
}

}  // namespace qm::gateway::db
