// The gateway's server operations for the command layer: listing, reading,
// saving, removing and discovering servers.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/model/server_form.hpp"
#include "gateway/model/server_record.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

// Every stored server, already written: a JSON array of serialize_server_record
// texts.
struct ServerListing {
  std::string json;
};

// Every stored server in the order of creation (rows that cannot be read are
// left out by the storage, with a warning).
async::Task<Result<ServerListing>> get_servers(const QuillMeshGateway& gateway);

// The server whose id is `id` exactly; DbNotFound ("Server", id) when none is.
async::Task<Result<ServerRecord>> get_server(const QuillMeshGateway& gateway, std::string id);

// Checks the form (check_server_save_form), then creates the server (no id)
// or replaces the one with `request.id` (any text, the empty one included),
// and records "server.created" / "server.updated" with {id, name, transport}
// or, when the write fails, "server.create.failed" / "server.update.failed"
// with {error, id, name} (id null for an insert) before logging
// "Failed to save server: {}". A failed check writes and records nothing.
async::Task<Result<SaveServerResponse>> save_server(const QuillMeshGateway& gateway,
                                                    SaveServerRequest request);

// Deletes the server and its associations, then records "server.deleted"
// ("Server ID: {id}") or, on failure, "server.delete.failed"
// ("Server ID {id}: {error}") before logging "Failed to remove server: {}".
async::Task<Result<void>> remove_server(const QuillMeshGateway& gateway, std::string id);

// Checks the form (lengths first; then, only when they pass, the transport:
// "http" needs an absolute URL, "stdio" a command, anything else is no
// transport), then connects and lists the server under `timeout`, which
// starts after the checks. Findings are Validation errors; a discovery that
// runs out of time is abandoned (its process, connection and authorization
// with it), logged, recorded as "server.discovery.timeout" and answered with
// Timeout "Discovery timed out after {} seconds". The time is the gateway's
// setting (30 s; tests shorten it).
async::Task<Result<DiscoveredOnServer>> discover_server_resources(const QuillMeshGateway& gateway,
                                                                  ServerFormData form);

// The transport checks alone: "Invalid transport type specified" for a
// transport other than "http" and "stdio" (byte for byte), else the URL or
// command finding of that transport, if any.
std::optional<ValidationDetail> check_server_transport(const ServerFormData& form);

// The checks of a save, in three stages that each end the checking when they
// find anything: the declared lengths (name, transport); the transport name
// alone (one finding); then every finding of the URL or command, of each env
// entry ("stdio" only: blank name, a name not made of A-Z and "_", blank
// value) and of a discovery without any tool, prompt, resource or resource
// template (a finding about the whole form). The Validation error, or none.
std::optional<GatewayError> check_server_save_form(const ServerFormData& form);

}  // namespace qm::gateway
