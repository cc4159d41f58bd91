// The owner of every bridge connection's proxy.
#pragma once

#include "core/async/mutex.hpp"
#include "gateway/db/traits.hpp"

#include <map>
#include <memory>
#include <string>

namespace qm::gateway {

class QuillMeshProxy;

// The proxies of the open connections, keyed by connection_id.
struct ProxiesMap {
  async::Mutex mutex;  // guards `proxies`
  std::map<std::string, std::shared_ptr<QuillMeshProxy>> proxies;
};

class ProxyManager {
 public:
  // Holds the storage handle and a new, empty map; does no I/O and waits for nothing.
  explicit ProxyManager(std::shared_ptr<QuillMeshGatewayDB> db)
      : db_(std::move(db)), proxies_(std::make_shared<ProxiesMap>()) {}

  const std::shared_ptr<QuillMeshGatewayDB>& db() const { return db_; }
  const std::shared_ptr<ProxiesMap>& proxies() const { return proxies_; }

 private:
  std::shared_ptr<QuillMeshGatewayDB> db_;
  std::shared_ptr<ProxiesMap> proxies_;
};

}  // namespace qm::gateway
