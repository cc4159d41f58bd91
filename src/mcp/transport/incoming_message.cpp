#include "mcp/transport/incoming_message.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace qm::mcp {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters a number or a literal (true, false, null) is made of.
bool is_scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

// What reading the members of the top-level object found.
struct Members {
  std::optional<RequestId> id;
  bool method = false;
};

// A key as it reads: its raw text between the quotes, decoded when it holds an escape.
std::string key_text(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto decoded = json::parse(quoted);
  return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
}

void note_member(std::string_view quoted_key, std::string_view value, Members& found) {
  const std::string key = key_text(quoted_key);
  if (key == "method") found.method = true;
  if (key != "id" || found.id) return;
  if (auto parsed = json::parse(value)) found.id = request_id_from_json(*parsed);
}

// Reads members from the start of the text as far as it can.
class Forward {
 public:
  explicit Forward(std::string_view text) : s_(text) {}

  void read(Members& found) {
    skip_space();
    if (!take('{')) return;
    for (;;) {
      skip_space();
      const std::size_t key_start = i_;
      if (!skip_string()) return;
      const std::string_view key = s_.substr(key_start, i_ - key_start);
      skip_space();
      if (!take(':')) return;
      skip_space();
      const std::size_t value_start = i_;
      if (!skip_value()) return;
      note_member(key, s_.substr(value_start, i_ - value_start), found);
      skip_space();
      if (!take(',')) return;
    }
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Past a string that starts here; false when there is none or it does not end.
  bool skip_string() {
    if (!take('"')) return false;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool skip_value() {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) {
          ++i_;
          return true;
        }
        ++i_;
      }
      return false;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && is_scalar_char(s_[i_])) ++i_;
    // A scalar cut off by the end of the text is not known to be whole.
    return i_ > start && i_ < s_.size();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads members from the end of the text back as far as it can. Only a quote
// that an even number of backslashes precede can open a string, so strings
// are found from their closing quote.
class Backward {
 public:
  explicit Backward(std::string_view text) : s_(text), j_(text.size()) {}

  void read(Members& found) {
    skip_space();
    if (!take('}')) return;
    for (;;) {
      skip_space();
      const std::size_t value_end = j_;
      if (!skip_value()) return;
      const std::string_view value = s_.substr(j_, value_end - j_);
      skip_space();
      if (!take(':')) return;
      skip_space();
      const std::size_t key_end = j_;
      if (!skip_string()) return;
      note_member(s_.substr(j_, key_end - j_), value, found);
      skip_space();
      if (!take(',')) return;
    }
  }

 private:
  void skip_space() {
    while (j_ > 0 && is_space(s_[j_ - 1])) --j_;
  }
  bool take(char c) {
    if (j_ == 0 || s_[j_ - 1] != c) return false;
    --j_;
    return true;
  }
  // Before a string that ends here; false when its start is not in the text.
  bool skip_string() {
    if (!take('"')) return false;
    for (std::size_t k = j_; k > 0; --k) {
      if (s_[k - 1] != '"') continue;
      std::size_t backslashes = 0;
      while (k - 1 > backslashes && s_[k - 2 - backslashes] == '\\') ++backslashes;
      if (k - 1 == backslashes && backslashes > 0) return false;  // the run may go on before the text
      if (backslashes % 2 == 0) {
        j_ = k - 1;
        return true;
      }
    }
    return false;
  }
  bool skip_value() {
    if (j_ == 0) return false;
    const char c = s_[j_ - 1];
    if (c == '"') return skip_string();
    if (c == '}' || c == ']') {
      std::size_t depth = 0;
      while (j_ > 0) {
        const char d = s_[j_ - 1];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '}' || d == ']') ++depth;
        if ((d == '{' || d == '[') && --depth == 0) {
          --j_;
          return true;
        }
        --j_;
      }
      return false;
    }
    const std::size_t end = j_;
    while (j_ > 0 && is_scalar_char(s_[j_ - 1])) --j_;
    return j_ < end && j_ > 0;
  }

  std::string_view s_;
  std::size_t j_;
};

}  // namespace

Expected<json::Value, json::ParseError> parse_incoming(std::string_view text, const Limits& limits) {
  json::ParseOptions options;
  options.max_depth = limits.max_json_depth;
  options.replace_invalid_text = true;
  return json::parse(text, options);
}

std::string reply_too_large_text(std::size_t max_message_bytes) {
  return "the server's reply is larger than " + size_text(max_message_bytes);
}

std::optional<json::Value> settle_unreadable(std::string_view head, std::string_view tail, std::string_view message) {
  auto id = find_reply_id(head, tail);
  if (!id) return std::nullopt;
  return error_reply(to_json(*id), ErrorData{kInternalError, std::string(message), std::nullopt});
}

void TextEdges::append(std::string_view piece) {
  size_ += piece.size();
  if (head_.size() < kEdgeBytes) head_.append(piece.substr(0, kEdgeBytes - head_.size()));
  if (piece.size() >= kEdgeBytes) {
    tail_.assign(piece.substr(piece.size() - kEdgeBytes));
    return;
  }
  tail_.append(piece);
  if (tail_.size() > 2 * kEdgeBytes) tail_.erase(0, tail_.size() - kEdgeBytes);
}

void TextEdges::clear() {
  head_.clear();
  tail_.clear();
  size_ = 0;
}

std::string_view TextEdges::tail() const {
  std::string_view tail = tail_;
  if (tail.size() > kEdgeBytes) tail.remove_prefix(tail.size() - kEdgeBytes);
  return tail;
}

std::optional<RequestId> find_reply_id(std::string_view head, std::string_view tail) {
  Members found;
  Forward(head).read(found);
  Members from_end;
  Backward(tail).read(from_end);
  if (found.method || from_end.method) return std::nullopt;
  return found.id ? found.id : from_end.id;
}

}  // namespace qm::mcp
