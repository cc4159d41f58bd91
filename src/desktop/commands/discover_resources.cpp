/*
 * Takes one discovery call from its raw arguments to the finished envelope text. An unreadable
 * "request" ends it early as a rejection, while a failed discovery is still a returned value: an
 * envelope whose success is false.
 */
#include "desktop/commands/discover_resources.hpp"

#include "desktop/commands/args.hpp"
#include "desktop/commands/response.hpp"
#include "gateway/methods/servers.hpp"
#include "gateway/model/server_form.hpp"

namespace qm::desktop {

async::Task<Expected<std::string, std::string>> discover_resources(json::Value args, std::shared_ptr<AppState> state) {
  auto request = read_required_arg(args, "discover_resources", "request", gateway::deserialize_discover_resources_request);
  if (!request) co_return unexpected(std::move(request.error()));

  // The coroutine holds its own share of `state`, so the AppState lives on while discovery is
  // awaited.
  auto discovered = co_await gateway::discover_server_resources(state->gateway->db, std::move(request->form),
                                                                state->discovery_timeout);
  using Response = CommandResponse<gateway::DiscoveredOnServer>;
  const Response response =
      discovered ? Response::ok(std::move(*discovered)) : Response::failure(map_command_error(std::move(discovered.error())));
  co_return write_command_response(response, [](json::Writer& writer, const gateway::DiscoveredOnServer& value) {
    // The serializer's text is already JSON, so it goes in raw; string() would quote it.
    std::string discovered_json;
    gateway::serialize_discovered_on_server(value, discovered_json);
    writer.begin_object().key("discovered").raw(discovered_json).end_object();
  });
}

}  // namespace qm::desktop
