/*
 * Turns values into JSON text, always appending to a string the caller owns. Whole trees go
 * through the recursive write_value, while Writer emits a record piece by piece; both share the
 * same string, integer and double routines, so their scalars look alike. Writer places commas from
 * a stack of open containers and a flag set between a key and its value.
 */
#include "core/json/writer.hpp"

#include "core/json/detail/string_scan.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qm::json {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The letter after the backslash for the bytes written as a short escape,
// 'u' for the other control characters, 0 for everything else.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  // Marks all control characters first; the assignments below then replace the entries that have a
  // short letter, so this order matters. Byte 0x7f keeps 0 and is written as it is.
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

template <typename Integer>
void write_integer(Integer value, std::string& out) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Writes `value` compactly, or pretty with `indent` levels when `pretty`.
void write_value(const Value& value, std::string& out, bool pretty, std::size_t indent) {
  auto new_line = [&](std::size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out.append("null");
      return;
    case Value::value_t::boolean:
      out.append(value.get_ref<const Value::boolean_t&>() ? "true" : "false");
      return;
    case Value::value_t::number_integer:
      write_integer(value.get_ref<const Value::number_integer_t&>(), out);
      return;
    case Value::value_t::number_unsigned:
      write_integer(value.get_ref<const Value::number_unsigned_t&>(), out);
      return;
    case Value::value_t::number_float:
      write_f64(value.get_ref<const Value::number_float_t&>(), out);
      return;
    case Value::value_t::string:
      write_string(value.get_ref<const Value::string_t&>(), out);
      return;
    case Value::value_t::array: {
      const auto& array = value.get_ref<const Array&>();
      out.push_back('[');
      bool first = true;
      for (const auto& element : array) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) new_line(indent + 1);
        write_value(element, out, pretty, indent + 1);
      }
      // An empty array skips this break and stays "[]"; otherwise the bracket returns to the
      // indentation of the line that opened it.
      if (pretty && !array.empty()) new_line(indent);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      const auto& object = value.get_ref<const Object&>();
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : object) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) new_line(indent + 1);
        write_string(name, out);
        out.append(pretty ? ": " : ":");
        write_value(member, out, pretty, indent + 1);
      }
      if (pretty && !object.empty()) new_line(indent);
      out.push_back('}');
      return;
    }
    case Value::value_t::binary: {
      // Not produced by our reader; written the way nlohmann's own writer
      // shows it, as an array of byte values.
      const auto& bytes = value.get_binary();
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_integer(static_cast<unsigned>(bytes[i]), out);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  // Covers the text and its two quotes; escapes and replacements may still make the buffer grow.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // The run must end only at a byte from 0x80 up or one with an entry in kEscapes. Stopping at
    // any other byte would write a backslash followed by a zero byte.
    const char* run_end = detail::skip_plain_ascii(p, end);
    out.append(p, run_end);
    p = run_end;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const char* next;
      // A negative result marks an invalid sequence. `next` is used in both cases, so it has to
      // lie beyond p or the loop would not advance.
      if (detail::next_utf8(p, end, next) >= 0)
        out.append(p, next);
      else
        out.append(kReplacement);
      p = next;
      continue;
    }
    const char letter = kEscapes[c];
    out.push_back('\\');
    out.push_back(letter);
    if (letter == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
    ++p;
  }
  out.push_back('"');
}

void write_f64(double value, std::string& out) {
  // Must come before the digit loop: the text of an infinity or NaN has no 'e' for that loop to
  // stop at.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Negative zero also compares equal to 0, so only signbit tells the two apart.
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in the form "d.ddde[+-]xx".
  char sci[32];
  auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  // The sign goes out here, leaving the layouts below to deal with digits alone.
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Shortest round-trip output needs at most 17 digits for a double. 12.34 arrives as "1.234e+01"
  // and leaves "1234" with n = 4.
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over along with the 'e'.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);
  // value = 0.d1d2...dn * 10^e
  const int e = exponent + 1;
  if (e > 0 && e <= 16) {
    // No fractional digits: 1500 has digits "15" and e = 4, so two zeros and ".0" follow. In the
    // other branch 12.34 has e = 2 and splits into "12" and "34".
    if (n <= e) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(e - n), '0');
      out.append(".0");
    } else {
      out.append(digits, static_cast<std::size_t>(e));
      out.push_back('.');
      out.append(digits + e, static_cast<std::size_t>(n - e));
    }
  } else if (e > -5 && e <= 0) {
    // 0.001234 has e = -2, which puts two zeros between the point and "1234".
    out.append("0.");
    out.append(static_cast<std::size_t>(-e), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    // The point moves behind the first digit, so the exponent is e - 1: 1e16 has e = 17 and prints
    // 16. A positive exponent gets no plus sign.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    write_integer(e - 1, out);
  }
}

void write_compact(const Value& value, std::string& out) { write_value(value, out, false, 0); }

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_pretty(const Value& value, std::string& out) { write_value(value, out, true, 0); }

std::string to_pretty(const Value& value) {
  std::string out;
  write_pretty(value, out);
  return out;
}

// Every value, containers included, passes through here exactly once before its text is written.
// In an array, the first value finds false and sets it to true; the second finds true and gets a
// comma.
void Writer::before_value() {
  // key() has already written the comma and marked the container, so the value only clears the
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value(), which has to mark the parent's entry and not the new one.
  stack_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  // Catches an unmatched end or a key left without a value, but only in builds where assert is
  // active.
  assert(!stack_.empty() && !after_key_);
  stack_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  assert(!stack_.empty() && !after_key_);
  stack_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  assert(!stack_.empty() && !after_key_);
  // Handles its own comma instead of calling before_value(), since the comma belongs ahead of the
  // name.
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
  write_string(name, out_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  write_integer(value, out_);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  write_integer(value, out_);
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  write_f64(value, out_);
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  write_string(text, out_);
  return *this;
}

Writer& Writer::string(const std::optional<std::string>& text) {
  // Delegates before touching the output: null() and the other overload each call before_value(),
  // and a second call here would add a stray comma.
  if (!text) return null();
  return string(std::string_view(*text));
}

Writer& Writer::value(const Value& value) {
  before_value();
  write_compact(value, out_);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  // Room for the ends of the open containers as well: closing them after a
  // large text then never moves the whole text to a larger buffer.
  out_.reserve(out_.size() + json_text.size() + stack_.size());
  // Appended without any check, so malformed text, or more than one value, would spoil the whole
  // output.
  out_.append(json_text);
  return *this;
}

}  // namespace qm::json
