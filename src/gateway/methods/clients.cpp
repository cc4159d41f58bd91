/*
 * Deletes and renames client records through the gateway's database. The deletion gives the
 * storage a callback that makes its event, and logs a failure itself; the rename validates the
 * form first, so a refused name never reaches the database, and returns the storage's answer
 * without logging.
 */
#include "gateway/methods/clients.hpp"

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "gateway/methods/events.hpp"

#include <fmt/format.h>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::methods::clients"

async::Task<Result<void>> remove_client(const QuillMeshGateway& gateway, std::string id) {
  // Recorded by the storage right after the deletion; a failure records nothing.
  EventAfter<void> event = [id](const Result<void>& deleted) -> std::optional<NewEvent> {
    // The two returns differ in type, so the lambda must declare its return type for both to
    // convert.
    if (!deleted) return std::nullopt;
    return NewEvent{"client.deleted", fmt::format("Client ID: {}", id)};
  };
  // The id is not moved, since the failure log below still needs it.
  auto deleted = co_await gateway.db->delete_client(id, std::move(event));
  if (!deleted) {
    QM_ERROR(log_target::kApi, "Failed to remove client {}: {}", id, gateway_error_display(deleted.error()));
    co_return unexpected(std::move(deleted.error()));
  }
  co_return Result<void>();
}

async::Task<Result<void>> update_client(const QuillMeshGateway& gateway, std::string id,
                                        ClientFormData form) {
  if (auto valid = validate_client_form_data(form); !valid) co_return unexpected(std::move(valid.error()));
  co_return co_await gateway.db->rename_client(std::move(id), std::move(form.name));
}

}  // namespace qm::gateway
