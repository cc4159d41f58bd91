// The gateway's operations on which servers each client application may use.
// Neither checks that the client or the servers exist: the storage's foreign
// keys refuse an association with an unknown one.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/model/client_records.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qm::gateway {

// The ids of the client's servers, in no promised order; none for an
// unknown client. The empty id is a Validation error at "id".
async::Task<Result<std::vector<std::string>>> get_client_server_ids(const QuillMeshGateway& gateway,
                                                                    std::string client_id);

// Replaces the client's whole set by `request.server_ids` in one transaction,
// then records "client.servers.updated" {client_id, server_count, server_ids}
// or, when the replacement fails (the previous set stays),
// "client.servers.update.failed" {client_id, error} before logging the
// failure. An empty client id is a Validation error at "client_id", checked
// before anything else.
async::Task<Result<void>> set_client_server_ids(const QuillMeshGateway& gateway,
                                                SetClientServerIdsRequest request);

}  // namespace qm::gateway
