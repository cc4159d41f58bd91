// OAuth authorization of an upstream server that refused a plain handshake
// because it demands authorization.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/traits.hpp"
#include "gateway/error.hpp"
#include "mcp/http_client.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qm::gateway {

// Authorizes requests to the server at `url`: stored credentials reused or
// refreshed, or new ones obtained in the browser and stored. The result is
// the HTTP client that attaches the access token to every request (and
// refreshes it), for the authorized handshake. One authorization at a time
// per URL. Failures: Auth with a text naming the failed step, or Timeout.
async::Task<Result<std::shared_ptr<mcp::HttpClient>>> authorize_with_oauth(std::optional<std::string> www_authenticate,
                                                                           std::string url,
                                                                           std::shared_ptr<QuillMeshGatewayDB> db);

}  // namespace qm::gateway
