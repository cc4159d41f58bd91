/*
 * Reads string and integer arguments strictly, without converting between types, and words the
 * rejection that take_argument builds from a reader's error.
 */
#include "desktop/commands/command.hpp"

#include <limits>

namespace qm::desktop {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Expected<std::string, std::string> ArgReader<std::string>::read(const json::Value& value) {
  if (!value.is_string()) return unexpected(json::invalid_type(value, "a string"));
  return value.get<std::string>();
}

// An integer in the signed 64-bit range: 5.0 and 1e3 are numbers of another type.
Expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(const json::Value& value) {
  if (value.is_number_unsigned()) {
    // Compared as unsigned before the signed read, which could not hold a larger value:
    // 9223372036854775807 passes, 9223372036854775808 is rejected with its digits in the text.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return unexpected(fmt::format("invalid value: integer `{}`, expected i64", value.get<std::uint64_t>()));
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return unexpected(json::invalid_type(value, "i64"));
}

}  // namespace qm::desktop
