// LineReader: cuts a stream of bytes into lines, with no I/O of its own. The
// caller hands it each read (feed), takes pieces (next) until there is none
// left, and reads again; end() says that the input has ended. Both ends of a
// newline-delimited stream use it: the MCP stdio transport for what a server
// writes, and the bridge for its standard input.
//
// Framing:
//  - A line ends with a line feed. A carriage return right before it, or
//    right before the end of the input, belongs to the line's ending.
//  - The last line may lack its ending: it is handed out at the end of the
//    input. Nothing is handed out for an input that ends right after a line
//    feed.
//  - A line of more than `max_line_bytes` (its ending not counted) is not
//    kept: its bytes are handed out as they come (Skipped, for a caller that
//    keeps its edges), then its length (TooLong), and the next line is read
//    as usual.
//
// Memory: the bytes of a line that spans reads are held in one buffer, which
// is given room for the longest line at once when the line outgrows a first
// size (so that it never grows by copying), and is let go after such a line.
// A line over the bound is held no further than the bound. So the reader
// keeps at most the bound and a line ending, whatever arrives: with the read
// the caller holds, the bound plus one read.
//
// Not thread-safe: one reader per stream, used by one task or thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct LineReaderOptions {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  LineReaderOptions() = default;

  std::size_t max_line_bytes = 64u << 20;
  // Lines of spaces, tabs and carriage returns alone are not handed out.
  bool skip_blank_lines = false;
};

class LineReader {
 public:
  // What a line of a reader's held buffer is given first.
  static constexpr std::size_t kFirstHold = 1024 * 1024;

  enum class Kind {
    Line,     // one whole line
    Skipped,  // the next bytes of a line over the bound (its line feed not among them)
    TooLong,  // the line over the bound has ended
  };

  struct Piece {
    Kind kind = Kind::Line;
    // Line: the line as read, its ending included; Skipped: the bytes. Valid
    // until the next call of the reader.
    std::string_view text;
    // Line: the length of its ending: 0, 1 ("\n", or "\r" at the end of the
    // input) or 2 ("\r\n").
    std::size_t ending = 0;
    // TooLong: the line's length in bytes, its ending not counted.
    std::size_t bytes = 0;

    // A line without its ending.
    std::string_view content() const { return text.substr(0, text.size() - ending); }
  };

  explicit LineReader(LineReaderOptions options = {});

  // The next bytes read. They must stay in place until next() has returned
  // nullopt. REQUIRES: next() has returned nullopt since the last feed().
  void feed(std::string_view bytes);
  // The input has ended: once what was fed is used up, next() hands out the
  // last line, if one is left, and then nothing more.
  void end();

  // The next piece of what was fed, or nullopt when it is used up.
  std::optional<Piece> next();

  // The last Line piece as an owned text, its ending included: the held
  // buffer itself when the line was assembled across reads (no copy).
  // REQUIRES: the last piece next() returned was a Line; once per line.
  std::string take_line();

  // What the reader keeps of a line that has not ended.
  std::size_t held_bytes() const { return held_.size(); }
  // The room its buffer has taken, used or not.
  std::size_t held_capacity() const { return held_.capacity(); }

 private:
  // Lets go of what the piece handed out last left in the held buffer.
  void settle();
  // Appends to the held buffer, giving it room as the header says.
  void hold(std::string_view bytes);
  std::optional<Piece> line(std::string_view text, std::size_t ending, bool in_held);
  std::optional<Piece> skipped(std::string_view text);
  Piece too_long();

  const LineReaderOptions options_;
  std::string_view input_;  // the part of the last read not used yet
  std::string held_;        // the start of a line that has not ended
  bool ended_ = false;
  bool finished_ = false;   // the end has been handed out
  // The last piece was the held buffer (a Line or Skipped): it is let go on the next call.
  bool release_held_ = false;
  std::string_view last_line_;  // the last Line piece, for take_line()
  bool last_line_held_ = false;
  // Skipping a line over the bound: its bytes so far, and whether the last of them was a carriage return.
  bool skipping_ = false;
  std::size_t skipped_ = 0;
  bool skipped_cr_ = false;
  std::optional<std::size_t> too_long_;  // a TooLong to hand out after the Skipped piece before it
};

}  // namespace qm
