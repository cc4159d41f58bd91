// Semantic versions (SemVer 2.0.0): parsing, the canonical text, and the order
// in which the updater decides whether a release is newer.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;

  // "major.minor.patch", then "-pre" and "+build" when present.
  std::string to_string() const;
};

// Exactly one version as SemVer 2.0.0 writes it (no leading "v", no blanks,
// numbers without leading zeros). The error says what is wrong.
Expected<Version, std::string> parse_version(std::string_view text);

// SemVer precedence: <0, 0 or >0. Build parts do not count.
int compare_precedence(const Version& a, const Version& b);

// True when `candidate` ranks strictly above `running`: by precedence, and
// when that ties, by the build parts compared identifier by identifier as
// pre-release identifiers are, a version without build part ranking lowest
// ("1.2.0+2" is newer than "1.2.0").
bool is_newer(const Version& candidate, const Version& running);

}  // namespace qm::desktop::update
