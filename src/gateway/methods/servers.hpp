// The gateway's server operations for the command layer.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/model/server_form.hpp"
#include "gateway/model/server_record.hpp"

#include <chrono>
#include <memory>

namespace qm::gateway {

// Checks the form (lengths first; then, only when they pass, the transport:
// "http" needs an absolute URL, "stdio" a command, anything else is no
// transport), then connects and lists the server under `timeout`, which
// starts after the checks. Findings are Validation errors; a discovery that
// runs out of time is abandoned (its process, connection and authorization
// with it), logged, recorded as "server.discovery.timeout" and answered with
// Timeout "Discovery timed out after {} seconds". The time is the gateway's
// setting (30 s; tests shorten it).
async::Task<Result<DiscoveredOnServer>> discover_server_resources(std::shared_ptr<QuillMeshGateway> gateway,
                                                                  ServerFormData form);

// The transport checks alone: the finding, if any.
std::optional<ValidationDetail> check_server_transport(const ServerFormData& form);

}  // namespace qm::gateway
