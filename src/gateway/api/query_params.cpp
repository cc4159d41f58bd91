/*
 * Consumes the query from the front, one piece per pass, and gives up on the whole query at the
 * first name that reduces to nothing.
 */
#include "gateway/api/query_params.hpp"

#include "core/text.hpp"

namespace qm::gateway::api {

namespace {

std::string decode(std::string_view text) { return to_valid_utf8(percent_decode(text, true)); }

}  // namespace

std::optional<QueryParams> parse_query_params(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name = decode(piece.substr(0, eq));
    // The cut comes after decoding, so an escaped bracket counts too: "a%5Bb%5D=1" is stored under
    // "a".
    name.resize(std::min(name.find_first_of(".["), name.size()));
    if (name.empty()) return std::nullopt;
    params.try_emplace(std::move(name), eq == std::string_view::npos ? std::string{} : decode(piece.substr(eq + 1)));
  }
  return params;
}

}  // namespace qm::gateway::api
