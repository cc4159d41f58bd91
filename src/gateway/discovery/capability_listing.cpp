/*
 * Asks an upstream server for each kind of thing it has declared, one request after another, and
 * gathers the answers in one record. The record is returned only when every request made has
 * succeeded; a failure drops what was collected before it.
 */
#include "gateway/discovery/capability_listing.hpp"

namespace qm::gateway {

async::Task<Result<DiscoveredOnServer>> list_server_capabilities(const UpstreamServer& server) {
  if (!server.client) co_return unexpected(GatewayError::server("Client is not connected"));
  DiscoveredOnServer out;
  // The checks below read this copy, so the lists match the flags stored beside them. A kind that
  // was not declared keeps its empty list.
  out.capabilities = server.capabilities;
  if (out.capabilities.tools) {
    auto tools = co_await server.list_upstream_tools();
    if (!tools) co_return unexpected(std::move(tools.error()));
    out.tools = std::move(*tools);
  }
  if (out.capabilities.prompts) {
    auto prompts = co_await server.list_upstream_prompts();
    if (!prompts) co_return unexpected(std::move(prompts.error()));
    out.prompts = std::move(*prompts);
  }
  if (out.capabilities.resources) {
    auto resources = co_await server.list_upstream_resources();
    if (!resources) co_return unexpected(std::move(resources.error()));
    out.resources = std::move(*resources);
    auto templates = co_await server.list_upstream_resource_templates();
    if (!templates) co_return unexpected(std::move(templates.error()));
    out.resource_templates = std::move(*templates);
  }
  co_return out;
}

}  // namespace qm::gateway
