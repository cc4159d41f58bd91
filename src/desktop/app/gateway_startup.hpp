// The desktop program's start-up hook and shutdown, on the gateway host: the
// gateway built in the data folder, the local server as a task, and the
// application state the commands use. Nothing else in the program starts the
// gateway.
#pragma once

#include "core/local_endpoint.hpp"
#include "core/result.hpp"
#include "desktop/commands/app_state.hpp"
#include "gateway/host/gateway_host.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qm::desktop {

class GatewayStartup {
 public:
  explicit GatewayStartup(std::uint16_t port = kLocalServerPort);
  ~GatewayStartup();  // stop()
  GatewayStartup(const GatewayStartup&) = delete;
  GatewayStartup& operator=(const GatewayStartup&) = delete;

  // The start-up hook's work, in order, with its records (target "app_lib"):
  // the data folder (failing with its error text, unrecorded); "Gateway
  // storage base path: {quoted path}"; "Initializing QuillMeshGateway...";
  // the gateway built (failing with the constructor's text after "CRITICAL:
  // Gateway initialization failed: {}"); "QuillMeshGateway initialized
  // successfully."; the local server started as a task (which records
  // "Gateway started successfully" and then "REST API server initialized on
  // {address}", the address it is bound to, once it listens, or "Error
  // starting gateway: {}" and ends; the program goes on without it);
  // "Application started successfully".
  // REQUIRES: called once, from a thread outside the runtime.
  Expected<void, std::string> start(const Expected<std::filesystem::path, std::string>& data_dir,
                                    gateway::GatewaySettings settings = {});

  gateway::GatewayHost& host() { return host_; }
  // The commands' state: null before start() has succeeded and after stop().
  AppState* state() const { return state_.get(); }

  // The host's two-stage shutdown: the commands still running, the local
  // server with each of its connections and their upstream servers end
  // (the server records "Gateway stopped"), then the runtime stops.
  // Idempotent.
  void stop();

 private:
  const std::uint16_t port_;
  gateway::GatewayHost host_;
  std::unique_ptr<AppState> state_;
};

}  // namespace qm::desktop
