/*
 * Produces an authorized OAuth manager for one upstream URL, from stored credentials where they
 * serve and through the browser otherwise. authorize_with_oauth takes the URL's flow lock,
 * reserves a callback port and tries the store; only when that yields no usable token does it wait
 * for the browser turn, start a session and serve the callback. The callback's outcome reaches
 * wait_for_callback through a shared CallbackState, whose result is read under a mutex and whose
 * notifier ends the wait. Guards are local objects, so an early return releases them.
 */
#include "gateway/oauth/authorizer.hpp"

#include "gateway/oauth/db_credential_store.hpp"
#include "gateway/db/url_hash.hpp"
#include "gateway/oauth/url_locks.hpp"
#include "core/log.hpp"
#include "mcp/auth/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <mutex>

#define QM_LOG_MODULE_PATH "qm_gateway::oauth"

namespace qm::gateway {

GatewayError oauth_context_error(std::string_view context, const mcp::auth::AuthError& error) {
  return GatewayError::auth(fmt::format("{}: {}", context, error.to_string()));
}

async::Task<Result<std::string>> wait_for_callback(std::shared_ptr<CallbackState> state,
                                                   std::chrono::milliseconds timeout) {
  // Moves the outcome out and empties the slot, so one stored result answers one wait. Call it
  // only with result_mutex held.
  auto take = [](std::optional<CallbackOutcome>& slot) -> std::optional<Result<std::string>> {
    if (!slot) return std::nullopt;
    CallbackOutcome outcome = std::move(*slot);
    slot.reset();
    if (!outcome) return Result<std::string>(unexpected(GatewayError::auth(std::move(outcome.error()))));
    return Result<std::string>(std::move(*outcome));
  };
  {
    // Catches a result stored before the wait began. The guard ends with this block, since holding
    // it through the wait would shut out whoever needs the mutex to store a result.
    auto guard = co_await state->result_mutex.lock();
    if (auto ready = take(state->result)) co_return std::move(*ready);
  }
  // A signal given since the check above is kept by the notifier.
  const bool woken = co_await async::with_timeout(state->notify.wait(), timeout);
  if (!woken) co_return unexpected(GatewayError::timeout("Timed out waiting for OAuth authorization. Please try again."));
  auto guard = co_await state->result_mutex.lock();
  if (auto ready = take(state->result)) co_return std::move(*ready);
  // A wake-up that finds the slot empty ends in an error instead of a second wait.
  co_return unexpected(GatewayError::auth("OAuth callback completed without an authorization result."));
}

async::Task<Result<std::shared_ptr<mcp::auth::AuthorizationManager>>> authorize_with_oauth(
    std::optional<std::string> www_authenticate, std::string url, std::shared_ptr<OAuthCredentialsRepository> db,
    std::shared_ptr<const OAuthFlowSettings> flow_settings, std::shared_ptr<async::Mutex> browser_turn) {
  using mcp::auth::AuthError;
  const OAuthFlowSettings settings = flow_settings ? *flow_settings : OAuthFlowSettings();
  auto executor = co_await boost::asio::this_coro::executor;

  // One run per URL at a time, held to the end, the browser wait included.
  const std::string hash = url_hash(url);
  // The entry carries two locks: flow_lock serializes whole runs here, and refresh_lock goes to
  // the credential store. It is declared before the guard so that the guard is destroyed first.
  auto locks = oauth_flow_lock(hash);
  auto flow_guard = co_await locks->flow_lock.lock();

  auto port = reserve_callback_port(executor);
  if (!port) co_return unexpected(std::move(port.error()));

  auto created = mcp::auth::AuthorizationManager::create(executor, url, settings.manager);
  if (!created) co_return unexpected(oauth_context_error("Could not initialize OAuth", created.error()));
  std::shared_ptr<mcp::auth::AuthorizationManager> manager = std::move(*created);
  manager->set_credential_store(std::make_shared<DbCredentialStore>(url, std::move(db), locks->refresh_lock));

  // With a challenge at hand, the metadata is discovered and set before the store is read, so it
  // is in place when a stored token is loaded or refreshed.
  if (www_authenticate) {
    auto metadata = co_await manager->discover_metadata(www_authenticate);
    if (!metadata) co_return unexpected(oauth_context_error("Could not discover OAuth metadata", metadata.error()));
    manager->set_metadata(std::move(*metadata));
  }

  auto loaded = co_await manager->initialize_from_store();
  if (!loaded) co_return unexpected(oauth_context_error("Could not load OAuth credentials", loaded.error()));
  if (*loaded) {
    auto token = co_await manager->get_access_token();
    if (token) co_return manager;
    const auto kind = token.error().kind();
    // Only these two kinds mean that the user has to authorize again and lead on to the browser.
    // Another failure ends the run with its cause, without opening a page.
    if (kind != AuthError::Kind::AuthorizationRequired && kind != AuthError::Kind::RefreshTokenRejected) {
      co_return unexpected(oauth_context_error("Could not refresh OAuth credentials", token.error()));
    }
  }

  // A new authorization in the browser, one page at a time for the caller's servers.
  async::Mutex::Guard browser_guard;
  if (browser_turn) {
    // Trying first means that the message is logged only when there really is a wait.
    auto turn = browser_turn->try_lock();
    if (!turn) {
      QM_INFO("system:oauth", "Waiting for another server's authorization in the browser");
      turn.emplace(co_await browser_turn->lock());
    }
    // Moved to the outer guard so that the turn outlasts this block and is held until the function
    // returns, past the handling of the callback.
    browser_guard = std::move(*turn);
  }
  // Uses the reserved port, because the same URI goes into the authorization request and into the
  // callback state, and the server started below takes over that reservation.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/oauth/callback", port->port());
  mcp::auth::AuthorizationRequest request{redirect_uri, {}, "QuillMesh", "native", www_authenticate};
  mcp::auth::AuthorizationSession session(manager);
  auto started = co_await session.start_authorization(std::move(request));
  if (!started) co_return unexpected(oauth_context_error("Could not start OAuth authorization", started.error()));
  auto authorization_url = session.authorization_url();
  if (!authorization_url) {
    co_return unexpected(oauth_context_error("Could not create the OAuth authorization URL", authorization_url.error()));
  }

  auto state = std::make_shared<CallbackState>(redirect_uri);
  // Started before the browser opens, so that even an immediate redirect finds a listener.
  auto server = start_callback_server(executor, std::move(*port), state);
  if (!server) co_return unexpected(std::move(server.error()));
  auto browser = settings.browser ? settings.browser : make_system_browser();
  if (auto opened = open_system_browser(*browser, *authorization_url); !opened) {
    co_await stop_callback_server(std::move(*server));
    co_return unexpected(std::move(opened.error()));
  }
  auto callback = co_await wait_for_callback(state, settings.callback_timeout);
  // Comes before the outcome is examined, so the server is stopped after a timeout or an error as
  // well as after a success.
  co_await stop_callback_server(std::move(*server));
  if (!callback) co_return unexpected(std::move(callback.error()));

  auto handled = co_await session.handle_callback(std::move(*callback));
  if (!handled) co_return unexpected(oauth_context_error("OAuth authorization failed", handled.error()));
  auto authorized = session.take_authorized_manager();
  if (!authorized) co_return unexpected(GatewayError::auth("OAuth authorization did not produce credentials."));
  co_return authorized;
}

}  // namespace qm::gateway
