// The log target under which the proxy, its manager and the forwarding of
// notifications record what happens to requests.
#pragma once

#include <string_view>

namespace qm::gateway {

inline constexpr std::string_view kProxyRequestTarget = "system:proxy/request";

}  // namespace qm::gateway
