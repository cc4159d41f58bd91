/*
 * Turns an unsaved server form into a temporary record, connects an upstream server built from it,
 * lists what that server offers and records an event with the counts. The steps depend on each
 * other, so a failed connection or listing returns early and no event is recorded. The upstream
 * server lives in the coroutine's frame and is destroyed with it.
 */
#include "gateway/discovery/connect_and_discover.hpp"

#include "core/log.hpp"
#include "gateway/discovery/capability_listing.hpp"
#include "gateway/db/record_event.hpp"
#include "gateway/proxy/upstream_server.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::methods::servers"

ServerRecord discovery_record(const ServerFormData& form) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ServerRecord record;
  record.id = "discovery-test";
  record.name = form.name;
  record.transport = form.transport;
  // A double holds whole numbers exactly up to 2^53, far above today's count of milliseconds, so
  // nothing is lost here.
  record.created_at = static_cast<double>(now);
  record.updated_at = static_cast<double>(now);
  record.command = form.command;
  record.env = form.env;
  record.url = form.url;
  record.description = form.description;
  record.discovered = form.discovered;
  record.template_key = form.template_key;
  return record;
}

async::Task<Result<DiscoveredOnServer>> connect_and_discover(std::shared_ptr<EventRepository> events,
                                                             std::shared_ptr<OAuthCredentialsRepository> credentials,
                                                             ServerFormData form,
                                                             std::shared_ptr<const OAuthFlowSettings> oauth) {
  constexpr std::string_view kTarget = "system:api";
  // Local to the coroutine, so it outlives the two awaited calls below that take it by reference.
  UpstreamServer server(discovery_record(form), std::move(credentials), std::move(oauth));
  QM_INFO(kTarget, "Connecting to server - will auto-detect if OAuth is required");
  auto connected = co_await connect_upstream_server(server);
  if (!connected) {
    // The inner error's kind is replaced by Connection; only its display text survives, behind the
    // prefix.
    co_return unexpected(
        GatewayError::connection("Failed to connect to server: " + gateway_error_display(connected.error())));
  }
  QM_INFO(kTarget, "Connection successful - OAuth authentication handled automatically if needed");
  auto listed = co_await list_server_capabilities(server);
  if (!listed) {
    co_return unexpected(
        GatewayError::discovery("Failed to discover resources: " + gateway_error_display(listed.error())));
  }
  // Built before the lists are moved out below. Three tools and nothing else give "Discovered 3
  // tools, 0 prompts, 0 resources, and 0 resource templates".
  auto payload = fmt::format("Discovered {} tools, {} prompts, {} resources, and {} resource templates",
                             listed->tools.size(), listed->prompts.size(), listed->resources.size(),
                             listed->resource_templates.size());
  // Awaited, so the attempt to record the event is over before the caller gets the result.
  co_await record_event(std::move(events), "server.discovered", std::move(payload));
  co_return std::move(*listed);
}

}  // namespace qm::gateway
