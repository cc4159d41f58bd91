// The gateway's server-template operations: the built-in server definitions
// a new server can start from. Both only read and hand the storage's answer
// on unchanged.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/model/client_records.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qm::gateway {

// Every template, ordered by name (byte order).
async::Task<Result<std::vector<ServerTemplate>>> get_server_templates(const QuillMeshGateway& gateway);

// The template whose key is `key` exactly; DbNotFound ("Template", key) when
// none is.
async::Task<Result<ServerTemplate>> get_server_template_by_key(const QuillMeshGateway& gateway,
                                                               std::string key);

}  // namespace qm::gateway
