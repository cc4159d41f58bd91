// The bridge's standard output: one line per message from the gateway.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace qm::connector {

// Writes `text` and one line feed to `fd`, all of it, unbuffered. The error is
// the system's text for the failure, e.g. "Broken pipe (os error 32)".
Expected<void, std::string> write_line(int fd, std::string_view text);

}  // namespace qm::connector
