// The declared length rule of a text field, counted in UTF-8 bytes without
// trimming: "length is lower than {min}" / "length is greater than {max}".
#pragma once

#include "gateway/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway::detail {

void check_length(ValidationReport& report, std::string field, std::string_view text, std::size_t min,
                  std::optional<std::size_t> max = std::nullopt);

}  // namespace qm::gateway::detail
