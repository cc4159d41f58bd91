// Stand-in until the OAuth flow exists: every authorization fails.
#include "gateway/oauth/authorizer.hpp"

namespace qm::gateway {

async::Task<Result<std::shared_ptr<mcp::HttpClient>>> authorize_with_oauth(std::optional<std::string>, std::string,
                                                                           std::shared_ptr<QuillMeshGatewayDB>) {
  co_return unexpected(GatewayError::auth("OAuth authorization is not available yet"));
}

}  // namespace qm::gateway
