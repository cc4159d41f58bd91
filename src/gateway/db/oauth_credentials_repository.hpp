// OAuthCredentialsRepository: the stored OAuth credentials of upstream
// servers, keyed by the url_hash of the server URL, in the storage
// (gateway/db/storage.hpp, whose calling contract every operation here
// keeps).
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/model/oauth_credentials.hpp"

#include <optional>
#include <string>

namespace qm::gateway {

class OAuthCredentialsRepository {
 public:
  virtual ~OAuthCredentialsRepository() = default;

  // Absent when nothing usable is stored for the hash.
  virtual async::Task<Result<std::optional<OAuthCredentials>>> load_oauth_credentials(std::string url_hash) = 0;
  // Stores the credentials under the hash of `url`, with the URL beside them.
  virtual async::Task<Result<void>> save_oauth_credentials(std::string url, OAuthCredentials credentials) = 0;
  // Succeeds whether or not a row was there.
  virtual async::Task<Result<void>> delete_oauth_credentials(std::string url_hash) = 0;
};

}  // namespace qm::gateway
