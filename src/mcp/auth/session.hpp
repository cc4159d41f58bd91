// One authorization in the browser, as a state object around its manager:
// unauthorized, then started (the authorization URL is known), then
// authorized once the callback has been handled.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "mcp/auth/error.hpp"
#include "mcp/auth/manager.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qm::mcp::auth {

class AuthorizationSession {
 public:
  explicit AuthorizationSession(std::shared_ptr<AuthorizationManager> manager);

  // Registers a client when needed and prepares the authorization URL.
  async::Task<Expected<void, AuthError>> start_authorization(AuthorizationRequest request);
  // Internal unless an authorization has been started and not completed.
  Expected<std::string, AuthError> authorization_url() const;
  // Checks the callback, exchanges its code and saves the credentials.
  async::Task<Expected<void, AuthError>> handle_callback(std::string callback_url);
  // The manager once authorized, else null.
  std::shared_ptr<AuthorizationManager> take_authorized_manager();

 private:
  enum class Stage { Unauthorized, Started, Authorized };
  std::shared_ptr<AuthorizationManager> manager_;
  Stage stage_ = Stage::Unauthorized;
  std::optional<PendingAuthorization> pending_;
};

}  // namespace qm::mcp::auth
