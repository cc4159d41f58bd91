// UUID texts in the lower-case hyphenated form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  std::string to_string() const;  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case
  int version() const { return bytes[6] >> 4; }
  // Milliseconds since the Unix epoch held by a version 7 UUID.
  std::uint64_t v7_unix_millis() const;

  static std::optional<Uuid> parse(std::string_view text);  // hyphenated form, either case
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Random UUID (version 4).
Uuid uuid_v4();
// Time-ordered UUID (version 7). Strictly increasing within the process, also
// within one millisecond and when the system clock steps back.
Uuid uuid_v7();

inline std::string uuid_v4_string() { return uuid_v4().to_string(); }
inline std::string uuid_v7_string() { return uuid_v7().to_string(); }

}  // namespace qm
