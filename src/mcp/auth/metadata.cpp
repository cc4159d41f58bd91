/*
 * Finds out where a client must authorize for a given server. A Bearer challenge can name the
 * metadata document directly; otherwise candidate well-known URLs are built from the server URL
 * and tried in order. That document yields an issuer, whose own candidates are tried next, and the
 * JSON readers turn a 200 answer into a struct or a fault text. Each search ends at the first
 * accepted document or the first hard error, so only an answer other than 200 can lead on to the
 * next candidate. Nothing is kept between calls.
 */
#include "mcp/auth/metadata.hpp"

#include "core/json/read_errors.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "mcp/protocol.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <cctype>

namespace qm::mcp::auth {

namespace urls = boost::urls;

// ---------------------------------------------------------------------------
// WWW-Authenticate

namespace {

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token68_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~+/").find(c) != std::string_view::npos;
}

// Reads left to right with one cursor. text_ is a view, so the header text must outlive the
// reader, and pos_ never passes its end.
class ChallengeReader {
 public:
  explicit ChallengeReader(std::string_view text) : text_(text) {}

  std::vector<AuthChallenge> read() {
    std::vector<AuthChallenge> out;
    while (pos_ < text_.size()) {
      skip_separators();
      const auto scheme = token();
      // An empty scheme means a stray character or the end of the text. Stepping over the
      // character keeps the loop moving; without that it would stay at the same position forever.
      if (scheme.empty()) {
        if (pos_ < text_.size()) ++pos_;  // not a challenge: skip the character
        continue;
      }
      AuthChallenge challenge{std::string(scheme), {}, std::nullopt};
      skip(" \t");
      read_params(challenge);
      out.push_back(std::move(challenge));
    }
    return out;
  }

 private:
  // A comma separates parameters and also challenges, so the word after one is read on trial. In
  // Basic realm="x", Bearer scope=a the word Bearer is followed by s and not by =, so the cursor
  // goes back to it and read() takes it as the next scheme.
  void read_params(AuthChallenge& challenge) {
    bool first = true;
    while (pos_ < text_.size()) {
      const auto start = pos_;
      const auto name = token();
      skip(" \t");
      // A doubled = is padding and not an assignment: Negotiate abc== fails this test and is read
      // as the token68 abc==, while realm=x passes.
      if (!name.empty() && peek() == '=' && peek(1) != '=') {
        ++pos_;
        skip(" \t");
        challenge.params[ascii_lower(name)] = peek() == '"' ? quoted() : std::string(token());
        skip(" \t");
        if (peek() != ',') return;
        ++pos_;
        skip(" \t,");
        first = false;
        continue;
      }
      pos_ = start;
      // A token68 stands in place of the parameters, so it is tried before the first one and not
      // after a comma.
      if (first) read_token68(challenge);
      return;
    }
  }

  void read_token68(AuthChallenge& challenge) {
    const auto start = pos_;
    while (pos_ < text_.size() && is_token68_char(text_[pos_])) ++pos_;
    if (pos_ == start) return;
    while (peek() == '=') ++pos_;
    challenge.token68 = std::string(text_.substr(start, pos_ - start));
  }

  std::string_view token() {
    const auto start = pos_;
    while (pos_ < text_.size() && is_tchar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Expects the cursor on the opening quote. A backslash is dropped and the character after it
  // taken as it is, so "a\"b" gives a"b and the escaped quote does not end the text. Without a
  // closing quote the rest of the value is taken.
  std::string quoted() {
    std::string out;
    ++pos_;  // the opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      out += text_[pos_++];
    }
    if (pos_ < text_.size()) ++pos_;
    return out;
  }

  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  void skip(std::string_view chars) {
    while (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) ++pos_;
  }
  void skip_separators() { skip(" \t,"); }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<AuthChallenge> parse_www_authenticate(std::string_view value) { return ChallengeReader(value).read(); }

// A Bearer challenge without parameters gives an empty map, which is not the same as nullopt, the
// answer when no challenge has that scheme.
std::optional<std::map<std::string, std::string>> bearer_challenge(std::string_view www_authenticate) {
  for (auto& challenge : parse_www_authenticate(www_authenticate)) {
    if (iequals_ascii(challenge.scheme, "Bearer")) return std::move(challenge.params);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Well-known URLs

namespace {

struct SplitUrl {
  std::string origin;  // scheme://host[:port]
  std::string path;    // without a terminating "/"
};

// Accepts only an absolute URI with an authority; that grammar has no fragment, so a # makes it
// fail. User info and query are dropped: port 8443, path /a/ and query q=1 leave the host with
// :8443, and /a. A bare / becomes an empty path, which the URL builders take as no path.
std::optional<SplitUrl> split_url(std::string_view text) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  SplitUrl out;
  out.origin = fmt::format("{}://{}", parsed->scheme(), std::string_view(parsed->encoded_host_and_port()));
  out.path = std::string(parsed->encoded_path());
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  return out;
}

// Address literals are judged by their number and other hosts by name alone, without a lookup, so
// a name that merely resolves to this machine does not count.
bool is_loopback_host(const urls::url_view& url) {
  if (url.host_type() == urls::host_type::ipv4) return url.host_ipv4_address().is_loopback();
  if (url.host_type() == urls::host_type::ipv6) return url.host_ipv6_address().is_loopback();
  return iequals_ascii(url.host_address(), "localhost");
}

}  // namespace

// For the path /mcp the first URL ends in /.well-known/oauth-protected-resource/mcp. Without a
// path both forms would be the same, so only the root one is returned. An unreadable URL gives an
// empty list.
std::vector<std::string> protected_resource_metadata_urls(std::string_view server_url) {
  auto url = split_url(server_url);
  if (!url) return {};
  std::vector<std::string> out;
  if (!url->path.empty()) out.push_back(url->origin + "/.well-known/oauth-protected-resource" + url->path);
  out.push_back(url->origin + "/.well-known/oauth-protected-resource");
  return out;
}

std::vector<std::string> authorization_server_metadata_urls(std::string_view issuer) {
  auto url = split_url(issuer);
  if (!url) return {};
  // For the path /t1 these end in oauth-authorization-server/t1 and openid-configuration/t1, and
  // the third in /t1/.well-known/openid-configuration. The order matters, since discovery takes
  // the first that answers 200.
  std::vector<std::string> out = {url->origin + "/.well-known/oauth-authorization-server" + url->path,
                                  url->origin + "/.well-known/openid-configuration" + url->path};
  if (!url->path.empty()) out.push_back(url->origin + url->path + "/.well-known/openid-configuration");
  return out;
}

bool same_issuer(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '/') a.remove_suffix(1);
  if (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

bool is_secure_endpoint(std::string_view text) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority()) return false;
  if (parsed->scheme_id() == urls::scheme::https) return true;
  return parsed->scheme_id() == urls::scheme::http && is_loopback_host(*parsed);
}

// ---------------------------------------------------------------------------
// JSON forms

namespace {

// Returns the fault, so nullopt means success. JSON null counts as absent: a fault when the member
// is required, otherwise out keeps the value it had.
std::optional<std::string> read_string(const json::Value& object, std::string_view key, std::string& out,
                                       bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return required ? std::optional(json::missing_field(key)) : std::nullopt;
  if (!it->is_string()) return fmt::format("{}: {}", key, json::invalid_type(*it, "a string"));
  out = it->get<std::string>();
  return std::nullopt;
}

// Appends to out and stops at the first element that is no string. Elements read before it stay in
// out, so a caller has to drop its result on a fault, as both readers below do.
std::optional<std::string> read_strings(const json::Value& object, std::string_view key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return fmt::format("{}: {}", key, json::invalid_type(*it, "a sequence"));
  for (const auto& element : *it) {
    if (!element.is_string()) return fmt::format("{}: {}", key, json::invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

Expected<ProtectedResourceMetadata, std::string> protected_resource_metadata_from_json(const json::Value& value) {
  if (!value.is_object()) return unexpected(json::invalid_type(value, "an object"));
  ProtectedResourceMetadata out;
  if (auto fault = read_string(value, "resource", out.resource, false)) return unexpected(std::move(*fault));
  if (auto fault = read_strings(value, "authorization_servers", out.authorization_servers)) {
    return unexpected(std::move(*fault));
  }
  if (auto fault = read_strings(value, "scopes_supported", out.scopes_supported)) return unexpected(std::move(*fault));
  // Discovery takes front() of this list without a check of its own, so an empty or absent list
  // must be refused here.
  if (out.authorization_servers.empty()) return unexpected(std::string("it names no authorization server"));
  return out;
}

Expected<AuthorizationServerMetadata, std::string> authorization_server_metadata_from_json(const json::Value& value) {
  if (!value.is_object()) return unexpected(json::invalid_type(value, "an object"));
  AuthorizationServerMetadata out;
  std::string registration;
  std::optional<std::string> fault;
  if (!fault) fault = read_string(value, "issuer", out.issuer, true);
  if (!fault) fault = read_string(value, "authorization_endpoint", out.authorization_endpoint, true);
  if (!fault) fault = read_string(value, "token_endpoint", out.token_endpoint, true);
  if (!fault) fault = read_string(value, "registration_endpoint", registration, false);
  if (!fault) fault = read_strings(value, "code_challenge_methods_supported", out.code_challenge_methods_supported);
  if (!fault) fault = read_strings(value, "scopes_supported", out.scopes_supported);
  if (!fault) {
    fault = read_strings(value, "token_endpoint_auth_methods_supported", out.token_endpoint_auth_methods_supported);
  }
  if (fault) return unexpected(std::move(*fault));
  if (!registration.empty()) out.registration_endpoint = std::move(registration);
  auto iss = value.find("authorization_response_iss_parameter_supported");
  // A flag that is missing or not a boolean reads as false instead of failing the whole document.
  out.authorization_response_iss_parameter_supported = iss != value.end() && iss->is_boolean() && iss->get<bool>();
  return out;
}

// ---------------------------------------------------------------------------
// Discovery

namespace {

constexpr int kMetadataRedirects = 3;

struct Fetched {
  int status = 0;
  std::string body;
};

// Only a failed fetch becomes an Http error. The status is handed back as it came, because the
// callers give 200, 404 and other answers different meanings.
async::Task<Expected<Fetched, AuthError>> fetch_metadata(std::shared_ptr<HttpClient> http, std::string url,
                                                         DiscoveryOptions options) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.set("Accept", "application/json");
  request.headers.set("MCP-Protocol-Version", std::string(kLatestProtocolVersion));
  request.timeout = options.request_timeout;
  request.max_redirects = kMetadataRedirects;
  auto result = co_await http->fetch(std::move(request), options.max_body_bytes);
  if (!result) co_return unexpected(AuthError(AuthError::Kind::Http, result.error().to_string()));
  co_return Fetched{result->status, std::move(result->body)};
}

Expected<json::Value, AuthError> parse_document(std::string_view what, const std::string& url, const std::string& body) {
  auto value = json::parse(body);
  if (!value) {
    return unexpected(AuthError(AuthError::Kind::Metadata,
                                fmt::format("the {} at {} is not JSON: {}", what, url, value.error().to_string())));
  }
  return std::move(*value);
}

// The resource a server's metadata names must be the server itself or a
// prefix of it (same origin, path prefix at a segment boundary).
bool resource_covers(std::string_view resource, std::string_view server_url) {
  auto r = urls::parse_absolute_uri(resource);
  auto s = urls::parse_absolute_uri(server_url);
  if (!r || !s) return false;
  auto effective_port = [](const urls::url_view& u) {
    if (u.has_port() && !u.port().empty()) return std::string(u.port());
    return std::string(u.scheme_id() == urls::scheme::https ? "443" : "80");
  };
  if (!iequals_ascii(r->scheme(), s->scheme()) || !iequals_ascii(r->host_address(), s->host_address()) ||
      effective_port(*r) != effective_port(*s)) {
    return false;
  }
  std::string resource_path(r->encoded_path());
  std::string server_path(s->encoded_path());
  // The added slash puts the match at a segment boundary: /mcp becomes /mcp/, which begins
  // /mcp/v1/ but not /mcpx/.
  if (resource_path.empty() || resource_path.back() != '/') resource_path += '/';
  if (server_path.empty() || server_path.back() != '/') server_path += '/';
  return server_path.compare(0, resource_path.size(), resource_path) == 0;
}

// Has three outcomes: metadata, an error, or an empty optional when no well-known place answered
// 200. The last is a success and sends the caller to the server's own origin.
async::Task<Expected<std::optional<ProtectedResourceMetadata>, AuthError>> discover_protected_resource(
    std::shared_ptr<HttpClient> http, std::string server_url, std::optional<std::string> www_authenticate,
    DiscoveryOptions options) {
  std::optional<std::string> named;
  if (www_authenticate) {
    if (auto bearer = bearer_challenge(*www_authenticate)) {
      if (auto it = bearer->find("resource_metadata"); it != bearer->end() && !it->second.empty()) named = it->second;
    }
  }
  // A URL named by the challenge is the sole candidate; when it fails, the well-known places are
  // not tried.
  const auto candidates = named ? std::vector<std::string>{*named} : protected_resource_metadata_urls(server_url);
  for (const auto& url : candidates) {
    auto fetched = co_await fetch_metadata(http, url, options);
    if (!fetched) co_return unexpected(std::move(fetched.error()));
    if (fetched->status != 200) {
      if (named) {
        co_return unexpected(AuthError(AuthError::Kind::Metadata,
                                       fmt::format("the protected resource metadata at {} answered HTTP {}", url,
                                                   fetched->status)));
      }
      continue;
    }
    auto document = parse_document("protected resource metadata", url, fetched->body);
    if (!document) co_return unexpected(std::move(document.error()));
    auto metadata = protected_resource_metadata_from_json(*document);
    if (!metadata) {
      co_return unexpected(AuthError(AuthError::Kind::Metadata, fmt::format("the protected resource metadata at {}: {}",
                                                                            url, metadata.error())));
    }
    // Rejects a document that describes some other server. One without a resource passes, and the
    // caller then uses the server URL as the resource.
    if (!metadata->resource.empty() && !resource_covers(metadata->resource, server_url)) {
      co_return unexpected(AuthError(
          AuthError::Kind::Metadata,
          fmt::format("the protected resource metadata is for {}, which does not cover {}", metadata->resource,
                      server_url)));
    }
    co_return std::optional(std::move(*metadata));
  }
  co_return std::optional<ProtectedResourceMetadata>();
}

std::optional<AuthError> insecure_endpoint(const AuthorizationServerMetadata& metadata) {
  const std::pair<std::string_view, const std::string*> endpoints[] = {
      {"authorization endpoint", &metadata.authorization_endpoint},
      {"token endpoint", &metadata.token_endpoint},
      {"registration endpoint", metadata.registration_endpoint ? &*metadata.registration_endpoint : nullptr},
  };
  for (const auto& [name, url] : endpoints) {
    if (url && !is_secure_endpoint(*url)) {
      return AuthError(AuthError::Kind::Metadata,
                       fmt::format("the authorization server's {} {} does not use https", name, *url));
    }
  }
  return std::nullopt;
}

}  // namespace

async::Task<Expected<AuthorizationMetadata, AuthError>> discover_authorization_metadata(
    std::shared_ptr<HttpClient> http, std::string server_url, std::optional<std::string> www_authenticate,
    DiscoveryOptions options) {
  auto server = split_url(server_url);
  if (!server) co_return unexpected(AuthError(AuthError::Kind::UrlParse, "not an absolute URL: " + server_url));
  auto resource = co_await discover_protected_resource(http, server_url, std::move(www_authenticate), options);
  if (!resource) co_return unexpected(std::move(resource.error()));

  AuthorizationMetadata out;
  out.protected_resource = std::move(*resource);
  // Without protected-resource metadata, the MCP server's origin is the
  // authorization server's base URL, and its metadata names the issuer.
  const bool at_origin = !out.protected_resource;
  // With protected-resource metadata the first listed authorization server is used and the others
  // are not tried. Without it the path of the server URL is dropped and the origin stands in.
  std::string issuer;
  if (out.protected_resource) {
    issuer = out.protected_resource->authorization_servers.front();
    out.resource = out.protected_resource->resource;
  } else {
    issuer = server->origin;
  }
  if (out.resource.empty()) out.resource = server_url.substr(0, server_url.find('#'));

  const auto candidates = authorization_server_metadata_urls(issuer);
  if (candidates.empty()) {
    co_return unexpected(AuthError(AuthError::Kind::UrlParse, "not an absolute authorization server URL: " + issuer));
  }
  // Tells a server that publishes nothing from one in trouble: 404 and 404 leave this true, while
  // 404 and 503 make it false and so rule out the default endpoints.
  bool none_published = true;  // every place answered 404 Not Found
  for (const auto& url : candidates) {
    auto fetched = co_await fetch_metadata(http, url, options);
    // A failed fetch ends discovery at once, so an unreachable server is not mistaken for one that
    // publishes nothing.
    if (!fetched) co_return unexpected(std::move(fetched.error()));
    if (fetched->status != 200) {
      none_published = none_published && fetched->status == 404;
      continue;
    }
    auto document = parse_document("authorization server metadata", url, fetched->body);
    if (!document) co_return unexpected(std::move(document.error()));
    auto metadata = authorization_server_metadata_from_json(*document);
    if (!metadata) {
      co_return unexpected(AuthError(AuthError::Kind::Metadata, fmt::format("the authorization server metadata at {}: {}",
                                                                            url, metadata.error())));
    }
    // A listed issuer must be confirmed by its own document. At the origin no issuer was announced
    // beforehand, so there is nothing to compare and the name in the document stands.
    if (!at_origin && !same_issuer(metadata->issuer, issuer)) {
      co_return unexpected(AuthError::issuer_mismatch(issuer, metadata->issuer));
    }
    if (auto insecure = insecure_endpoint(*metadata)) co_return unexpected(std::move(*insecure));
    out.server = std::move(*metadata);
    co_return out;
  }
  // A listed authorization server that answers 404 everywhere does not get here and ends in
  // NoAuthorizationSupport. The built endpoints go through the same test as published ones, so a
  // plain http origin passes only on a loopback host.
  if (at_origin && none_published) {
    out.server.issuer = issuer;
    out.server.authorization_endpoint = issuer + "/authorize";
    out.server.token_endpoint = issuer + "/token";
    out.server.registration_endpoint = issuer + "/register";
    out.server.default_endpoints = true;
    if (auto insecure = insecure_endpoint(out.server)) co_return unexpected(std::move(*insecure));
    co_return out;
  }
  co_return unexpected(AuthError(AuthError::Kind::NoAuthorizationSupport));
}

}  // namespace qm::mcp::auth
