/*
 * Turns an OAuth client record into JSON text and back. Writing streams the members through a
 * json::Writer in a fixed order, with a helper for the nested token response; reading parses the
 * text into a value first and then fills the record's fields through a table of members. The two
 * sides differ in strictness: the writer puts out client_id through issuer every time, while the
 * reader demands only client_id.
 */
#include "gateway/model/oauth_credentials.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/json/record_reader.hpp"

#include <algorithm>
#include <array>

namespace qm::gateway {

namespace {

// The names write_token_response writes itself. A member added there belongs here too, or an extra
// of the same name would appear twice in the object.
constexpr std::array<std::string_view, 5> kTokenMembers = {"access_token", "token_type", "expires_in", "refresh_token",
                                                           "scope"};

// The space goes before every part but the first, so "read" and "write" give "read write", and an
// empty list gives an empty string.
std::string join_with_spaces(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += ' ';
    joined += parts[i];
  }
  return joined;
}

void write_token_response(json::Writer& writer, const OAuthTokenResponse& token) {
  writer.begin_object();
  writer.key("access_token").string(token.access_token);
  writer.key("token_type").string(token.token_type);
  if (token.expires_in) writer.key("expires_in").u64(*token.expires_in);
  if (token.refresh_token) writer.key("refresh_token").string(*token.refresh_token);
  // Presence decides, not content: a scope list that is present but empty is still written, as an
  // empty string.
  if (token.scope) writer.key("scope").string(join_with_spaces(*token.scope));
  for (const auto& [key, value] : token.extra) {
    // A known name among the extras would be written twice.
    if (std::find(kTokenMembers.begin(), kTokenMembers.end(), key) != kTokenMembers.end()) continue;
    writer.key(key).value(value);
  }
  writer.end_object();
}

}  // namespace

void serialize_oauth_credentials(const OAuthCredentials& credentials, std::string& out) {
  json::Writer writer(out);
  writer.begin_object();
  writer.key("client_id").string(credentials.client_id);
  writer.key("token_response");
  if (credentials.token_response)
    write_token_response(writer, *credentials.token_response);
  else
    writer.null();
  writer.key("granted_scopes").begin_array();
  for (const auto& scope : credentials.granted_scopes) writer.string(scope);
  writer.end_array();
  writer.key("token_received_at");
  if (credentials.token_received_at)
    writer.u64(*credentials.token_received_at);
  else
    writer.null();
  writer.key("issuer").string(credentials.issuer);
  // A confidential client's; left out for a public one, whose record stays
  // as builds before them wrote it.
  if (credentials.client_secret) writer.key("client_secret").string(*credentials.client_secret);
  if (credentials.token_endpoint_auth_method) {
    writer.key("token_endpoint_auth_method").string(*credentials.token_endpoint_auth_method);
  }
  writer.end_object();
}

Expected<OAuthCredentials, std::string> deserialize_oauth_credentials(std::string_view json_text) {
  json::ParseOptions options;
  // Depth 1 is the record's own object, so a second "client_id" already fails the parse and comes
  // back as the parse error's text.
  options.reject_duplicates_depth = 1;
  auto value = json::parse(json_text, options);
  if (!value) return unexpected(value.error().to_string());

  OAuthCredentials credentials;
  // The flag marks a required member. The readers write straight into `credentials`, so it must be
  // declared before the table and stay in place until read_record has run.
  const json::RecordMember members[] = {
      {"client_id", true, json::text_member(credentials.client_id)},
      {"token_response", false,
       json::optional_parsed_member(credentials.token_response, mcp::auth::token_response_from_json)},
      {"granted_scopes", false, json::text_list_member(credentials.granted_scopes)},
      {"token_received_at", false, json::optional_u64_member(credentials.token_received_at)},
      {"issuer", false, json::optional_text_member(credentials.issuer)},
      {"client_secret", false, json::optional_text_member(credentials.client_secret)},
      {"token_endpoint_auth_method", false, json::optional_text_member(credentials.token_endpoint_auth_method)},
  };
  // Unknown members are skipped, so the next save no longer writes them.
  if (auto fault = json::read_record(*value, "OAuthCredentials", members)) return unexpected(std::move(*fault));
  return credentials;
}

}  // namespace qm::gateway
