// The connection parameters of a WebSocket route request, read leniently from
// its query string the way web forms encode them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway::api {

using QueryParams = std::map<std::string, std::string>;

// Cuts the query at '&' and each piece at its first '=' (no '=': empty value);
// decodes '+' as a space and %XX escapes (a '%' without two hex digits stays),
// invalid UTF-8 becoming U+FFFD. The key is the name's first component (up to
// '.' or '['), and the first value of a key wins. Empty pieces are skipped.
// nullopt when a name has no first component ("=x", ".a=1"): such a query
// cannot be read into the map.
std::optional<QueryParams> parse_query_params(std::string_view query);

}  // namespace qm::gateway::api
