// A proxy's table of connected upstream servers, keyed by server id. Its lock
// is held for one lookup or one insert, never across an upstream call.
#pragma once

#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"

#include <map>
#include <memory>
#include <string>

namespace qm::gateway {

struct UpstreamServer;

class ConnectionTable {
 public:
  // A new handle to the server connected under `server_id`, or null.
  async::Task<std::shared_ptr<UpstreamServer>> get(std::string server_id);
  // Publishes `server`; one already under that id is replaced and released.
  async::Task<void> insert(std::string server_id, std::shared_ptr<UpstreamServer> server);

 private:
  async::Mutex mutex_;
  std::map<std::string, std::shared_ptr<UpstreamServer>> servers_;
};

}  // namespace qm::gateway
