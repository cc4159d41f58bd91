// Cryptographically secure randomness (libsodium).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm {

void random_bytes(void* out, std::size_t size);
std::uint64_t random_u64();
std::string random_string_bytes(std::size_t size);

// libsodium's own initialisation; every user of libsodium calls it first.
// Thread-safe and idempotent; aborts the process if libsodium cannot start.
void ensure_sodium();

}  // namespace qm
