// What a gateway is built with besides its data folder and listen address:
// the waits and the browser opener. The defaults are the product's; tests
// shorten the waits and replace the browser. Handed in when the gateway is
// built, and constant from then on.
#pragma once

#include "gateway/oauth/authorizer.hpp"

#include <chrono>

namespace qm::gateway {

inline constexpr std::chrono::seconds kDiscoveryTimeout{30};

struct GatewaySettings {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  GatewaySettings() = default;

  // Every OAuth authorization of upstream servers and discoveries.
  OAuthFlowSettings oauth;
  // The time a discovery may take, from the end of its checks.
  std::chrono::milliseconds discovery_timeout = kDiscoveryTimeout;
};

}  // namespace qm::gateway
