#include "desktop/clients/client_files.hpp"

namespace qm::desktop::clients {

namespace {
// Edits of different files may go at once; edits of one file wait for each other.
constexpr std::size_t kFileThreads = 2;
}  // namespace

ClientFiles default_client_files(const std::filesystem::path& data_dir) {
  auto pool = std::make_shared<async::BlockingPool>(kFileThreads);
  auto locks = std::make_shared<client_config::ConfigFileLocks>(data_dir / std::string(kLockFolder), pool);
  return ClientFiles{std::make_shared<client_config::SystemPlatform>(), std::move(locks), std::move(pool), {}};
}

gateway::Result<void> check_client_files(const ClientFiles& files) {
  if (!files.platform || !files.locks || !files.pool) {
    return unexpected(gateway::GatewayError::configuration("The client file handles are not set up"));
  }
  return {};
}

}  // namespace qm::desktop::clients
