// The publication date of a release: an RFC 3339 date-time, shown in UTC.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace qm::desktop::update {

// "2025-03-01T23:30:00+02:00" -> "2025-03-01T21:30:00Z": the time moved to
// UTC by its offset, fractions of a second dropped, in the form
// YYYY-MM-DDTHH:MM:SSZ. A leap second (:60) stays. The error says why the
// text is no RFC 3339 date-time (or falls outside the years 0000 to 9999 in UTC).
Expected<std::string, std::string> release_date_utc(std::string_view text);

}  // namespace qm::desktop::update
