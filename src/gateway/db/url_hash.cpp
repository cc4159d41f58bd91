/*
 * Hashes the URL's bytes with the core SHA-256 helper.
 */
#include "gateway/db/url_hash.hpp"

#include "core/crypto.hpp"

namespace qm::gateway {

std::string url_hash(std::string_view url) { return sha256_hex(url); }

}  // namespace qm::gateway
