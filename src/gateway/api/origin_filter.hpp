// The cross-origin filter in front of every route: no web page in a browser
// may reach the gateway, so any request that names an Origin is refused.
#pragma once

#include <optional>
#include <string_view>

namespace qm::gateway::api {

enum class OriginVerdict {
  Pass,        // no Origin header: not a cross-origin request
  BadRequest,  // 400: the Origin (or a preflight's Access-Control-Request-Method) does not parse
  Forbidden,   // 403: any origin that parses, "null" included
};

// `origin` and `request_method` are the first values of the Origin and
// Access-Control-Request-Method headers, when present; the latter is looked at
// only for OPTIONS requests.
OriginVerdict check_origin(std::optional<std::string_view> origin, bool is_options,
                           std::optional<std::string_view> request_method);

}  // namespace qm::gateway::api
