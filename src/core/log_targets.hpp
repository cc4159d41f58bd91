// The log targets that more than one file records under, each written once.
// A target only one file uses stays beside its use.
#pragma once

#include <string_view>

namespace qm::log_target {

// The gateway operations and the desktop commands behind them.
inline constexpr std::string_view kApi = "system:api";
// The local HTTP and WebSocket server and its sessions.
inline constexpr std::string_view kRestServer = "system:rest_server";
// Proxies and the stored servers they are built from.
inline constexpr std::string_view kProxy = "system:proxy";
// What happens to a bridge's requests and to its servers' notifications.
inline constexpr std::string_view kProxyRequest = "system:proxy/request";
// Authorizations in the browser and the credentials they store.
inline constexpr std::string_view kOAuth = "system:oauth";
// Handlers and blocking jobs that failed without an owner to tell.
inline constexpr std::string_view kRuntime = "system:runtime";

}  // namespace qm::log_target
