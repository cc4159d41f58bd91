/*
 * Takes one authorization through its stages: starting it stores what the manager prepared, the
 * callback uses that up, and the manager is then handed over. The steps after the start check the
 * stage first, so a call out of order gets an error or a null pointer.
 */
#include "mcp/auth/session.hpp"

namespace qm::mcp::auth {

AuthorizationSession::AuthorizationSession(std::shared_ptr<AuthorizationManager> manager)
    : manager_(std::move(manager)) {}

async::Task<Expected<void, AuthError>> AuthorizationSession::start_authorization(AuthorizationRequest request) {
  auto pending = co_await manager_->begin_authorization(std::move(request));
  if (!pending) co_return unexpected(std::move(pending.error()));
  pending_ = std::move(*pending);
  stage_ = Stage::Started;
  co_return Expected<void, AuthError>();
}

Expected<std::string, AuthError> AuthorizationSession::authorization_url() const {
  if (stage_ != Stage::Started || !pending_) {
    return unexpected(AuthError(AuthError::Kind::Internal, "no authorization has been started"));
  }
  return pending_->authorization_url;
}

async::Task<Expected<void, AuthError>> AuthorizationSession::handle_callback(std::string callback_url) {
  if (stage_ != Stage::Started || !pending_) {
    co_return unexpected(AuthError(AuthError::Kind::Internal, "no authorization is waiting for a callback"));
  }
  // Passes a copy, so a failed exchange leaves pending_ and the Started stage in place for another
  // callback.
  auto done = co_await manager_->complete_authorization(*pending_, std::move(callback_url));
  if (!done) co_return done;
  pending_.reset();  // a code and its verifier serve once
  stage_ = Stage::Authorized;
  co_return done;
}

std::shared_ptr<AuthorizationManager> AuthorizationSession::take_authorized_manager() {
  if (stage_ != Stage::Authorized) return nullptr;
  // Leaving Authorized makes a second call return null.
  stage_ = Stage::Unauthorized;
  return std::move(manager_);
}

}  // namespace qm::mcp::auth
