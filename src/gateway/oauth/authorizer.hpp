// OAuth authorization of an upstream server that refused a plain handshake
// because it demands authorization: from its stored credentials when they are
// usable or can be refreshed, otherwise in the user's browser with a loopback
// redirect. One authorization at a time per server URL.
#pragma once

#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "gateway/db/oauth_credentials_repository.hpp"
#include "gateway/error.hpp"
#include "gateway/oauth/browser.hpp"
#include "gateway/oauth/callback_server.hpp"
#include "mcp/auth/error.hpp"
#include "mcp/auth/manager.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway {

inline constexpr auto kOAuthCallbackTimeout = std::chrono::seconds(120);

// What an authorization uses. The defaults are the product's; only tests
// replace them (a browser that follows the redirect, shorter waits, a clock).
struct OAuthFlowSettings {
  OAuthFlowSettings() = default;  // no aggregate (GCC 12, see core/async/runtime.hpp)
  std::shared_ptr<BrowserOpener> browser;  // empty: the system browser
  std::chrono::milliseconds callback_timeout = kOAuthCallbackTimeout;
  mcp::auth::ManagerOptions manager;
};

// The authorized manager, holding a credential store over `db` for the URL:
// an authorizing HTTP client built on it carries the access token and
// refreshes it. Failures: Auth with a text naming the failed step and its
// cause, or Timeout when the browser gave no answer in time. Abandoning the
// call stops its callback server and releases its locks. With a
// `browser_turn`, the browser step waits for it, so that the servers of one
// proxy, connected at the same time, never open more than one page at once.
async::Task<Result<std::shared_ptr<mcp::auth::AuthorizationManager>>> authorize_with_oauth(
    std::optional<std::string> www_authenticate, std::string url, std::shared_ptr<OAuthCredentialsRepository> db,
    std::shared_ptr<const OAuthFlowSettings> settings, std::shared_ptr<async::Mutex> browser_turn = nullptr);

// The callback URL once the route has stored it; Auth with the stored error
// text, Timeout "Timed out waiting for OAuth authorization. Please try
// again." after `timeout`.
async::Task<Result<std::string>> wait_for_callback(std::shared_ptr<CallbackState> state,
                                                   std::chrono::milliseconds timeout = kOAuthCallbackTimeout);

// Auth "{context}: {the authorization error's text}".
GatewayError oauth_context_error(std::string_view context, const mcp::auth::AuthError& error);

}  // namespace qm::gateway
