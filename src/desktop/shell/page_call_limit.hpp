// The largest call the page may make: the JSON text of its arguments is at
// most 64 MiB. A larger call is answered, before anything parses it, with a
// failure envelope (code "PAYLOAD_TOO_LARGE"), as any command's failure is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::desktop::shell {

inline constexpr std::size_t kMaxCallBytes = 64 * 1024 * 1024;

// True when arguments of `bytes` bytes (UTF-8) are more than a call may carry.
constexpr bool call_too_large(std::size_t bytes) { return bytes > kMaxCallBytes; }

// The envelope text answering a call of `name` whose arguments are too large.
std::string oversized_call_answer(std::string_view name);

}  // namespace qm::desktop::shell
