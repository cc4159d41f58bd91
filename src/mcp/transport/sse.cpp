/*
 * Turns an event stream that arrives in arbitrary pieces into events. feed() cuts the bytes into
 * lines and keeps an unfinished one in pending_; line() gathers fields until a blank line
 * completes the event. Once an event passes the bound, its data moves from data_ to skipped_,
 * which keeps only the edges, and the event is still dispatched. State carries over between calls,
 * so pieces must be fed in stream order.
 */
#include "mcp/transport/sse.hpp"

namespace qm::mcp {

namespace {

// A line's field and value: "field: value", "field:value", or a field alone.
std::pair<std::string_view, std::string_view> split_field(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}};
  std::string_view value = text.substr(colon + 1);
  // Only one space is dropped: "data:  a:b" gives the field "data" and the value " a:b".
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return {text.substr(0, colon), value};
}

}  // namespace

SseParser::SseParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (at_start_ && !bytes.empty()) {
    // A BOM may arrive split over several reads.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // pending_ holds the BOM bytes matched so far: after a read of EF BB, `have` is 2 and only BF
    // is still compared.
    const std::size_t have = pending_.size();
    const std::size_t take = std::min(bytes.size(), kBom.size() - have);
    if (kBom.substr(have, take) == bytes.substr(0, take)) {
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending_.size() < kBom.size()) return;
      pending_.clear();
    } else {
      // Not a BOM: what was held back is ordinary text.
      std::string held = std::move(pending_);
      pending_.clear();
      at_start_ = false;
      feed(held, out);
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
    // after_cr_ outlives the call, so a CRLF split over two reads still ends one line. Taken as a
    // line end of its own, this LF would be a blank line and dispatch the event early.
    if (c == '\n' && after_cr_ && i == start && pending_.empty() && long_line_ == LongLine::None) {
      // The LF of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    after_cr_ = c == '\r';
    std::string_view text = bytes.substr(start, i - start);
    if (long_line_ != LongLine::None) {
      // skipped_ is set whenever long_line_ is not None, as begin_long_line() sees to it and only
      // a blank line resets it.
      if (long_line_ == LongLine::Data) skipped_->append(text);
      long_line_ = LongLine::None;
    } else if (pending_.empty()) {
      line(text, out);
    } else {
      pending_.append(text);
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole, out);
    }
    start = i + 1;
  }
  const std::string_view rest = bytes.substr(start);
  if (long_line_ != LongLine::None) {
    if (long_line_ == LongLine::Data) skipped_->append(rest);
    return;
  }
  pending_.append(rest);
  // With a bound of 100, 90 bytes of earlier lines and 20 held here end the holding. Once skipped_
  // is set, event_bytes_ may already be past the bound, so the held line is measured alone;
  // otherwise a few bytes of the next field name could count as a long line.
  if ((skipped_ ? 0 : event_bytes_) + pending_.size() > max_event_bytes_) begin_long_line();
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    // Dispatch.
    if (has_data_) {
      SseEvent event;
      if (!type_.empty()) event.type = std::move(type_);
      event.data = std::move(data_);
      event.id = last_event_id_;
      event.too_large = std::move(skipped_);
      out.push_back(std::move(event));
    }
    type_.clear();
    data_.clear();
    has_data_ = false;
    event_bytes_ = 0;
    // A moved-from optional still holds a value, so without the reset the next event would count
    // as oversized.
    skipped_.reset();
    return;
  }
  event_bytes_ += text.size() + 1;
  // Checked before the field is read, so the data of the line that crosses the bound already goes
  // to skipped_. With a bound of 10, "data: abcd" counts 11 with its line end and crosses it.
  if (!skipped_ && event_bytes_ > max_event_bytes_) begin_oversized();
  if (text.front() == ':') return;  // a comment
  const auto [field, value] = split_field(text);
  if (field == "data") {
    add_data(value);
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    // An empty value sets an empty id rather than none; one that holds a NUL leaves the earlier id
    // in force.
    if (value.find('\0') == std::string_view::npos) last_event_id_ = std::string(value);
  } else if (field == "retry") {
    // At most nine digits pass, so std::stoll cannot throw.
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos && value.size() < 10) {
      retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
  }
}

void SseParser::add_data(std::string_view value) {
  if (skipped_) {
    // has_data_ tells a first line from a later one even when the first was empty: "data:" then
    // "data: x" gives "\nx".
    if (has_data_) skipped_->append("\n");
    skipped_->append(value);
  } else {
    if (has_data_) data_ += '\n';
    data_.append(value);
  }
  has_data_ = true;
}

void SseParser::begin_oversized() {
  skipped_.emplace();
  skipped_->append(data_);
  // The swap gives up the buffer's memory, which clear() could keep.
  std::string().swap(data_);
}

void SseParser::begin_long_line() {
  if (!skipped_) begin_oversized();
  // The bound is far longer than a field name, so the line's field is in what was held.
  const auto [field, value] = split_field(pending_);
  if (field == "data") {
    add_data(value);
    long_line_ = LongLine::Data;
  } else {
    long_line_ = LongLine::Other;
  }
  // Released last, because `field` and `value` point into pending_.
  std::string().swap(pending_);
}

}  // namespace qm::mcp
