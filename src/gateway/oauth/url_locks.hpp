// One OAuth authorization at a time per server URL, and one token refresh at
// a time per server URL, across every upstream connection and discovery of
// the process.
#pragma once

#include "core/async/mutex.hpp"

#include <memory>
#include <string_view>

namespace qm::gateway {

struct OAuthUrlLocks {
  // Shared with every credential store of the URL; taken around each refresh.
  std::shared_ptr<async::Mutex> refresh_lock = std::make_shared<async::Mutex>();
  // Held by one authorization run from its start to its end.
  async::Mutex flow_lock;
};

// The entry of a URL hash, created on first use and kept for the life of the
// process. Never waits: the table's own lock is held for the lookup only.
std::shared_ptr<OAuthUrlLocks> oauth_flow_lock(std::string_view url_hash);

}  // namespace qm::gateway
