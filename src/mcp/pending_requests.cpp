/*
 * Keeps one emptied map node so that a take followed by an add reuses its memory.
 */
#include "mcp/pending_requests.hpp"

#include <utility>

namespace qm::mcp {

void PendingRequests::add(std::int64_t id, Sender sender) {
  if (spare_) {
    spare_.key() = id;
    spare_.mapped() = std::move(sender);
    // Moving the node in leaves spare_ empty, so a second add with no take in between allocates.
    table_.insert(std::move(spare_));
  } else {
    table_.emplace(id, std::move(sender));
  }
}

std::optional<PendingRequests::Sender> PendingRequests::take(std::int64_t id) {
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  std::optional<Sender> sender(std::move(it->second));
  // The sender was moved out first; the node kept here holds only its moved-from shell.
  spare_ = table_.extract(it);
  return sender;
}

PendingRequests::Table PendingRequests::drain() { return std::exchange(table_, Table{}); }

}  // namespace qm::mcp
