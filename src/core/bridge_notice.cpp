#include "core/bridge_notice.hpp"

#include "core/json/writer.hpp"

namespace qm::bridge_notice {

namespace {

constexpr std::string_view kHead = R"({"jsonrpc":"2.0","method":"log/message","params":{"clientId":)";
constexpr std::string_view kLevel = R"(,"level":)";
constexpr std::string_view kMessage = R"(,"message":)";
constexpr std::string_view kTail = "}}";

// Takes a JSON string of printable ASCII without escapes from the front of
// `text`, which then starts after its closing quote. Anything else (an
// escape, a control character, a byte beyond ASCII) is left to the parser.
std::optional<std::string_view> take_plain_string(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      const std::string_view value = text.substr(1, i - 1);
      text.remove_prefix(i + 1);
      return value;
    }
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
  }
  return std::nullopt;
}

bool take(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

std::string write(std::string_view client_id, std::string_view level, std::string_view message) {
  std::string out;
  out.reserve(kHead.size() + kLevel.size() + kMessage.size() + kTail.size() + 8 + client_id.size() + level.size() +
              message.size());
  out += kHead;
  json::write_string(client_id, out);
  out += kLevel;
  json::write_string(level, out);
  out += kMessage;
  json::write_string(message, out);
  out += kTail;
  return out;
}

std::optional<std::string_view> plain_level(std::string_view text) {
  if (!take(text, kHead) || !take_plain_string(text) || !take(text, kLevel)) return std::nullopt;
  const auto level = take_plain_string(text);
  if (!level || !take(text, kMessage) || !take_plain_string(text) || !take(text, kTail)) return std::nullopt;
  if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  return level;
}

}  // namespace qm::bridge_notice
