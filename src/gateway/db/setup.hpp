// Brings the gateway's database into use at start-up: finds or creates the
// file "database/gateway.db" under the storage base path, opens the pool and
// applies the pending migrations, then hands out the storage handle.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "gateway/db/storage.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace qm::gateway::db {

// base / "database" / "gateway.db"; touches no file.
std::filesystem::path database_file_path(const std::filesystem::path& base);

// The file of the key that protects stored OAuth credentials.
std::filesystem::path credential_key_path(const std::filesystem::path& base);

struct SetupError {
  std::string message;
};

// The folders it creates are private to the user (0700), and so is a new
// database file (0600). It never retries and never removes what it created.
async::Task<Expected<std::shared_ptr<QuillMeshGatewayDB>, SetupError>> setup_database(std::filesystem::path base);

}  // namespace qm::gateway::db
