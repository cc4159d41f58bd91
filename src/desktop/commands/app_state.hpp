// What the commands find in the desktop shell's managed state.
#pragma once

#include "gateway/gateway.hpp"
#include "gateway/methods/servers.hpp"

#include <chrono>
#include <memory>

namespace qm::desktop {

struct AppState {
  std::shared_ptr<gateway::QuillMeshGateway> gateway;
  // The time a discovery may take; only tests shorten it.
  std::chrono::milliseconds discovery_timeout = gateway::kDiscoveryTimeout;
};

}  // namespace qm::desktop
