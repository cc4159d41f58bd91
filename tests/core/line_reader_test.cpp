// The framing of newline-delimited input, without a stream: what each cut of
// the bytes into reads, and each way of ending, gives.
#include "core/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// The pieces the reader gives for `reads`, one text each: a line as
// "line <content>" with its ending escaped ("|\r\n"), a run of Skipped
// pieces joined into one "skip <bytes>", a TooLong as "too long <n>".
std::vector<std::string> pieces(const std::vector<std::string>& reads, bool ends, LineReaderOptions options) {
  LineReader reader(options);
  std::vector<std::string> out;
  std::string skipped;
  // Called after each read and before the next one, so the cuts in `reads` are exactly the cuts
  // the reader sees.
  auto drain = [&] {
    // An empty result means that the reader needs more input, not that the input is over; the loop
    // is entered again after the next feed().
    while (auto piece = reader.next()) {
      switch (piece->kind) {
        case LineReader::Kind::Line: {
          // content() is the front part of text without the line ending, so the rest is the ending
          // itself: "\n", "\r\n", a lone "\r" at the end of the input, or nothing.
          std::string ending(piece->text.substr(piece->content().size()));
          std::string shown;
          for (char c : ending) shown += c == '\r' ? "\\r" : "\\n";
          out.push_back("line " + std::string(piece->content()) + "|" + shown);
          break;
        }
        // How many Skipped pieces a long line is split into depends on the reads, so they are
        // joined and the tables need not spell out that split.
        case LineReader::Kind::Skipped: skipped += piece->text; break;
        case LineReader::Kind::TooLong:
          // The TooLong piece closes the run, so the bytes collected so far belong to this line,
          // and the collection starts again for the next one.
          out.push_back("skip " + skipped);
          out.push_back("too long " + std::to_string(piece->bytes));
          skipped.clear();
          break;
      }
    }
  };
  for (const auto& read : reads) {
    reader.feed(read);
    drain();
  }
  if (ends) {
    reader.end();
    drain();
  }
  if (ends) {
    // Checked only once the input has ended. Before that, a long line may rightly be half skipped
    // with its TooLong still to come.
    EXPECT_EQ(skipped, "") << "Skipped pieces without their TooLong";
  }
  return out;
}

TEST(LineReader, CutsAndEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool ends;
    std::vector<std::string> blank_kept;     // what a reader that keeps blank lines gives
    std::vector<std::string> blank_skipped;  // and one that skips them ({"same"}: as the first)
  };
  const std::vector<std::string> same{"same"};
  const std::vector<Case> cases = {
      {"lines in one read", {"{}\n[1]\n"}, false, {"line {}|\\n", "line [1]|\\n"}, same},
      {"CR LF and LF", {"a\r\nb\nc\r\n"}, false, {"line a|\\r\\n", "line b|\\n", "line c|\\r\\n"}, same},
      {"a carriage return inside a line stays", {"a\rb\n"}, false, {"line a\rb|\\n"}, same},
      {"a line across reads", {"ab", "", "cd", "e\nf\n"}, false, {"line abcde|\\n", "line f|\\n"}, same},
      {"CR and LF in two reads", {"ab\r", "\nc\n"}, false, {"line ab|\\r\\n", "line c|\\n"}, same},
      {"blank lines", {"\n", " \t\r\n", "\r\n", "x\n"}, false,
       {"line |\\n", "line  \t|\\r\\n", "line |\\r\\n", "line x|\\n"}, {"line x|\\n"}},
      {"a blank line across reads", {"  ", "\t", "\nx\n"}, false, {"line   \t|\\n", "line x|\\n"}, {"line x|\\n"}},
      {"the last line without its line feed", {"a\nla", "st"}, true, {"line a|\\n", "line last|"}, same},
      {"the last line ends in CR", {"last\r"}, true, {"line last|\\r"}, same},
      {"a last line not yet ended", {"a\nlast"}, false, {"line a|\\n"}, same},
      {"the input ends after a line feed", {"a\n"}, true, {"line a|\\n"}, same},
      {"nothing at all", {}, true, {}, same},
      {"a blank last line", {"a\n  "}, true, {"line a|\\n", "line   |"}, {"line a|\\n"}},
      // The bound is 8 bytes, the line ending not counted.
      {"at the bound", {"12345678\n12345678\r\n"}, false, {"line 12345678|\\n", "line 12345678|\\r\\n"}, same},
      {"at the bound across reads, CR LF cut", {"1234", "5678\r", "\n"}, false, {"line 12345678|\\r\\n"}, same},
      {"one over the bound", {"123456789\nok\n"}, false, {"skip 123456789", "too long 9", "line ok|\\n"}, same},
      {"over the bound with CR LF", {"123456789\r\nok\n"}, false,
       {"skip 123456789\r", "too long 9", "line ok|\\n"}, same},
      {"over the bound across reads", {"1234", "56789", "0", "\nok\n"}, false,
       {"skip 1234567890", "too long 10", "line ok|\\n"}, same},
      {"held at one over, then CR LF", {"123456789", "\r\n", "ok\n"}, false,
       {"skip 123456789\r", "too long 9", "line ok|\\n"}, same},
      {"its line feed alone in the next read", {"1234567890", "\n", "ok\n"}, false,
       {"skip 1234567890", "too long 10", "line ok|\\n"}, same},
      {"over the bound to the end of the input", {"12345", "67890\r"}, true, {"skip 1234567890\r", "too long 10"}, same},
      {"held at one over to the end of the input", {"123456789"}, true, {"skip 123456789", "too long 9"}, same},
      {"over the bound, not yet ended", {"ok\n1234567890"}, false, {"line ok|\\n"}, same},
      {"two long lines in a row", {"1234567890\nabcdefghij\n"}, false,
       {"skip 1234567890", "too long 10", "skip abcdefghij", "too long 10"}, same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReaderOptions options;
    // A bound this small lets the table write out lines at, just over and well over it.
    options.max_line_bytes = 8;
    EXPECT_EQ(pieces(c.reads, c.ends, options), c.blank_kept);
    // The same reads go through a second, fresh reader, which must differ from the first only in
    // leaving out lines of spaces and tabs.
    options.skip_blank_lines = true;
    EXPECT_EQ(pieces(c.reads, c.ends, options), c.blank_skipped == same ? c.blank_kept : c.blank_skipped);
  }
}

TEST(LineReader, TakeLineMovesAHeldLineAndCopiesAReadOne) {
  const std::string start(100, 'a');  // longer than a text's own small buffer
  LineReader reader;
  // The read holds one whole line and the start of another, so it covers both kinds of line. Being
  // a named string, it keeps its bytes alive through next() and take_line().
  const std::string read = "whole\n" + start;
  reader.feed(read);
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(reader.take_line(), "whole\n");
  // The second line has no line feed yet; this call finds no further line in the first read before
  // the next one is fed.
  EXPECT_FALSE(reader.next());
  reader.feed("s\r\n");
  auto second = reader.next();
  ASSERT_TRUE(second);
  // The address is noted before the line is taken. Moving a string with a heap buffer hands over
  // that buffer, so the same address afterwards proves that no copy was made; a short text would
  // sit inside the string object and prove nothing.
  const char* held = second->text.data();
  std::string taken = reader.take_line();
  EXPECT_EQ(taken, start + "s\r\n");
  EXPECT_EQ(taken.data(), held) << "a line assembled across reads is handed over without a copy";
  // After the move the reader is left with no more room than an empty string has.
  EXPECT_EQ(reader.held_capacity(), std::string().capacity());
}

// What the reader keeps, whatever arrives: its buffer's room never passes
// the bound and one read, and the room a long line took goes with it.
TEST(LineReader, KeepsNoMoreThanTheBoundAndOneRead) {
  constexpr std::size_t kRead = 64 * 1024;
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t bound = LineReaderOptions().max_line_bytes;
  // One chunk is fed again and again, so the test itself never holds the 200 MiB and the measured
  // room is the reader's own.
  const std::string chunk(kRead, 'x');
  struct Case {
    const char* name;
    std::size_t bytes;  // of the long line
    bool line_feed;     // it ends with one (else the input ends)
  };
  const Case cases[] = {
      {"a 200 MiB line", 200 * kMiB, true},
      {"200 MiB without a line end", 200 * kMiB, false},
      {"a line just within the bound", bound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader;
    std::size_t skipped = 0;
    // The room is measured after each piece and once more when nothing is left, since it may grow
    // while a line is only being collected and no piece comes out.
    std::size_t peak = 0;
    std::vector<std::string> seen;
    auto drain = [&] {
      while (auto piece = reader.next()) {
        // Only sizes are added up; keeping the skipped text would need the memory that the reader
        // is meant to save.
        if (piece->kind == LineReader::Kind::Skipped) skipped += piece->text.size();
        if (piece->kind == LineReader::Kind::TooLong) seen.push_back("too long " + std::to_string(piece->bytes));
        if (piece->kind == LineReader::Kind::Line) seen.push_back("line of " + std::to_string(piece->content().size()));
        peak = std::max(peak, reader.held_capacity());
      }
      peak = std::max(peak, reader.held_capacity());
    };
    for (std::size_t fed = 0; fed < c.bytes; fed += kRead) {
      // The last chunk is cut to what remains, so the line has exactly c.bytes bytes even if that
      // is no multiple of kRead.
      reader.feed(std::string_view(chunk).substr(0, std::min(kRead, c.bytes - fed)));
      drain();
    }
    if (c.line_feed) {
      // The short line after the long one shows that the reader finds its place again: it must
      // come out as a line of 2 bytes.
      reader.feed("\n{}\n");
    } else {
      reader.end();
    }
    drain();
    EXPECT_LE(peak, bound + kRead);
    // Measured after the drain, when the long line is finished, so room that was needed only for
    // it must be gone by now.
    EXPECT_LE(reader.held_capacity(), LineReader::kFirstHold) << "the long line's room was kept";
    if (c.bytes > bound) {
      EXPECT_EQ(skipped, c.bytes);
      std::vector<std::string> expected{"too long " + std::to_string(c.bytes)};
      if (c.line_feed) expected.push_back("line of 2");
      EXPECT_EQ(seen, expected);
    } else {
      // A line of exactly the bound is still a line: nothing is skipped, and it comes out in one
      // piece with its full length.
      EXPECT_EQ(skipped, 0u);
      EXPECT_EQ(seen, (std::vector<std::string>{"line of " + std::to_string(c.bytes), "line of 2"}));
    }
  }
}

}  // namespace
}  // namespace qm
