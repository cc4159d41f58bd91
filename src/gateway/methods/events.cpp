/*
 * Reads a page of the event log by handing the limit and the cursor to the gateway's database and
 * returning its answer or error untouched.
 */
#include "gateway/methods/events.hpp"

namespace qm::gateway {

async::Task<Result<std::vector<SystemEvent>>> get_system_events(const QuillMeshGateway& gateway,
                                                                std::optional<std::int64_t> limit,
                                                                std::optional<std::string> before_id) {
  co_return co_await gateway.db->list_events(limit, std::move(before_id));
}

}  // namespace qm::gateway
