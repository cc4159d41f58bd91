#include "desktop/commands/result_writers.hpp"

namespace qm::desktop {

void write_discovered_response(json::Writer& writer, const gateway::DiscoveredOnServer& discovered) {
  std::string text;
  gateway::serialize_discovered_on_server(discovered, text);
  writer.begin_object().key("discovered").raw(text).end_object();
}

}  // namespace qm::desktop
