#include "mcp/transport/sse.hpp"

#include <fmt/format.h>

namespace qm::mcp {

SseParser::SseParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

Expected<void, std::string> SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (at_start_ && !bytes.empty()) {
    // A BOM may arrive split over several reads.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    const std::size_t have = pending_.size();
    const std::size_t take = std::min(bytes.size(), kBom.size() - have);
    if (kBom.substr(have, take) == bytes.substr(0, take)) {
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending_.size() < kBom.size()) return {};
      pending_.clear();
    } else {
      // Not a BOM: what was held back is ordinary text.
      std::string held = std::move(pending_);
      pending_.clear();
      at_start_ = false;
      if (auto done = feed(held, out); !done) return done;
    }
    at_start_ = false;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') {
      after_cr_ = false;
      continue;
    }
    if (c == '\n' && after_cr_ && i == start && pending_.empty()) {
      // The LF of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    after_cr_ = c == '\r';
    std::string_view text = bytes.substr(start, i - start);
    Expected<void, std::string> done;
    if (pending_.empty()) {
      done = line(text, out);
    } else {
      pending_.append(text);
      std::string whole = std::move(pending_);
      pending_.clear();
      done = line(whole, out);
    }
    if (!done) return done;
    start = i + 1;
  }
  pending_.append(bytes.substr(start));
  if (event_bytes_ + pending_.size() > max_event_bytes_) {
    return unexpected(fmt::format("an event of the stream exceeds {} bytes", max_event_bytes_));
  }
  return {};
}

Expected<void, std::string> SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    // Dispatch.
    if (has_data_) {
      SseEvent event;
      if (!type_.empty()) event.type = std::move(type_);
      event.data = std::move(data_);
      event.id = last_event_id_;
      out.push_back(std::move(event));
    }
    type_.clear();
    data_.clear();
    has_data_ = false;
    event_bytes_ = 0;
    return {};
  }
  event_bytes_ += text.size() + 1;
  if (event_bytes_ > max_event_bytes_) {
    return unexpected(fmt::format("an event of the stream exceeds {} bytes", max_event_bytes_));
  }
  if (text.front() == ':') return {};  // a comment
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = std::string(value);
  } else if (field == "retry") {
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos && value.size() < 10) {
      retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
  }
  return {};
}

}  // namespace qm::mcp
