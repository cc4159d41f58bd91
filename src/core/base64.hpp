// Base64 (libsodium): standard alphabet with padding, and the URL-safe
// alphabet without padding (PKCE, JWT-style tokens).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);  // strict: padded, no whitespace

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qm
