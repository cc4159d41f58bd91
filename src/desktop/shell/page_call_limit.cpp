/*
 * Words the refusal of an oversized call as a command response, so the page's call resolves with a
 * failure envelope instead of being rejected.
 */
#include "desktop/shell/page_call_limit.hpp"

#include "desktop/commands/response.hpp"

#include <fmt/format.h>

namespace qm::desktop::shell {

std::string oversized_call_answer(std::string_view name) {
  // The size in the message is plain text and must change together with kMaxCallBytes.
  auto response = CommandResponse<Unit>::failure(CommandErrorInfo{
      "PAYLOAD_TOO_LARGE",
      fmt::format("The call of {} is too large: its arguments are more than 64 MiB of JSON text", name),
      std::nullopt});
  return write_command_response(response);
}

}  // namespace qm::desktop::shell
