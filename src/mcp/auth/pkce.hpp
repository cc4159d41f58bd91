// PKCE (RFC 7636) with the S256 method, and the state value of an
// authorization request, both from the system's cryptographic random source.
#pragma once

#include <string>
#include <string_view>

namespace qm::mcp::auth {

struct Pkce {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url of the verifier's SHA-256
};

Pkce make_pkce();
std::string pkce_s256_challenge(std::string_view verifier);

// 256 random bits as base64url text.
std::string make_state();

}  // namespace qm::mcp::auth
