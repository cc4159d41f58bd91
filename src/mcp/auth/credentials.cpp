/*
 * Reads the JSON answer of a token endpoint into a TokenResponse, or returns a text that says what
 * is wrong with it. The members are walked once in whatever order they come, and the first one of
 * a wrong type ends the read. The required members are checked after the walk; then the type is
 * lower-cased and the scope text split.
 */
#include "mcp/auth/credentials.hpp"

#include "core/json/read_errors.hpp"
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qm::mcp::auth {

namespace {

// The root locale keeps the result the same on every machine; under Turkish rules an "I" would
// become a dotless i.
std::string to_lower(const std::string& text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}


std::optional<std::string> read_text(const json::Value& value, std::string& out) {
  if (!value.is_string()) return json::invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_optional_text(const json::Value& value, std::optional<std::string>& out) {
  out.reset();
  if (value.is_null()) return std::nullopt;
  return read_text(value, out.emplace());
}

}  // namespace

Expected<TokenResponse, std::string> token_response_from_json(const json::Value& value) {
  if (!value.is_object()) return unexpected(json::invalid_type(value, "struct TokenResponse"));
  TokenResponse token;
  std::optional<std::string> scope;
  bool has_access_token = false;
  bool has_token_type = false;
  for (const auto& [key, member] : value.items()) {
    std::optional<std::string> fault;
    if (key == "access_token") {
      has_access_token = true;
      fault = read_text(member, token.access_token);
    } else if (key == "token_type") {
      has_token_type = true;
      fault = read_text(member, token.token_type);
    } else if (key == "expires_in") {
      token.expires_in.reset();
      // A signed number is admitted only from 0 up, because reading -1 as unsigned would wrap into
      // an enormous lifetime.
      if (member.is_number_unsigned() || (member.is_number_integer() && member.get<std::int64_t>() >= 0)) {
        token.expires_in = member.get<std::uint64_t>();
      } else if (!member.is_null()) {
        fault = json::invalid_type(member, "a non-negative integer");
      }
    } else if (key == "refresh_token") {
      fault = read_optional_text(member, token.refresh_token);
    } else if (key == "scope") {
      fault = read_optional_text(member, scope);
    } else {
      token.extra[key] = member;
    }
    if (fault) return unexpected(std::move(*fault));
  }
  if (!has_access_token) return unexpected(json::missing_field("access_token"));
  if (!has_token_type) return unexpected(json::missing_field("token_type"));
  token.token_type = to_lower(token.token_type);
  if (scope) {
    // "read write" becomes two entries; without a scope text the field stays unset, which callers
    // tell apart from an empty list.
    const auto parts = qm::split(*scope, ' ');
    token.scope.emplace(parts.begin(), parts.end());
  }
  return token;
}

}  // namespace qm::mcp::auth
