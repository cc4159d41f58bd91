// Finding a protected MCP server's authorization server: the Bearer challenge
// of its 401 answer, its protected-resource metadata (RFC 9728) and the
// authorization server's metadata (RFC 8414, or OpenID Connect discovery).
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mcp/auth/error.hpp"
#include "mcp/http_client.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp::auth {

// One challenge of a WWW-Authenticate value (RFC 9110 section 11.6.1).
struct AuthChallenge {
  std::string scheme;                         // as written
  std::map<std::string, std::string> params;  // names in lower case, quoted values unescaped
  std::optional<std::string> token68;
};

// Every challenge of the value, in order; what cannot be read is skipped.
std::vector<AuthChallenge> parse_www_authenticate(std::string_view value);
// The params of the first Bearer challenge, if there is one.
std::optional<std::map<std::string, std::string>> bearer_challenge(std::string_view www_authenticate);

struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

struct AuthorizationServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;  // empty: the metadata names none
  // RFC 9207: the authorization response carries "iss".
  bool authorization_response_iss_parameter_supported = false;
  // No metadata is published: the endpoints are the default ones at the MCP
  // server's origin, which then is the issuer. PKCE is S256 as always.
  bool default_endpoints = false;
};

// What an authorization of one server needs to know.
struct AuthorizationMetadata {
  // The resource indicator (RFC 8707) sent with authorization and token requests.
  std::string resource;
  std::optional<ProtectedResourceMetadata> protected_resource;  // absent: the server publishes none
  AuthorizationServerMetadata server;
};

// Where protected-resource metadata is looked for when the challenge names
// no resource_metadata URL: the path-aware well-known URL, then the root one.
std::vector<std::string> protected_resource_metadata_urls(std::string_view server_url);
// Where an issuer's metadata is looked for: RFC 8414's path-inserted URL,
// OpenID Connect's path-inserted one, then OpenID Connect's appended one (the
// two inserted ones only, for an issuer without a path).
std::vector<std::string> authorization_server_metadata_urls(std::string_view issuer);

// True for an https URL, and for an http URL whose host is this computer
// (localhost, 127.0.0.0/8, ::1). Endpoints that receive codes, tokens or a
// registration must be such URLs.
bool is_secure_endpoint(std::string_view url);

// Issuer identifiers compare as texts, except that a terminating "/" is not
// a difference (real servers show both forms of one issuer).
bool same_issuer(std::string_view a, std::string_view b);

struct DiscoveryOptions {
  std::chrono::milliseconds request_timeout{30000};
  std::size_t max_body_bytes = 1u << 20;
};

// Protected-resource metadata from the challenge's resource_metadata URL or
// the well-known ones, then the metadata of the authorization server it
// names, whose issuer must be that server. A server without
// protected-resource metadata (as servers of the MCP revision 2025-03-26
// are) is served by the authorization server at its own origin: the metadata
// there, under whatever issuer it names, or, when every place answers 404,
// the default endpoints /authorize, /token and /register. Fails with
// Metadata, IssuerMismatch, NoAuthorizationSupport, UrlParse or Http errors.
async::Task<Expected<AuthorizationMetadata, AuthError>> discover_authorization_metadata(
    std::shared_ptr<HttpClient> http, std::string server_url, std::optional<std::string> www_authenticate,
    DiscoveryOptions options = {});

// Reads the JSON forms; faults name the member, never a value.
Expected<ProtectedResourceMetadata, std::string> protected_resource_metadata_from_json(const json::Value& value);
Expected<AuthorizationServerMetadata, std::string> authorization_server_metadata_from_json(const json::Value& value);

}  // namespace qm::mcp::auth
