// What every command gets as its state: the gateway, and the program's
// handles that some commands need besides it. Built once by the program's
// start-up and shared by every call.
#pragma once

#include "gateway/gateway.hpp"

#include <memory>

namespace qm::desktop {

struct AppState {
  std::shared_ptr<gateway::QuillMeshGateway> gateway;
};

}  // namespace qm::desktop
