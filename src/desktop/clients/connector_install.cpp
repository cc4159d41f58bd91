#include "desktop/clients/connector_install.hpp"

#include "core/json/value.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "desktop/client_config/connector_edit.hpp"
#include "gateway/db/record_event.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#define QM_LOG_MODULE_PATH "qm_gateway::methods::clients"

namespace qm::desktop::clients {

using gateway::ClientRecord;
using gateway::GatewayError;
using gateway::Result;

namespace {

// What differs between the two directions; the log texts are
// followed by the failure's display text.
struct Direction {
  bool install;
  std::string_view name_failed;    // log when the rename after the edit fails
  std::string_view status;         // set after a successful edit
  std::string_view status_failed;  // log when setting it fails
  std::string_view done_event;
  std::string_view failed_event;
  std::string_view failed;  // the log and the error text of a failed edit
};

constexpr Direction kInstall{true,
                             "Failed to update client name during install: ",
                             "Configured",
                             "Failed to update client status after install: ",
                             "client.connector.installed",
                             "client.connector.install.failed",
                             "Failed to install connector: "};
constexpr Direction kUninstall{false,
                               "Failed to update client name during uninstall: ",
                               "Detected",
                               "Failed to update client status after uninstall: ",
                               "client.connector.uninstalled",
                               "client.connector.uninstall.failed",
                               "Failed to uninstall connector: "};

std::string display(const GatewayError& error) { return gateway::gateway_error_display(error); }

async::Task<Result<void>> edit_connector(ClientContext context, std::string id, Direction direction) {
  const std::shared_ptr<gateway::ClientRepository>& db = context.clients;
  const ClientFiles& files = context.files;
  if (auto ready = check_client_files(files); !ready) co_return unexpected(std::move(ready.error()));
  auto client = co_await db->get_client(id);
  if (!client) {
    QM_ERROR(log_target::kApi, "Failed to fetch client {}: {}", id, display(client.error()));
    co_return unexpected(std::move(client.error()));
  }
  const ClientRecord& record = *client;

  auto resolve_key = [path = record.config_path] { return client_config::config_lock_key(path); };
  auto key = co_await files.pool->run(std::move(resolve_key));
  // Held to the end, across processes too, so that the status always tells what the file holds.
  auto locked = co_await files.locks->lock_path(std::move(key));
  client_config::ConfigResult<void> edited;
  if (!locked) {
    edited = unexpected(std::move(locked.error()));
  } else {
    auto edit = [platform = files.platform, install = direction.install, client_id = record.id,
                 path = record.config_path, options = files.edits,
                 hold = locked->hold_across_processes()]() -> client_config::ConfigResult<void> {
      // Messages show the file as "~/..." where it is in the home folder.
      client_config::EditOptions shown = options;
      shown.home = platform->home_folder().value_or("");
      if (install) return client_config::install_client_connector(*platform, client_id, path, shown);
      return client_config::uninstall_client_connector(path, shown);
    };
    edited = co_await files.pool->run(std::move(edit));
  }

  if (edited) {
    auto renamed = co_await db->rename_client(id, record.name);
    if (!renamed) {
      QM_ERROR(log_target::kApi, "{}{}", direction.name_failed, display(renamed.error()));
      co_return unexpected(std::move(renamed.error()));
    }
    auto status = co_await db->set_client_status(id, std::string(direction.status));
    if (!status) {
      QM_ERROR(log_target::kApi, "{}{}", direction.status_failed, display(status.error()));
      co_return unexpected(std::move(status.error()));
    }
    json::Value payload = json::Value::object({{"id", id}, {"name", record.name}});
    co_await gateway::record_event(context.events, std::string(direction.done_event), std::move(payload));
    co_return Result<void>();
  }

  // A file that was busy (another program saving it, or holding it open
  // for writing) is as it was: the status still tells what it holds.
  const bool busy = edited.error().try_again;
  const std::string failure = display(GatewayError::configuration(std::move(edited.error().message)));
  if (!busy) {
    auto status = co_await db->set_client_status(id, "Error");
    if (!status) QM_ERROR(log_target::kApi, "Failed to update client status: {}", display(status.error()));
  }
  json::Value payload = json::Value::object({{"error", failure}, {"id", id}, {"name", record.name}});
  co_await gateway::record_event(context.events, std::string(direction.failed_event), std::move(payload));
  std::string message = std::string(direction.failed) + failure;
  QM_ERROR(log_target::kApi, "{}", message);
  co_return unexpected(GatewayError::connector_operation(std::move(message)));
}

}  // namespace

async::Task<Result<void>> install_connector(ClientContext context, std::string id) {
  return edit_connector(std::move(context), std::move(id), kInstall);
}

async::Task<Result<void>> uninstall_connector(ClientContext context, std::string id) {
  return edit_connector(std::move(context), std::move(id), kUninstall);
}

}  // namespace qm::desktop::clients
