/*
 * Reads and replaces the list of servers tied to one client, both through the gateway's database.
 * Each coroutine refuses an empty client id before it touches the database, passes the storage's
 * answer or error back to its caller and logs a failure. Only the replacement leaves an event,
 * which it hands to the storage as a callback instead of recording it once the write has returned.
 */
#include "gateway/methods/associations.hpp"

#include "core/json/value.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "gateway/methods/events.hpp"

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::methods::associations"

namespace {

// The caller passes the field because the two operations report it differently: "id" for the read,
// "client_id" for the replacement.
GatewayError empty_client_id(std::string field) {
  return GatewayError::validation({ValidationDetail::for_field(std::move(field), "Cannot be empty")});
}

}  // namespace

async::Task<Result<std::vector<std::string>>> get_client_server_ids(const QuillMeshGateway& gateway,
                                                                    std::string client_id) {
  if (client_id.empty()) {
    QM_WARN(log_target::kApi, "Get client server IDs failed: Client ID cannot be empty");
    co_return unexpected(empty_client_id("id"));
  }
  auto ids = co_await gateway.db->get_server_ids_for_client(client_id);
  // Logging does not consume the error: the same result, list or error, goes on to the caller
  // below.
  if (!ids) {
    QM_ERROR(log_target::kApi, "Failed to fetch server IDs for client {}: {}", client_id, gateway_error_display(ids.error()));
  }
  co_return std::move(ids);
}

async::Task<Result<void>> set_client_server_ids(const QuillMeshGateway& gateway,
                                                SetClientServerIdsRequest request) {
  const auto& db = gateway.db;
  if (request.client_id.empty()) {
    QM_WARN(log_target::kApi, "Set client server IDs failed: Client ID cannot be empty");
    co_return unexpected(empty_client_id("client_id"));
  }
  // Recorded by the storage on the trip that ends the replacement.
  EventAfter<void> event = [client_id = request.client_id, server_ids = request.server_ids](const Result<void>& replaced) {
    // The count is that of the list as asked for, repeats included: ["a", "a"] gives server_count
    // 2.
    if (replaced) {
      return gateway_event("client.servers.updated", {{"client_id", client_id},
                                                      {"server_count", server_ids.size()},
                                                      {"server_ids", server_ids}});
    }
    return gateway_event("client.servers.update.failed",
                         {{"client_id", client_id}, {"error", gateway_error_display(replaced.error())}});
  };
  auto replaced = co_await db->set_client_servers(request.client_id, request.server_ids, std::move(event));
  if (replaced) co_return Result<void>();
  QM_ERROR(log_target::kApi, "Failed to set client-server associations for client {}: {}", request.client_id,
           gateway_error_display(replaced.error()));
  co_return unexpected(std::move(replaced.error()));
}

}  // namespace qm::gateway
