#include "gateway/oauth/url_locks.hpp"

#include <map>
#include <mutex>
#include <string>

namespace qm::gateway {

std::shared_ptr<OAuthUrlLocks> oauth_flow_lock(std::string_view url_hash) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<OAuthUrlLocks>, std::less<>> entries;
  std::lock_guard lock(mutex);
  auto it = entries.find(url_hash);
  if (it == entries.end()) it = entries.emplace(std::string(url_hash), std::make_shared<OAuthUrlLocks>()).first;
  return it->second;
}

}  // namespace qm::gateway
