#include "gateway/proxy/connections.hpp"

#include "gateway/proxy/upstream_server.hpp"

#include <utility>

namespace qm::gateway {

async::Task<std::shared_ptr<UpstreamServer>> ConnectionTable::get(std::string server_id) {
  auto guard = co_await mutex_.lock();
  auto it = servers_.find(server_id);
  co_return it == servers_.end() ? nullptr : it->second;
}

async::Task<void> ConnectionTable::insert(std::string server_id, std::shared_ptr<UpstreamServer> server) {
  std::shared_ptr<UpstreamServer> replaced;  // released after the lock
  auto guard = co_await mutex_.lock();
  if (auto it = servers_.find(server_id); it != servers_.end())
    replaced = std::exchange(it->second, std::move(server));
  else
    servers_.emplace(std::move(server_id), std::move(server));
}

}  // namespace qm::gateway
