/*
 * Walks the stored clients one after another: each distinct file gets its lock key, a try at the
 * path lock, then the clearing on the file pool. Each step is awaited before the next, and a
 * failure for one file is logged without ending the walk.
 */
#include "desktop/clients/edit_leftovers.hpp"

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/text.hpp"
#include "desktop/client_config/config_file.hpp"

#include <set>
#include <string>
#include <utility>

#define QM_LOG_MODULE_PATH "qm_gateway::methods::clients"

namespace qm::desktop::clients {

namespace {
// A stored id as a log line may show it (the log escapes control characters itself).
std::string shown_id(const std::string& id) { return to_valid_utf8(id); }
}  // namespace

async::Task<void> clear_edit_leftovers(ClientContext context) {
  const ClientFiles& files = context.files;
  if (!check_client_files(files) || !context.clients) co_return;
  auto clients = co_await context.clients->list_clients();
  if (!clients) {
    QM_WARN(log_target::kApi, "Failed to list clients to clear their files: {}",
            gateway::gateway_error_display(clients.error()));
    co_return;
  }
  std::set<std::string> seen;
  for (const auto& client : *clients) {
    auto resolve_key = [path = client.config_path] { return client_config::config_lock_key(path); };
    std::string key = co_await files.pool->run(std::move(resolve_key));
    // Clients whose paths give the same lock key share one attempt, even if that attempt fails or
    // finds the lock taken.
    if (!seen.insert(key).second) continue;
    // The result has two layers: an error when the lock could not be tried, an empty value when it
    // is held elsewhere.
    auto locked = co_await files.locks->try_lock_path(std::move(key));
    if (!locked) {
      QM_WARN(log_target::kApi, "Failed to clear the file of client {}: {}", shown_id(client.id),
              locked.error().message);
      continue;
    }
    if (!*locked) continue;  // being edited: that edit clears it first
    auto clear = [platform = files.platform, path = client.config_path, options = files.edits,
                  hold = (*locked)->hold_across_processes()] {
      client_config::EditOptions shown = options;
      shown.home = platform->home_folder().value_or("");
      return client_config::clear_edit_leftovers(path, shown);
    };
    auto cleared = co_await files.pool->run(std::move(clear));
    if (!cleared) {
      QM_WARN(log_target::kApi, "Failed to clear the file of client {}: {}", shown_id(client.id),
              cleared.error().message);
    }
  }
}

}  // namespace qm::desktop::clients
