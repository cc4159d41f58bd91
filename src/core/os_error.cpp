/*
 * Takes the wording from std::system_category and appends the number in parentheses.
 */
#include "core/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qm {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

}  // namespace qm
