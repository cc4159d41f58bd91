/*
 * Reads JSON text in one pass without recursion: a stack of open containers takes the place of
 * nested calls, and a slot pointer says where the next value goes, be it the root, a new array
 * element or an object member. The parsing helpers move a shared position forward and report a
 * fault by setting error_ and returning false. parse() and validate() drive the same Parser, the
 * latter without building values. strip_whitespace() and top_level_member() work on the raw text
 * instead and expect it to be valid JSON.
 */
#include "core/json/reader.hpp"

#include "core/json/read_errors.hpp"
#include "core/json/detail/string_scan.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace qm::json {

std::string ParseError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr std::uint32_t kReplacementCharacter = 0xfffd;

void append_code_point(std::uint32_t c, std::string& out) {
  // Four bytes hold the longest UTF-8 form. The macro checks nothing, so c must be a real code
  // point and not a surrogate, which parse_escape() sees to by combining or replacing those.
  char buffer[4];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, length);
}

// True when a decimal number that std::from_chars found out of range is too
// small rather than too large: its first significant digit stands below 10^0.
bool underflows(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  const std::size_t integer_end = std::min(number.find_first_not_of("0123456789", i), number.size());
  // The place of the digit at i, then of the first significant digit.
  auto place = static_cast<std::int64_t>(integer_end - i) - 1;
  // In "0.001e-400" place starts at 0 and has dropped to -3 at the digit 1; with the exponent that
  // makes -403, too small. "123e400" gives 2 + 400, too large.
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') continue;
    if (number[i] != '0') break;
    --place;
  }
  std::int64_t exponent = 0;
  if (const std::size_t e = number.find_first_of("eE"); e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = number[j] == '-';
    if (number[j] == '-' || number[j] == '+') ++j;
    // The cap keeps an exponent of any length from overflowing: the largest intermediate value is
    // about 10^10.
    for (; j < number.size(); ++j) exponent = std::min<std::int64_t>(exponent * 10 + (number[j] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return place + exponent < 0;
}

// Made for one pass: run() starts wherever p_ stands and doesn't reset it, so each text needs its
// own Parser.
class Parser {
 public:
  // With `build` false the text is only checked: no value is made, strings
  // are not decoded into memory and repeated keys are never refused.
  Parser(std::string_view text, const ParseOptions& options, bool build = true)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options), build_(build) {}

  Expected<Value, ParseError> run();

 private:
  struct Frame {
    // Null when only checking. The pointer stays good because a container gains a value only once
    // its earlier ones are closed, so no open frame points into storage that emplace_back() may
    // move.
    Value* container;
    bool is_object;
  };

  // The open containers: the first levels in place, deeper ones on the heap,
  // so that a message of ordinary depth is read without an allocation here.
  class FrameStack {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The 16th frame is the last in place and the 17th the first in deeper_. push_back() and
    // pop_back() test size_ before changing it, hence < in one and > in the other. The stack must
    // not be empty.
    Frame& back() { return size_ <= kInPlace ? in_place_[size_ - 1] : deeper_.back(); }
    void push_back(Frame frame) {
      if (size_ < kInPlace)
        in_place_[size_] = frame;
      else
        deeper_.push_back(frame);
      ++size_;
    }
    void pop_back() {
      if (size_ > kInPlace) deeper_.pop_back();
      --size_;
    }

   private:
    static constexpr std::size_t kInPlace = 16;
    Frame in_place_[kInPlace];
    std::vector<Frame> deeper_;
    std::size_t size_ = 0;
  };

  // The fault was found at byte `at` (the end of the text for a premature end).
  ParseError fail(std::string_view message, const char* at) const;
  ParseError fail_here(std::string_view message) const { return fail(message, p_); }

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Each returns false after setting error_.
  bool parse_scalar(Value& slot);
  bool parse_literal(std::string_view word);
  bool parse_number(Value& slot);
  // `out` null: checked, not kept.
  bool parse_string(std::string* out);
  bool parse_escape(std::string* out);
  bool parse_hex4(std::uint32_t& value);
  // Parses `"key":` of the object on top of the stack and points `slot` at its value.
  bool parse_member_key(Value*& slot);
  bool open_container(Value& slot, bool is_object);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // Held by reference, so the options must outlive the Parser; the text must too, as the three
  // pointers above refer to it.
  const ParseOptions& options_;
  const bool build_;
  Value scratch_;  // where values go that are not kept
  FrameStack stack_;
  std::string key_;
  ParseError error_;
};

ParseError Parser::fail(std::string_view message, const char* at) const {
  // Position of the byte after `at`, so that the faulty byte itself is counted.
  const char* stop = at < end_ ? at + 1 : end_;
  ParseError error;
  error.message = std::string(message);
  error.line = 1 + static_cast<std::size_t>(std::count(begin_, stop, '\n'));
  const char* line_start = stop;
  while (line_start > begin_ && line_start[-1] != '\n') --line_start;
  error.column = static_cast<std::size_t>(stop - line_start);
  return error;
}

Expected<Value, ParseError> Parser::run() {
  // For [1,{"a":2}] the slot goes from root to the first element, to the second, then to member a;
  // the closing brace and bracket pop both frames, and the empty stack ends the run.
  Value root;
  Value* slot = &root;  // where the next value goes
  for (;;) {
    // A value starts here.
    skip_whitespace();
    if (p_ == end_) return unexpected(fail_here(kEofValue));
    if (*p_ == '[' || *p_ == '{') {
      const bool is_object = *p_ == '{';
      if (!open_container(*slot, is_object)) return unexpected(std::move(error_));
      skip_whitespace();
      if (p_ == end_) return unexpected(fail_here(is_object ? kEofObject : kEofList));
      // A container with content goes round the outer loop for its first value; an empty one falls
      // through, is closed at once and counts as a finished value.
      if (*p_ != (is_object ? '}' : ']')) {
        if (is_object) {
          if (*p_ != '"') return unexpected(fail_here(kKeyMustBeAString));
          if (!parse_member_key(slot)) return unexpected(std::move(error_));
        } else {
          // The new element is null until the next round fills it. When only checking, the value
          // goes to scratch_ instead.
          slot = build_ ? &slot->get_ref<Array&>().emplace_back() : &scratch_;
        }
        continue;
      }
      ++p_;
      stack_.pop_back();
    } else if (!parse_scalar(*slot)) {
      return unexpected(std::move(error_));
    }

    // A value has ended: close containers until one asks for another value.
    for (;;) {
      skip_whitespace();
      if (stack_.empty()) {
        if (p_ != end_) return unexpected(fail_here(kTrailingCharacters));
        return root;
      }
      const Frame& top = stack_.back();
      if (p_ == end_) return unexpected(fail_here(top.is_object ? kEofObject : kEofList));
      const char close = top.is_object ? '}' : ']';
      if (*p_ == close) {
        ++p_;
        stack_.pop_back();
        continue;
      }
      if (*p_ != ',') return unexpected(fail_here(top.is_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd));
      ++p_;
      skip_whitespace();
      if (p_ == end_) return unexpected(fail_here(kEofValue));
      // Tested here so that "[1,]" is reported as a trailing comma at the bracket, not as a
      // missing value.
      if (*p_ == close) return unexpected(fail_here(kTrailingComma));
      if (top.is_object) {
        if (*p_ != '"') return unexpected(fail_here(kKeyMustBeAString));
        if (!parse_member_key(slot)) return unexpected(std::move(error_));
      } else {
        slot = build_ ? &top.container->get_ref<Array&>().emplace_back() : &scratch_;
      }
      break;
    }
  }
}

bool Parser::open_container(Value& slot, bool is_object) {
  // Tested before the push and before p_ moves, so the error points at the bracket. With max_depth
  // 2, "[[1]]" passes and a third open bracket is refused.
  if (stack_.size() >= options_.max_depth) {
    error_ = fail_here(kRecursionLimit);
    return false;
  }
  if (!build_) {
    stack_.push_back({nullptr, is_object});
    ++p_;
    return true;
  }
  if (is_object)
    slot = Value::object();
  else
    slot = Value::array();
  stack_.push_back({&slot, is_object});
  ++p_;
  return true;
}

bool Parser::parse_member_key(Value*& slot) {
  key_.clear();
  if (!parse_string(build_ ? &key_ : nullptr)) return false;
  Value* member = &scratch_;
  if (build_) {
    auto& object = stack_.back().container->get_ref<Object&>();
    auto [it, inserted] = object.try_emplace(key_);
    if (!inserted) {
      // The object is already on the stack, so the outermost one has size 1: a limit of 1 refuses
      // repeats there only, and 0 refuses none.
      if (stack_.size() <= options_.reject_duplicates_depth) {
        error_ = fail(duplicate_field(key_), p_ - 1);
        return false;
      }
      it->second = nullptr;  // the last value wins
    }
    member = &it->second;
  }
  skip_whitespace();
  if (p_ == end_) {
    error_ = fail_here(kEofObject);
    return false;
  }
  if (*p_ != ':') {
    error_ = fail_here(kExpectedColon);
    return false;
  }
  ++p_;
  slot = member;
  return true;
}

bool Parser::parse_scalar(Value& slot) {
  switch (*p_) {
    case '"':
      if (!build_) return parse_string(nullptr);
      slot = Value::string_t();
      return parse_string(&slot.get_ref<Value::string_t&>());
    case 'n':
      // The slot is set before the word is checked; a misspelt word makes run() drop the whole
      // tree, so the early value isn't seen.
      slot = nullptr;
      return parse_literal("null");
    case 't':
      slot = true;
      return parse_literal("true");
    case 'f':
      slot = false;
      return parse_literal("false");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return parse_number(slot);
    default:
      error_ = fail_here(kExpectedValue);
      return false;
  }
}

bool Parser::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (p_ == end_) {
      error_ = fail_here(kEofValue);
      return false;
    }
    if (*p_ != expected) {
      error_ = fail_here(kExpectedIdent);
      return false;
    }
    ++p_;
  }
  return true;
}

bool Parser::parse_number(Value& slot) {
  const char* const start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) {
    error_ = fail_here(kEofValue);
    return false;
  }
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_ascii_digit(*p_)) {
      error_ = fail_here(kInvalidNumber);
      return false;
    }
  } else if (is_ascii_digit(*p_)) {
    // The digits are consumed even after an overflow; fits then stays false and the number becomes
    // a double further down. 18446744073709551615 is the largest that fits.
    for (; p_ < end_ && is_ascii_digit(*p_); ++p_) {
      fits = fits && !__builtin_mul_overflow(magnitude, 10u, &magnitude) &&
             !__builtin_add_overflow(magnitude, static_cast<unsigned>(*p_ - '0'), &magnitude);
    }
  } else {
    error_ = fail_here(kInvalidNumber);
    return false;
  }

  // Stays true only without a point or exponent, so 1e2 becomes a double although its value is
  // whole.
  bool integer = true;
  // At least one digit is required after a point or an exponent: "1." ends too early and "1.e5" is
  // an invalid number.
  auto digits = [&]() {
    if (p_ == end_) {
      error_ = fail_here(kEofValue);
      return false;
    }
    if (!is_ascii_digit(*p_)) {
      error_ = fail_here(kInvalidNumber);
      return false;
    }
    while (p_ < end_ && is_ascii_digit(*p_)) ++p_;
    return true;
  };
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (!digits()) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return false;
  }

  if (integer && fits) {
    if (!negative) {
      slot = magnitude;
      return true;
    }
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // An integer can't hold the sign of -0, so it is stored as a double.
    if (magnitude == 0) {
      slot = -0.0;
      return true;
    }
    if (magnitude <= kMinMagnitude) {
      // Unsigned subtraction wraps, so 5 becomes 2^64 - 5, which converts to -5; 2^63 turns into
      // the lowest int64 the same way, with no signed negation to overflow.
      slot = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }
  double value = 0;
  const auto result = std::from_chars(start, p_, value);
  // from_chars() leaves value alone here, for too large and too small alike. 1e400 is an error,
  // while 1e-400 becomes zero with its sign kept.
  if (result.ec == std::errc::result_out_of_range) {
    if (!underflows(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
      error_ = fail(kNumberOutOfRange, p_ - 1);
      return false;
    }
    value = negative ? -0.0 : 0.0;
  }
  slot = value;
  return true;
}

bool Parser::parse_string(std::string* out) {
  ++p_;  // the opening quote
  for (;;) {
    const char* run_end = detail::skip_plain_ascii(p_, end_);
    if (out) out->append(p_, run_end);
    p_ = run_end;
    if (p_ == end_) {
      error_ = fail_here(kEofString);
      return false;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!parse_escape(out)) return false;
    } else if (c < 0x20) {
      error_ = fail_here(kControlCharacter);
      return false;
    } else {
      const char* next;
      // c is 0x80 or more here. A valid sequence is copied byte for byte; a broken one is an error
      // or, when replaced, turns into one U+FFFD, and reading goes on at next.
      if (detail::next_utf8(p_, end_, next) < 0) {
        if (!options_.replace_invalid_text) {
          error_ = fail_here(kInvalidCodePoint);
          return false;
        }
        if (out) append_code_point(kReplacementCharacter, *out);
      } else if (out) {
        out->append(p_, next);
      }
      p_ = next;
    }
  }
}

bool Parser::parse_hex4(std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) {
      error_ = fail_here(kEofString);
      return false;
    }
    const int digit = hex_digit_value(*p_);
    if (digit < 0) {
      error_ = fail_here(kInvalidEscape);
      return false;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool Parser::parse_escape(std::string* out) {
  if (p_ == end_) {
    error_ = fail_here(kEofString);
    return false;
  }
  char c = *p_;
  switch (c) {
    // The one-letter escapes leave the switch for the shared append at the end; the u escape
    // returns on its own, as parse_hex4() has already moved p_ past the digits.
    case '"':
    case '\\':
    case '/': break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      ++p_;
      std::uint32_t unit;
      if (!parse_hex4(unit)) return false;
      if (unit >= 0xdc00 && unit <= 0xdfff) {
        // A trailing surrogate with no leading one before it.
        if (!options_.replace_invalid_text) {
          error_ = fail(kLoneSurrogate, p_ - 1);
          return false;
        }
        unit = kReplacementCharacter;
      }
      if (unit >= 0xd800 && unit <= 0xdbff) {
        if (p_ == end_) {
          error_ = fail_here(kEofString);
          return false;
        }
        // A leading surrogate must be followed by the escape of a trailing one.
        if (*p_ == '\\' && p_ + 1 == end_) {
          error_ = fail(kEofString, end_);
          return false;
        }
        const char* after_leading = p_;
        std::uint32_t low = 0;
        // Reading p_[1] stays in bounds because a backslash as the last byte was refused just
        // above.
        if (*p_ != '\\' || p_[1] != 'u') {
          if (!options_.replace_invalid_text) {
            error_ = fail(kEndOfHexEscape, *p_ == '\\' ? p_ + 1 : p_);
            return false;
          }
        } else {
          p_ += 2;
          // A malformed hex digit fails even with replace_invalid_text, which forgives wrong
          // surrogates but not wrong syntax.
          if (!parse_hex4(low)) return false;
          if ((low < 0xdc00 || low > 0xdfff) && !options_.replace_invalid_text) {
            error_ = fail(kLoneSurrogate, p_ - 1);
            return false;
          }
        }
        if (low >= 0xdc00 && low <= 0xdfff) {
          // The pair d83d and de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
          unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        } else {
          // A lone leading surrogate: what follows it is read on its own.
          unit = kReplacementCharacter;
          // When d800 is followed by the escape 0041, that second escape is read again and yields
          // A behind the U+FFFD.
          p_ = after_leading;
        }
      }
      if (out) append_code_point(unit, *out);
      return true;
    }
    default:
      error_ = fail_here(kInvalidEscape);
      return false;
  }
  if (out) out->push_back(c);
  ++p_;
  return true;
}

}  // namespace

Expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

Expected<void, ParseError> validate(std::string_view text, const ParseOptions& options) {
  auto checked = Parser(text, options, false).run();
  if (!checked) return unexpected(std::move(checked.error()));
  return {};
}

void strip_whitespace(std::string& text) {
  // Compacts in place: in valid text out can't pass i, so no byte is overwritten before it is
  // read.
  std::size_t out = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      text[out++] = c;
      // The escaped byte goes along with its backslash, so an escaped quote doesn't end the
      // string.
      if (c == '\\') {
        text[out++] = text[++i];  // a valid text has the escaped byte
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') in_string = true;
    text[out++] = c;
  }
  text.resize(out);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether the key written `raw` (without its quotes) reads as `key`.
bool key_reads_as(std::string_view raw, std::string_view key) {
  // Without a backslash the raw bytes are the key. Otherwise parse() decodes it, so a key written
  // as the escape 0061 matches "a".
  if (raw.find('\\') == std::string_view::npos) return raw == key;
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.append(1, '"').append(raw).append(1, '"');
  const auto decoded = parse(quoted);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key) {
  // REQUIRES: `text` is valid JSON. Never reads outside it whatever it holds.
  const char* p = text.data();
  const char* const end = p + text.size();
  auto skip_space = [&] {
    while (p < end && is_space(*p)) ++p;
  };
  // From an opening quote to past the closing one.
  auto skip_string = [&] {
    for (++p; p < end; ++p) {
      // After an escape p stands on the escaped byte, and the loop's ++p steps over it, as it does
      // over a non-ASCII byte.
      p = detail::skip_plain_ascii(p, end);
      if (p == end) break;
      if (*p == '\\') {
        if (end - p < 2) break;
        ++p;
      } else if (*p == '"') {
        ++p;
        return;
      }
    }
    p = end;
  };
  // From the first byte of a value to past its last.
  auto skip_value = [&] {
    if (*p == '"') return skip_string();
    if (*p != '{' && *p != '[') {
      while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_space(*p)) ++p;
      return;
    }
    // Both bracket kinds share one count, which works because valid JSON nests them properly;
    // strings are skipped whole so that brackets inside them don't count.
    int depth = 0;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        skip_string();
        continue;
      }
      ++p;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return;
      }
    }
  };
  skip_space();
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  // A view into text, raw as written: for {"b":[2, 3]} the key b gives "[2, 3]", and a string
  // value keeps its quotes.
  std::optional<std::string_view> found;
  for (;;) {
    skip_space();
    if (p == end || *p != '"') break;
    const char* const key_begin = p + 1;
    skip_string();
    // Normally p - 1 is the closing quote. If the text ends right after the opening one, p - 1
    // lies before key_begin, and max() keeps the length at 0.
    const std::string_view raw_key(key_begin, static_cast<std::size_t>(std::max(p - 1, key_begin) - key_begin));
    skip_space();
    if (p == end || *p != ':') break;
    ++p;
    skip_space();
    if (p == end) break;
    const char* const value_begin = p;
    skip_value();
    // The last one wins, as parse() has it.
    if (key_reads_as(raw_key, key)) found = std::string_view(value_begin, static_cast<std::size_t>(p - value_begin));
    skip_space();
    if (p == end || *p != ',') break;
    ++p;
  }
  return found;
}

}  // namespace qm::json
