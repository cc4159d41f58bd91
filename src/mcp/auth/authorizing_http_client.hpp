// An HTTP client that authorizes every request with its manager's access
// token ("Authorization: Bearer ..."), refreshing the token when it is about
// to expire. Without a usable token a request is not sent: it fails with the
// transport's AuthorizationRequired error.
#pragma once

#include "mcp/auth/manager.hpp"
#include "mcp/http_client.hpp"

#include <memory>

namespace qm::mcp::auth {

std::shared_ptr<HttpClient> make_authorizing_http_client(std::shared_ptr<HttpClient> inner,
                                                         std::shared_ptr<AuthorizationManager> manager);

}  // namespace qm::mcp::auth
