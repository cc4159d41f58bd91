// What every command gets as its state: the gateway, and the program's
// handles that some commands need besides it. Built once by the program's
// start-up and shared by every call.
#pragma once

#include "desktop/clients/client_files.hpp"
#include "gateway/gateway.hpp"

#include <memory>

namespace qm::desktop {

struct AppState {
  std::shared_ptr<gateway::QuillMeshGateway> gateway;
  // The client commands' platform provider, file and scan locks, and file
  // threads; start-up sets clients::default_client_files(), tests their own.
  clients::ClientFiles client_files;
};

}  // namespace qm::desktop
