// The storage: the one way in which the gateway and the desktop program read
// and write stored state. QuillMeshGatewayDB declares nothing of its own: it
// is the six repositories, one per table family, in this order:
//   ServerRepository            servers             server_repository.hpp
//   ClientRepository            clients, templates  client_repository.hpp
//   AssociationRepository       client_servers      association_repository.hpp
//   EventRepository             system_events       event_repository.hpp
//   ServerTemplateRepository    server_templates    server_template_repository.hpp
//   OAuthCredentialsRepository  oauth_credentials   oauth_credentials_repository.hpp
// The gateway holds the one store (SqliteGatewayDb, sqlite_gateway_db.hpp);
// every other user takes the repository it calls.
//
// Calling contract of every operation: it is a lazily started task: calling
// it only packages the arguments; the work happens while the caller awaits
// it, on any thread. An operation that is abandoned (never awaited, or
// cancelled while it waits) leaves no partial change: the two that run a
// transaction, delete_server and set_client_servers, roll it back. An
// implementation is shared by many tasks at once and keeps no per-call state.
#pragma once

#include "gateway/db/association_repository.hpp"
#include "gateway/db/client_repository.hpp"
#include "gateway/db/event_repository.hpp"
#include "gateway/db/oauth_credentials_repository.hpp"
#include "gateway/db/server_repository.hpp"
#include "gateway/db/server_template_repository.hpp"

namespace qm::gateway {

class QuillMeshGatewayDB : public ServerRepository,
                           public ClientRepository,
                           public AssociationRepository,
                           public EventRepository,
                           public ServerTemplateRepository,
                           public OAuthCredentialsRepository {};

}  // namespace qm::gateway
