/*
 * Turns random bytes into base64url text and hashes a verifier's text, not its raw bytes, into the
 * challenge.
 */
#include "mcp/auth/pkce.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/random.hpp"

namespace qm::mcp::auth {

namespace {
// 32 bytes encode to 43 characters, the shortest verifier that PKCE accepts.
constexpr std::size_t kRandomBytes = 32;
}

std::string pkce_s256_challenge(std::string_view verifier) {
  const auto digest = sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Pkce make_pkce() {
  Pkce out;
  out.verifier = base64url_encode(random_string_bytes(kRandomBytes));
  out.challenge = pkce_s256_challenge(out.verifier);
  return out;
}

std::string make_state() { return base64url_encode(random_string_bytes(kRandomBytes)); }

}  // namespace qm::mcp::auth
