/*
 * Draws random bytes from libsodium, passing through ensure_sodium before each draw.
 */
#include "core/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace qm {

void ensure_sodium() {
  // The static's initialiser runs once even if threads race here. sodium_init returns 1 when
  // already initialised, so only negative values count as failure.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

void random_bytes(void* out, std::size_t size) {
  ensure_sodium();
  randombytes_buf(out, size);
}

std::uint64_t random_u64() {
  std::uint64_t value;
  random_bytes(&value, sizeof value);
  return value;
}

std::string random_string_bytes(std::size_t size) {
  std::string out(size, '\0');
  random_bytes(out.data(), out.size());
  return out;
}

}  // namespace qm
