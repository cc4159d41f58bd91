#include "gateway/methods/servers.hpp"

#include "core/log.hpp"
#include "core/url.hpp"
#include "gateway/discovery/connect_and_discover.hpp"
#include "gateway/methods/events.hpp"

#include <fmt/format.h>

namespace qm::gateway {

QM_LOG_MODULE("qm_gateway::methods::servers");

std::optional<ValidationDetail> check_server_transport(const ServerFormData& form) {
  if (form.transport == "http") {
    if (!form.url || form.url->empty()) {
      return ValidationDetail::for_field("url", "URL is required for Streamable HTTP transport");
    }
    if (!is_absolute_url(*form.url)) return ValidationDetail::for_field("url", "Invalid URL format");
    return std::nullopt;
  }
  if (form.transport == "stdio") {
    if (!form.command || form.command->empty()) {
      return ValidationDetail::for_field("command", "Command is required for stdio transport");
    }
    return std::nullopt;
  }
  return ValidationDetail::for_field("transport", "Invalid transport type specified");
}

async::Task<Result<DiscoveredOnServer>> discover_server_resources(std::shared_ptr<QuillMeshGateway> gateway,
                                                                  ServerFormData form) {
  const auto& db = gateway->db;
  const auto timeout = gateway->settings->discovery_timeout;
  if (auto report = validate_server_form_data(form)) co_return unexpected(validation_error_from_report(std::move(*report)));
  if (auto finding = check_server_transport(form)) co_return unexpected(GatewayError::validation({std::move(*finding)}));

  // The deadline starts here, after the checks. A result that is ready when
  // it passes still wins.
  std::shared_ptr<const OAuthFlowSettings> oauth(gateway->settings, &gateway->settings->oauth);
  auto discovered = co_await async::with_timeout(connect_and_discover(db, form, std::move(oauth)), timeout);
  if (discovered) co_return std::move(*discovered);

  const auto message = fmt::format("Discovery timed out after {} seconds",
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  QM_ERROR("system:api", "{}", message);
  co_await record_event(db, "server.discovery.timeout", message);
  co_return unexpected(GatewayError::timeout(message));
}

}  // namespace qm::gateway
