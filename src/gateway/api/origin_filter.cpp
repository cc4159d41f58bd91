/*
 * Refuses every request that carries an Origin; parsing the value only chooses between BadRequest
 * and Forbidden.
 */
#include "gateway/api/origin_filter.hpp"

#include "core/text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

namespace qm::gateway::api {

namespace {

// Schemes whose URLs always name a host.
constexpr std::array<std::string_view, 5> kHostSchemes{"http", "https", "ws", "wss", "ftp"};

bool is_origin(std::string_view text) {
  // "null" has no scheme, so the URI parser below would reject it.
  if (text == "null") return true;
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  const std::string scheme = ascii_lower(url->scheme());
  const bool needs_host = std::find(kHostSchemes.begin(), kHostSchemes.end(), scheme) != kHostSchemes.end();
  return !needs_host || !url->encoded_host().empty();
}

// An HTTP method is a token (RFC 9110, 5.6.2).
bool is_method(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace

OriginVerdict check_origin(std::optional<std::string_view> origin, bool is_options,
                           std::optional<std::string_view> request_method) {
  if (!origin) return OriginVerdict::Pass;
  if (!is_origin(*origin)) return OriginVerdict::BadRequest;
  // Reached only with an origin that parses, so this turns a 403 into a 400. An OPTIONS request
  // without the method header stays Forbidden, while an empty method value is a BadRequest.
  if (is_options && request_method && !is_method(*request_method)) return OriginVerdict::BadRequest;
  return OriginVerdict::Forbidden;
}

}  // namespace qm::gateway::api
