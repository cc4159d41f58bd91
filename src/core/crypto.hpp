// Digests (OpenSSL) and secret boxes (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;

Sha256Digest sha256(std::string_view bytes);
Sha384Digest sha384(std::string_view bytes);

std::string hex_lower(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string hex_lower(const std::array<std::uint8_t, N>& digest) {
  return hex_lower(digest.data(), N);
}
inline std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

// Authenticated encryption under a 32-byte key (XSalsa20-Poly1305). The
// sealed form is the 24-byte random nonce followed by the ciphertext.
constexpr std::size_t kSecretBoxKeySize = 32;
std::string secret_box_seal(std::string_view key, std::string_view plaintext);
// nullopt when the key is wrong or the box was altered.
std::optional<std::string> secret_box_open(std::string_view key, std::string_view sealed);

}  // namespace qm
