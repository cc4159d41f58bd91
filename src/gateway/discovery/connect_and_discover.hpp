// One connection to a server that is still being defined: connected exactly
// as a proxy connects a configured server (OAuth included), listed, recorded
// as a "server.discovered" event, and released again.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/event_repository.hpp"
#include "gateway/db/oauth_credentials_repository.hpp"
#include "gateway/error.hpp"
#include "gateway/model/server_form.hpp"
#include "gateway/model/server_record.hpp"

#include <memory>

namespace qm::gateway {

struct OAuthFlowSettings;

// The record a discovery connects: id "discovery-test", the form's members,
// both times one reading of the clock in whole milliseconds. Never stored.
ServerRecord discovery_record(const ServerFormData& form);

// Connection failures become Connection "Failed to connect to server: {}",
// listing failures Discovery "Failed to discover resources: {}", each around
// the inner error's display text. The event "server.discovered" goes to
// `events` (a failure to store it is ignored); a server that authorizes keeps
// its credentials in `credentials`.
// No time limit of its own; abandoning it releases the connection.
// `oauth` null: the product's OAuth settings.
async::Task<Result<DiscoveredOnServer>> connect_and_discover(std::shared_ptr<EventRepository> events,
                                                             std::shared_ptr<OAuthCredentialsRepository> credentials,
                                                             ServerFormData form,
                                                             std::shared_ptr<const OAuthFlowSettings> oauth = nullptr);

}  // namespace qm::gateway
