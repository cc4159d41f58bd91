#include "desktop/clients/client_scan.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "desktop/client_config/client_paths.hpp"
#include "gateway/db/stored_time.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#define QM_LOG_MODULE_PATH "qm_gateway::methods::clients"

namespace qm::desktop::clients {

using gateway::ClientRecord;
using gateway::ClientTemplate;
using gateway::GatewayError;
using gateway::Result;

namespace {

constexpr std::string_view kDetected = "Detected";

// A template's configuration path in the home folder, and whether anything is there.
struct Resolved {
  std::string path;
  bool present = false;
};

// Blocking: the home lookup and one stat per template. None without a home folder.
std::optional<std::vector<Resolved>> resolve_paths(const client_config::Platform& platform,
                                                   const std::vector<ClientTemplate>& templates) {
  const auto home = platform.home_folder();
  if (!home) return std::nullopt;
  // The home folder as text, bytes that are not UTF-8 as U+FFFD: the presence
  // test and the stored path both use that text, so every stored path is text
  // and names what was found under it.
  const std::string home_text = to_valid_utf8(*home);
  std::vector<Resolved> out;
  out.reserve(templates.size());
  for (const auto& t : templates) {
    Resolved resolved{client_config::expand_config_template(t.config_template, home_text)};
    resolved.present = client_config::path_present(resolved.path);
    out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace

async::Task<Result<std::vector<ClientRecord>>> scan_clients(ClientContext context) {
  const std::shared_ptr<gateway::ClientRepository>& db = context.clients;
  const ClientFiles& files = context.files;
  if (auto ready = check_client_files(files); !ready) co_return unexpected(std::move(ready.error()));
  // Held until the reply is built: a second scan starts from this one's inserts.
  auto scanning = co_await files.locks->lock_scans();

  std::string os(files.platform->os_name());
  auto templates = co_await db->list_client_templates(std::move(os));
  if (!templates) {
    auto message = fmt::format("Failed to get client templates for scanning: {}",
                               gateway::gateway_error_display(templates.error()));
    QM_ERROR("system:api", "{}", message);
    co_return unexpected(GatewayError::configuration(std::move(message)));
  }

  auto lookup = [platform = files.platform, templates = *templates] { return resolve_paths(*platform, templates); };
  auto resolved = co_await files.pool->run(std::move(lookup));
  if (!resolved) {
    QM_ERROR("system:api", "Failed to get home directory");
    co_return unexpected(GatewayError::configuration("Failed to get home directory"));
  }

  auto known = co_await db->list_clients();
  if (!known) {
    QM_ERROR("system:api", "Failed to fetch existing clients: {}", gateway::gateway_error_display(known.error()));
    co_return unexpected(std::move(known.error()));
  }
  // The reply, in the storage's order with new clients after; indexed by the
  // exact text of each configuration path.
  std::vector<ClientRecord> clients = std::move(*known);
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < clients.size(); ++i) by_path[clients[i].config_path] = i;

  for (std::size_t i = 0; i < templates->size(); ++i) {
    const ClientTemplate& t = (*templates)[i];
    const Resolved& at = (*resolved)[i];
    if (!at.present) continue;

    if (const auto found = by_path.find(at.path); found != by_path.end()) {
      ClientRecord& record = clients[found->second];
      if (record.template_key == t.key) continue;
      auto renamed = co_await db->set_client_name_and_template(record.id, t.name, t.key);
      if (!renamed) {
        QM_ERROR("system:api", "Failed to update client: {}", gateway::gateway_error_display(renamed.error()));
        continue;
      }
      record.name = t.name;
      record.template_key = t.key;
      continue;
    }

    const double now = gateway::db::now_millis();
    ClientRecord record{uuid_v4_string(), t.name, std::string(kDetected), at.path, now, now, t.key};
    auto insert = db->insert_client(record);  // named: the record is an aggregate (see core/async/runtime.hpp)
    auto inserted = co_await std::move(insert);
    if (!inserted) {
      QM_ERROR("system:api", "Failed to create client: {}", gateway::gateway_error_display(inserted.error()));
      continue;
    }
    by_path[record.config_path] = clients.size();
    clients.push_back(std::move(record));
  }
  co_return clients;
}

}  // namespace qm::desktop::clients
