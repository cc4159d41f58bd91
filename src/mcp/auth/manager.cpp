/*
 * Runs the authorization-code flow for one server and hands out access tokens, refreshing them
 * when they near their end. begin_authorization finds the metadata, reuses or registers a client
 * and builds the URL to visit; complete_authorization checks the callback, trades the code for a
 * token and saves the record; get_access_token then serves from the credential store. The mutex
 * guards the store pointer, the metadata and the current client, and is released before each
 * suspension. Longer exclusions use awaitable locks: one for discovery, one of the store for
 * refreshes.
 */
#include "mcp/auth/manager.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "mcp/auth/endpoints.hpp"
#include "mcp/auth/pkce.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace qm::mcp::auth {

namespace urls = boost::urls;
using Kind = AuthError::Kind;

namespace {

// Every byte is compared and the differences are gathered with OR, so the time taken does not tell
// where the first mismatch lies. Only a difference in length returns early.
bool same_text_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// Client ids that are URLs (client ID metadata documents) are not tied to
// one authorization server.
bool is_url_client_id(std::string_view client_id) { return client_id.rfind("https://", 0) == 0; }

// The query pairs of a URL, decoded as a form; a name given twice keeps its first value.
std::map<std::string, std::string> query_pairs(std::string_view url) {
  std::map<std::string, std::string> out;
  const auto question = url.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = url.substr(question + 1);
  // The fragment is no part of the query. Without a '#' find gives npos, and substr then keeps the
  // whole text.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      auto name = percent_decode(piece.substr(0, eq), true);
      // A name without '=' gets an empty value: "a=1&b&a=2" gives a = "1" and b = "".
      auto value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
      out.emplace(std::move(name), std::move(value));
    }
    // The last piece has no '&' after it. Going on would add 1 to npos, which wraps to 0, and the
    // loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// An answer without a scope means the scopes are those asked for, hence the fallback. A scope that
// is present but blank gives an empty list instead, and the empty entries left by doubled blanks
// are dropped.
std::vector<std::string> granted_scopes(const TokenResponse& token, const std::vector<std::string>& fallback) {
  if (!token.scope) return fallback;
  std::vector<std::string> out;
  for (const auto& scope : *token.scope) {
    if (!scope.empty()) out.push_back(scope);
  }
  return out;
}

OAuthClient stored_client(const StoredCredentials& credentials) {
  return OAuthClient{credentials.client_id, credentials.client_secret, credentials.token_endpoint_auth_method};
}

// The reverse of stored_client. Id, secret and method belong together: a later refresh rebuilds
// the client from these three fields to authenticate as it did for the code.
void keep_client(StoredCredentials& credentials, const OAuthClient& client) {
  credentials.client_id = client.id;
  credentials.client_secret = client.secret;
  credentials.token_endpoint_auth_method = client.auth_method;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

}  // namespace

// Without a lifetime or an arrival time nothing can be computed, and the token counts as usable.
// Received at 1000 with a lifetime of 3600, it has 30 seconds left at 4570, so a margin of 60 asks
// for a refresh; exactly 60 left would not.
bool token_needs_refresh(const StoredCredentials& credentials, std::uint64_t now, std::uint64_t margin_seconds) {
  if (!credentials.token_response || !credentials.token_response->expires_in || !credentials.token_received_at) {
    return false;
  }
  const std::uint64_t lifetime = *credentials.token_response->expires_in;
  const std::uint64_t received = *credentials.token_received_at;
  // Both differences stop at 0, since unsigned subtraction would wrap. A clock set back behind the
  // arrival time counts as no time elapsed.
  const std::uint64_t elapsed = now > received ? now - received : 0;
  const std::uint64_t remaining = lifetime > elapsed ? lifetime - elapsed : 0;
  return remaining < margin_seconds;
}

Expected<std::shared_ptr<AuthorizationManager>, AuthError> AuthorizationManager::create(async::Executor executor,
                                                                                       std::string server_url,
                                                                                       ManagerOptions options) {
  // The absolute-URI grammar allows no fragment, so a URL with '#' is refused here. The result is
  // a view into `server_url` and must not be used once that string is moved.
  auto parsed = urls::parse_absolute_uri(server_url);
  if (!parsed || !parsed->has_authority() ||
      (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https)) {
    return unexpected(AuthError(Kind::UrlParse, "not an absolute http or https URL: " + server_url));
  }
  // Made before the next statement, which moves the options away.
  auto http = make_http_client(std::move(executor), options.http);
  return std::shared_ptr<AuthorizationManager>(
      new AuthorizationManager(std::move(server_url), std::move(http), std::move(options)));
}

// A store is in place from the start, so the coroutines can use credential_store() without a null
// check even if no other store is ever set.
AuthorizationManager::AuthorizationManager(std::string server_url, std::shared_ptr<HttpClient> http,
                                           ManagerOptions options)
    : server_url_(std::move(server_url)),
      http_(std::move(http)),
      options_(std::move(options)),
      store_(make_memory_credential_store()) {}

void AuthorizationManager::set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
}

// The caller gets its own shared pointer, so a store in use stays alive across suspensions even if
// set_credential_store replaces it meanwhile.
std::shared_ptr<CredentialStore> AuthorizationManager::credential_store() const {
  std::lock_guard lock(mutex_);
  return store_;
}

void AuthorizationManager::set_metadata(AuthorizationMetadata metadata) {
  std::lock_guard lock(mutex_);
  metadata_ = std::move(metadata);
}

std::optional<AuthorizationMetadata> AuthorizationManager::metadata() const {
  std::lock_guard lock(mutex_);
  return metadata_;
}

// A clock from the options must count seconds since the Unix epoch too, because its value is saved
// as the arrival time and compared with later readings.
std::uint64_t AuthorizationManager::now() const {
  if (options_.clock) return options_.clock();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

async::Task<Expected<AuthorizationMetadata, AuthError>> AuthorizationManager::discover_metadata(
    std::optional<std::string> www_authenticate) {
  DiscoveryOptions options;
  options.request_timeout = options_.request_timeout;
  co_return co_await discover_authorization_metadata(http_, server_url_, std::move(www_authenticate), options);
}

// The metadata is looked up again once the discovery lock is held: callers that waited find the
// result of the first one and send no requests. A failed discovery stores nothing, so the next
// caller tries anew.
async::Task<Expected<AuthorizationMetadata, AuthError>> AuthorizationManager::ensure_metadata(
    std::optional<std::string> www_authenticate) {
  if (auto known = metadata()) co_return std::move(*known);
  auto guard = co_await discovery_.lock();
  if (auto known = metadata()) co_return std::move(*known);
  auto discovered = co_await discover_metadata(std::move(www_authenticate));
  if (!discovered) co_return unexpected(std::move(discovered.error()));
  set_metadata(*discovered);
  co_return std::move(*discovered);
}

// Takes up the client of an earlier run. The result is true only if the record also holds a token
// response, expired or not; false means that an authorization is still needed.
async::Task<Expected<bool, AuthError>> AuthorizationManager::initialize_from_store() {
  auto store = credential_store();
  auto loaded = co_await store->load_credentials();
  if (!loaded) co_return unexpected(std::move(loaded.error()));
  if (!*loaded) co_return false;
  StoredCredentials credentials = std::move(**loaded);
  const auto known = metadata();
  // The issuers can be compared only when both are known. Before discovery the record is taken as
  // it is.
  if (known && credentials.issuer && !same_issuer(*credentials.issuer, known->server.issuer)) {
    // Issued by another authorization server than the one that now serves.
    if (is_url_client_id(credentials.client_id)) {
      // A URL client id holds for the new server as well, so the client stays while the tokens of
      // the old issuer go. The record is saved under the new issuer, so the next load finds no
      // mismatch.
      credentials.token_response.reset();
      credentials.granted_scopes.clear();
      credentials.token_received_at.reset();
      credentials.issuer = known->server.issuer;
      {
        // The inner scope gives the mutex back before the save suspends. The client is copied here
        // because the save moves the record away.
        std::lock_guard lock(mutex_);
        client_ = stored_client(credentials);
        client_issuer_ = credentials.issuer;
      }
      auto saved = co_await store->save_credentials(std::move(credentials));
      if (!saved) co_return unexpected(std::move(saved.error()));
    } else {
      // A registered client id means nothing to another server, so the whole record goes, in the
      // store first and then in memory.
      auto cleared = co_await store->clear_credentials();
      if (!cleared) co_return unexpected(std::move(cleared.error()));
      std::lock_guard lock(mutex_);
      client_.reset();
      client_issuer_.reset();
    }
    co_return false;
  }
  std::lock_guard lock(mutex_);
  client_ = stored_client(credentials);
  client_issuer_ = credentials.issuer;
  co_return credentials.token_response.has_value();
}

// Returns the stored token while it has enough lifetime left, and otherwise refreshes it.
// AuthorizationRequired means that no refresh is possible: there is no record, no token response
// or no refresh token.
async::Task<Expected<std::string, AuthError>> AuthorizationManager::get_access_token() {
  auto store = credential_store();
  auto loaded = co_await store->load_credentials();
  if (!loaded) co_return unexpected(std::move(loaded.error()));
  if (!*loaded || !(*loaded)->token_response) co_return unexpected(AuthError(Kind::AuthorizationRequired));
  if (!token_needs_refresh(**loaded, now())) co_return std::move((*loaded)->token_response->access_token);
  if (!(*loaded)->token_response->refresh_token) co_return unexpected(AuthError(Kind::AuthorizationRequired));

  // One refresh at a time; the one before may have done the work already.
  auto lock = co_await store->lock_credentials();
  // What was loaded before the lock may be out of date: another caller may have replaced the token
  // and its refresh token while this one waited. All checks are therefore repeated on the fresh
  // record.
  auto again = co_await store->load_credentials();
  if (!again) co_return unexpected(std::move(again.error()));
  if (!*again || !(*again)->token_response) co_return unexpected(AuthError(Kind::AuthorizationRequired));
  if (!token_needs_refresh(**again, now())) co_return std::move((*again)->token_response->access_token);
  if (!(*again)->token_response->refresh_token) co_return unexpected(AuthError(Kind::AuthorizationRequired));
  auto refreshed = co_await refresh(std::move(**again));
  if (!refreshed) co_return unexpected(std::move(refreshed.error()));
  // Copied before the record is moved into the store. If saving fails the call fails too, although
  // the server has issued the token.
  std::string token = refreshed->token_response->access_token;
  auto saved = co_await store->save_credentials(std::move(*refreshed));
  if (!saved) co_return unexpected(std::move(saved.error()));
  co_return token;
}

// The caller must have checked that the record holds a refresh token, since both optionals are
// read without a test. Nothing is saved here: get_access_token does that while it still holds the
// store's lock.
async::Task<Expected<StoredCredentials, AuthError>> AuthorizationManager::refresh(StoredCredentials credentials) {
  auto metadata = co_await ensure_metadata(std::nullopt);
  if (!metadata) co_return unexpected(std::move(metadata.error()));
  const std::string refresh_token = *credentials.token_response->refresh_token;
  TokenRequest request;
  request.endpoint = metadata->server.token_endpoint;
  request.grant = Grant::RefreshToken;
  request.params = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"resource", metadata->resource}};
  request.client = stored_client(credentials);
  // Chosen anew for each request from what the client was issued with and what the server's
  // metadata lists.
  request.method = choose_token_endpoint_auth(request.client, metadata->server.token_endpoint_auth_methods_supported);
  EndpointOptions options;
  options.request_timeout = options_.request_timeout;
  auto token = co_await request_token(http_, std::move(request), options);
  if (!token) co_return unexpected(std::move(token.error()));
  // A server that issues no new refresh token lets the old one live on.
  if (!token->refresh_token) token->refresh_token = refresh_token;
  // Must come before the next line, which moves the token away. If the answer names no scope, the
  // scopes granted before stay.
  credentials.granted_scopes = granted_scopes(*token, credentials.granted_scopes);
  credentials.token_response = std::move(*token);
  credentials.token_received_at = now();
  credentials.issuer = metadata->server.issuer;
  co_return credentials;
}

async::Task<Expected<PendingAuthorization, AuthError>> AuthorizationManager::begin_authorization(
    AuthorizationRequest request) {
  // The challenge header is copied out of the request, which is still needed below.
  auto metadata = co_await ensure_metadata(request.www_authenticate);
  if (!metadata) co_return unexpected(std::move(metadata.error()));
  // Without metadata nothing names the server's PKCE methods: S256 it is, as
  // MCP's authorization rules ask of every client.
  const auto& methods = metadata->server.code_challenge_methods_supported;
  if (!metadata->server.default_endpoints && std::find(methods.begin(), methods.end(), "S256") == methods.end()) {
    co_return unexpected(AuthError(Kind::PkceUnsupported));
  }

  // Filled from the current client if that one fits this server. A client whose issuer is unknown
  // is accepted, and so is a URL client id from any issuer.
  std::optional<OAuthClient> client;
  {
    std::lock_guard lock(mutex_);
    // A client belongs to the authorization server that issued it.
    if (client_ && (!client_issuer_ || same_issuer(*client_issuer_, metadata->server.issuer) ||
                    is_url_client_id(client_->id))) {
      client = client_;
    }
  }
  // No client fits, so one is registered for exactly this redirect URI and these scopes.
  if (!client) {
    if (!metadata->server.registration_endpoint) {
      co_return unexpected(
          AuthError(Kind::RegistrationFailed, "the authorization server offers no dynamic client registration"));
    }
    ClientRegistration registration{request.client_name, {request.redirect_uri}, request.application_type,
                                    request.scopes,
                                    registration_auth_method(metadata->server.token_endpoint_auth_methods_supported)};
    EndpointOptions options;
    options.request_timeout = options_.request_timeout;
    auto registered =
        co_await register_client(http_, *metadata->server.registration_endpoint, std::move(registration), options);
    if (!registered) co_return unexpected(std::move(registered.error()));
    client = std::move(*registered);
    // Taken only after the registration has been awaited. The new client is kept in memory here
    // and reaches the store when complete_authorization saves the record.
    std::lock_guard lock(mutex_);
    client_ = client;
    client_issuer_ = metadata->server.issuer;
  }

  auto endpoint = urls::parse_uri(metadata->server.authorization_endpoint);
  if (!endpoint) {
    co_return unexpected(AuthError(Kind::UrlParse, "the authorization endpoint is not a URL: " +
                                                       metadata->server.authorization_endpoint));
  }
  // Only the challenge goes into the URL. The verifier stays in the pending record until the code
  // exchange, where it proves that the same client asked.
  const Pkce pkce = make_pkce();
  PendingAuthorization pending;
  pending.state = make_state();
  pending.code_verifier = pkce.verifier;
  pending.redirect_uri = request.redirect_uri;
  pending.client = std::move(*client);
  pending.scopes = request.scopes;
  // An own copy, since the parsed endpoint is only a view of the metadata's text. The parameters
  // are a live view of this URL: each append changes it, escapes the value and keeps a query the
  // endpoint already had.
  urls::url url(*endpoint);
  url.remove_fragment();
  auto params = url.params();
  params.append({"response_type", "code"});
  params.append({"client_id", pending.client.id});
  params.append({"redirect_uri", pending.redirect_uri});
  params.append({"code_challenge", pkce.challenge});
  params.append({"code_challenge_method", "S256"});
  params.append({"state", pending.state});
  params.append({"resource", metadata->resource});
  if (!request.scopes.empty()) params.append({"scope", join_scopes(request.scopes)});
  pending.authorization_url = std::string(url.buffer());
  co_return pending;
}

// Expects the record that begin_authorization returned, with the URL the browser was sent back to.
// The state is compared before any other value of the callback is used, and the issuer before the
// code is sent anywhere.
async::Task<Expected<void, AuthError>> AuthorizationManager::complete_authorization(PendingAuthorization pending,
                                                                                     std::string callback_url) {
  auto metadata = co_await ensure_metadata(std::nullopt);
  if (!metadata) co_return unexpected(std::move(metadata.error()));
  auto pairs = query_pairs(callback_url);
  auto state = pairs.find("state");
  if (state == pairs.end() || !same_text_in_constant_time(state->second, pending.state)) {
    co_return unexpected(AuthError(Kind::AuthorizationFailed, "the callback's state does not match the request"));
  }
  const std::string& issuer = metadata->server.issuer;
  // An issuer in the callback is checked even if the server never announced one. Its absence is an
  // error only if the metadata promises the parameter.
  if (auto iss = pairs.find("iss"); iss != pairs.end()) {
    if (!same_issuer(iss->second, issuer)) co_return unexpected(AuthError::issuer_mismatch(issuer, iss->second));
  } else if (metadata->server.authorization_response_iss_parameter_supported) {
    co_return unexpected(AuthError(Kind::IssuerMissing, issuer));
  }
  auto code = pairs.find("code");
  if (code == pairs.end() || code->second.empty()) {
    co_return unexpected(AuthError(Kind::AuthorizationFailed, "the callback carries no authorization code"));
  }

  TokenRequest exchange;
  exchange.endpoint = metadata->server.token_endpoint;
  exchange.grant = Grant::AuthorizationCode;
  // The redirect URI must be the one sent with the authorization request, and the verifier must
  // belong to its challenge, so both come from the pending record.
  exchange.params = {{"grant_type", "authorization_code"},
                     {"code", code->second},
                     {"redirect_uri", pending.redirect_uri},
                     {"code_verifier", pending.code_verifier},
                     {"resource", metadata->resource}};
  // Copied, because the same client is written into the credentials after the exchange.
  exchange.client = pending.client;
  exchange.method = choose_token_endpoint_auth(exchange.client, metadata->server.token_endpoint_auth_methods_supported);
  EndpointOptions options;
  options.request_timeout = options_.request_timeout;
  auto token = co_await request_token(http_, std::move(exchange), options);
  if (!token) co_return unexpected(std::move(token.error()));

  StoredCredentials credentials;
  keep_client(credentials, pending.client);
  // Read before the token is moved into the record; the requested scopes stand in if the answer
  // names none.
  credentials.granted_scopes = granted_scopes(*token, pending.scopes);
  credentials.token_response = std::move(*token);
  credentials.token_received_at = now();
  credentials.issuer = issuer;
  // Fetched only now, so a store set during the exchange receives the record. Saving replaces what
  // an earlier authorization left there.
  auto store = credential_store();
  auto saved = co_await store->save_credentials(std::move(credentials));
  if (!saved) co_return unexpected(std::move(saved.error()));
  co_return Expected<void, AuthError>();
}

}  // namespace qm::mcp::auth
