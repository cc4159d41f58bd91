/*
 * Both queries await the client repository and hand its result on unchanged, errors included.
 */
#include "desktop/clients/client_queries.hpp"

#include <string>

namespace qm::desktop::clients {

async::Task<gateway::Result<std::vector<gateway::ClientTemplate>>> get_client_templates(ClientContext context) {
  // Must come before platform is dereferenced below; get_clients uses no file handle, so it runs
  // without this check.
  if (auto ready = check_client_files(context.files); !ready) co_return unexpected(std::move(ready.error()));
  std::string os(context.files.platform->os_name());
  auto templates = co_await context.clients->list_client_templates(std::move(os));
  co_return templates;
}

async::Task<gateway::Result<std::vector<gateway::ClientRecord>>> get_clients(ClientContext context) {
  auto listed = co_await context.clients->list_clients();
  co_return listed;
}

}  // namespace qm::desktop::clients
