/*
 * Looks up server templates, the whole list or one by key, by forwarding to the gateway's
 * database; an error goes to the caller without being logged here.
 */
#include "gateway/methods/server_templates.hpp"

namespace qm::gateway {

async::Task<Result<std::vector<ServerTemplate>>> get_server_templates(const QuillMeshGateway& gateway) {
  co_return co_await gateway.db->list_server_templates();
}

async::Task<Result<ServerTemplate>> get_server_template_by_key(const QuillMeshGateway& gateway,
                                                               std::string key) {
  co_return co_await gateway.db->get_server_template(std::move(key));
}

}  // namespace qm::gateway
