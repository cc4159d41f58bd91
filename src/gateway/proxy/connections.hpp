// A proxy's table of connected upstream servers, keyed by server id: one
// lookup or one insert at a time, never held across an upstream call. An
// insert under an id already there replaces (and releases) that server.
#pragma once

#include "core/async/locked_map.hpp"

#include <memory>
#include <string>

namespace qm::gateway {

struct UpstreamServer;

using ConnectionTable = async::LockedMap<std::string, std::shared_ptr<UpstreamServer>>;

}  // namespace qm::gateway
