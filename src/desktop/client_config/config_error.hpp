// The one failure of the client configuration component: the text of a
// `Configuration` error ("Failed to parse config: expected value at line 1
// column 1"). The command layer wraps it as GatewayError::Configuration. No
// message ever holds a byte of the file: other servers' `env` values in it
// are API keys.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace qm::desktop::client_config {

struct ConfigError {
  std::string message;
  // The file is fine, only busy: it kept changing while it was edited, or
  // another program held it open for writing. Nothing was written, and the
  // same edit may well succeed a moment later.
  bool try_again = false;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The start of every message about a file that could not be read.
inline constexpr std::string_view kReadFailed = "Failed to read config file: ";

template <class T>
using ConfigResult = Expected<T, ConfigError>;

}  // namespace qm::desktop::client_config
