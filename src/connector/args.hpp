// The bridge's command line: `--client-id` and `--ws-url`, both optional, plus
// the standard help and version flags.
#pragma once

#include "core/local_endpoint.hpp"
#include "core/result.hpp"

#include <iosfwd>
#include <string>
#include <vector>

namespace qm::connector {

inline constexpr const char* kDefaultClientId = "default_client_id";

struct Args {
  std::string client_id = kDefaultClientId;
  std::string ws_url = default_ws_url();
};

// Parses the full command line (argv[0] first; its file-name part names the
// program in the usage line). On help or version the text goes to `out` and
// the error holds exit status 0; on a usage error the report goes to `err`
// and the error holds status 2. Both streams are flushed. The URL is not
// checked here but for its port: one that no connection can be made to (over
// 65535, 0, not a number) is a usage error.
Expected<Args, int> parse_connector_args(const std::vector<std::string>& argv, std::ostream& out,
                                         std::ostream& err);

}  // namespace qm::connector
