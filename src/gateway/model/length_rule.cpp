/*
 * Records at most one finding per call: the minimum is tested first, and both bounds are
 * inclusive, so with 2 and 50 a 50-byte text passes.
 */
#include "gateway/model/length_rule.hpp"

#include <fmt/format.h>

namespace qm::gateway::detail {

void check_length(ValidationReport& report, std::string field, std::string_view text, std::size_t min,
                  std::optional<std::size_t> max) {
  if (text.size() < min)
    report.add({std::move(field)}, fmt::format("length is lower than {}", min));
  else if (max && text.size() > *max)
    report.add({std::move(field)}, fmt::format("length is greater than {}", *max));
}

}  // namespace qm::gateway::detail
