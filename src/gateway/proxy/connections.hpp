// A proxy's table of connected upstream servers, keyed by server id. It is
// state of the proxy's one sequence: no lock, never held across a wait (a
// lookup copies the server's handle out). An insert under an id already
// there replaces (and releases) that server.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace qm::gateway {

struct UpstreamServer;

using ConnectionTable = std::map<std::string, std::shared_ptr<UpstreamServer>>;

// The connected server `server_id`, or null.
inline std::shared_ptr<UpstreamServer> find_connection(const ConnectionTable& table, const std::string& server_id) {
  auto it = table.find(server_id);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace qm::gateway
