// The two fixed routes of the local server: GET /health and GET /status,
// each 200 with a constant ApiResponse body ({"success","message","data"} in
// that order, compact).
#pragma once

#include "core/http_answer.hpp"

namespace qm::gateway::api {

HttpAnswer health_answer();
HttpAnswer status_answer();

}  // namespace qm::gateway::api
