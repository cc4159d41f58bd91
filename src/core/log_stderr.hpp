// Log records on standard error, for the developer tools: one line per
// record, "LEVEL target: message".
#pragma once

#include "core/log.hpp"

#include <map>
#include <string>

namespace qm::log {

// Installs the standard-error sink with `filter`; Off installs nothing.
void log_to_stderr(LevelFilter filter);

// "off", "error", "warn", "info", "debug", "trace": the tools' --log-level values.
const std::map<std::string, LevelFilter>& level_filter_names();

}  // namespace qm::log
