#include "core/line_reader.hpp"

#include <cassert>

namespace qm {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == npos; }

}  // namespace

LineReader::LineReader(LineReaderOptions options) : options_(options) {}

void LineReader::feed(std::string_view bytes) {
  assert(input_.empty());
  settle();
  input_ = bytes;
}

void LineReader::end() { ended_ = true; }

void LineReader::settle() {
  last_line_ = {};
  last_line_held_ = false;
  if (!release_held_) return;
  release_held_ = false;
  // The room for the longest line goes with the line that needed it.
  if (held_.capacity() > kFirstHold) {
    std::string().swap(held_);
  } else {
    held_.clear();
  }
}

void LineReader::hold(std::string_view bytes) {
  const std::size_t need = held_.size() + bytes.size();
  const std::size_t most = options_.max_line_bytes + 2;  // the longest line and "\r\n"
  assert(need <= most);
  if (need > held_.capacity()) {
    // Room for the longest line at once past the first size, never more: the
    // standard library's own growth would double the room, and the line
    // would be copied each time. Memory is only taken as it is written.
    std::size_t room = most;
    if (most > 2 * kFirstHold && need <= kFirstHold) room = kFirstHold;
    held_.reserve(room);
  }
  held_.append(bytes);
}

std::optional<LineReader::Piece> LineReader::line(std::string_view text, std::size_t ending, bool in_held) {
  if (options_.skip_blank_lines && is_blank_line(text.substr(0, text.size() - ending))) {
    if (in_held) {
      release_held_ = true;
      settle();
    }
    return std::nullopt;
  }
  release_held_ = in_held;
  last_line_ = text;
  last_line_held_ = in_held;
  return Piece{Kind::Line, text, ending, 0};
}

std::optional<LineReader::Piece> LineReader::skipped(std::string_view text) {
  skipped_ += text.size();
  skipped_cr_ = text.back() == '\r';
  return Piece{Kind::Skipped, text, 0, 0};
}

LineReader::Piece LineReader::too_long() {
  Piece piece{Kind::TooLong, {}, 0, *too_long_};
  too_long_.reset();
  skipped_ = 0;
  skipped_cr_ = false;
  return piece;
}

std::optional<LineReader::Piece> LineReader::next() {
  settle();
  if (too_long_) return too_long();
  for (;;) {
    if (input_.empty()) {
      if (!ended_ || finished_) return std::nullopt;
      finished_ = true;
      if (skipping_) {
        skipping_ = false;
        too_long_ = skipped_ - (skipped_cr_ ? 1 : 0);
        return too_long();
      }
      if (held_.empty()) return std::nullopt;
      const std::size_t ending = held_.back() == '\r' ? 1 : 0;
      if (held_.size() - ending > options_.max_line_bytes) {
        release_held_ = true;
        too_long_ = held_.size() - ending;
        return skipped(held_);
      }
      return line(held_, ending, true);
    }

    const std::size_t newline = input_.find('\n');
    if (skipping_) {
      const std::string_view piece = input_.substr(0, newline);
      input_.remove_prefix(newline == npos ? input_.size() : newline + 1);
      std::optional<Piece> out;
      if (!piece.empty()) out = skipped(piece);
      if (newline != npos) {
        skipping_ = false;
        too_long_ = skipped_ - (skipped_cr_ ? 1 : 0);
      }
      if (out) return out;
      if (too_long_) return too_long();
      continue;
    }

    const bool ends = newline != npos;
    const std::size_t bytes = held_.size() + (ends ? newline : input_.size());  // the line feed not counted
    bool cr = false;
    if (ends) cr = newline > 0 ? input_[newline - 1] == '\r' : !held_.empty() && held_.back() == '\r';
    // Without its line feed yet, a line may still end in "\r\n": one byte more may be its.
    const bool over = ends ? bytes - (cr ? 1 : 0) > options_.max_line_bytes : bytes > options_.max_line_bytes + 1;
    if (over) {
      // Read past from here: what is held goes out first, the rest of the
      // line as it comes.
      skipping_ = true;
      if (held_.empty()) continue;
      release_held_ = true;
      return skipped(held_);
    }
    if (!ends) {
      hold(input_);
      input_ = {};
      continue;
    }
    const std::string_view part = input_.substr(0, newline + 1);
    input_.remove_prefix(newline + 1);
    const std::size_t ending = cr ? 2 : 1;
    std::optional<Piece> out;
    if (held_.empty()) {
      out = line(part, ending, false);
    } else {
      hold(part);
      out = line(held_, ending, true);
    }
    if (out) return out;
  }
}

std::string LineReader::take_line() {
  if (!last_line_held_) return std::string(last_line_);
  std::string out = std::move(held_);
  held_ = std::string();
  last_line_ = {};
  last_line_held_ = false;
  return out;
}

}  // namespace qm
