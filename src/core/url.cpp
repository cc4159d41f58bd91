/*
 * Walks a URL from left to right and reports the first failure it meets, without building a parsed
 * URL; a separate pair of functions writes form data. check_absolute_url cleans the text, reads
 * the scheme and cuts out the authority, then check_host_and_port separates host from port and
 * check_host chooses between the IPv6, opaque and domain checks. A domain that ends in a number
 * goes on to the IPv4 check. Errors are fixed names, passed up unchanged. Nothing is shared
 * between calls.
 */
#include "core/url.hpp"

#include "core/text.hpp"
#include "core/url_port.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace qm {

namespace {

using Check = Expected<void, std::string>;

Check failure(std::string_view name) { return unexpected(std::string(name)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects lower case, which check_absolute_url sees to. The answer changes how slashes,
// backslashes and hosts are read further on.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
std::string preprocess(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The explicit length is needed because the literal begins with NUL; built from the pointer alone,
// the view would be empty.
constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);

bool is_forbidden_host(char c) { return kForbiddenHost.find(c) != std::string_view::npos; }
bool is_forbidden_domain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

// An IPv4 part as the standard reads numbers: decimal, 0x hexadecimal or
// 0-led octal. Values beyond 32 bits are all "too large" alike.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" leaves no digits to read and counts as 0.
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // The cap of 2^40 keeps a long run of digits from wrapping around to a small value, and still
    // lies above 2^32, the largest bound that check_ipv4 tests.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is allowed, as in "1.2.3.4.".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone suffice even when they form no valid number: "a.09" is not octal, yet it goes to
  // check_ipv4, which refuses it, instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

Check check_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure("IPv4-too-many-parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return failure("IPv4-non-numeric-part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure("IPv4-out-of-range-part");
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return failure("IPv4-out-of-range-part");
  return {};
}

Check check_ipv6(std::string_view input) {
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  const auto end = input.size();
  // Counts 16-bit pieces. A "::" adds one and sets `compressed`, after which fewer than eight are
  // enough: "::1" ends with a count of 2.
  int piece = 0;
  bool compressed = false;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure("IPv6-invalid-compression");
    p += 2;
    ++piece;
    compressed = true;
  }
  while (p < end) {
    if (piece == 8) return failure("IPv6-too-many-pieces");
    if (input[p] == ':') {
      // A ":" met here is the second of a pair, since the one that follows a piece is consumed at
      // the end of the loop body.
      if (compressed) return failure("IPv6-multiple-compression");
      ++p;
      ++piece;
      compressed = true;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && p < end && hex_digit_value(input[p]) >= 0) {
      ++p;
      ++length;
    }
    if (p < end && input[p] == '.') {
      if (length == 0) return failure("IPv4-in-IPv6-invalid-code-point");
      // The digits just read as hexadecimal are really the first decimal number, so go back and
      // read them again.
      p -= length;
      // The dotted form takes two pieces, so at most six may come before it.
      if (piece > 6) return failure("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (p < end) {
        if (numbers_seen > 0) {
          if (input[p] != '.' || numbers_seen >= 4) return failure("IPv4-in-IPv6-invalid-code-point");
          ++p;
        }
        if (!is_ascii_digit(at(p))) return failure("IPv4-in-IPv6-invalid-code-point");
        std::optional<int> value;
        while (p < end && is_ascii_digit(input[p])) {
          const int digit = input[p] - '0';
          if (!value) {
            value = digit;
          } else if (*value == 0) {
            // A further digit after a leading zero: "0" passes, "01" does not.
            return failure("IPv4-in-IPv6-invalid-code-point");
          } else {
            value = *value * 10 + digit;
          }
          if (*value > 255) return failure("IPv4-in-IPv6-out-of-range-part");
          ++p;
        }
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure("IPv4-in-IPv6-too-few-parts");
      // The inner loop has used up the input and counted its own pieces, so the increment at the
      // foot of the loop must not run.
      break;
    }
    if (p < end && input[p] == ':') {
      ++p;
      // A single colon at the end, as in "1:", lacks a piece after it; "1::" passes, because its
      // second colon is still to come.
      if (p == end) return failure("IPv6-invalid-code-point");
    } else if (p < end) {
      return failure("IPv6-invalid-code-point");
    }
    ++piece;
  }
  if (!compressed && piece != 8) return failure("IPv6-too-few-pieces");
  return {};
}

// UTS #46 ToASCII with the URL Standard's settings: CheckBidi and
// CheckJoiners on, non-transitional; hyphen rules, STD3 rules and DNS lengths
// not enforced.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Leaves room for the growth that Punycode brings. Should it be too short, ICU sets a failing
  // status and the domain is refused, not cut.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // ICU reports broken domain rules in info.errors and failures of the call in `status`, so both
  // are checked. Any error bit outside this mask refuses the domain.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Such labels hold encoded Unicode, so even an all-ASCII domain with one must go through ICU to
// have it decoded and checked.
bool has_punycode_label(std::string_view domain) {
  for (auto label : split(domain, '.')) {
    if (label.size() >= 4 && iequals_ascii(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

Check check_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return failure("IPv6-unclosed");
    return check_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(), is_forbidden_host)) return failure("host-invalid-code-point");
    return {};
  }
  // Decoding comes first, so that "%31%32%37.1" is judged as the address "127.1", and "a%2Fb" as
  // "a/b", which the forbidden-character test below refuses. Bytes that are not UTF-8 become
  // U+FFFD and so take the ICU path.
  const std::string domain = to_valid_utf8(percent_decode(input));
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string ascii_domain;
  if (ascii && !has_punycode_label(domain)) {
    ascii_domain = ascii_lower(domain);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return failure("domain-to-ASCII");
    ascii_domain = std::move(*converted);
  }
  // uts46_to_ascii lets empty labels through, so a domain that maps to nothing is caught here.
  if (ascii_domain.empty()) return failure("domain-to-ASCII");
  if (std::any_of(ascii_domain.begin(), ascii_domain.end(), is_forbidden_domain)) {
    return failure("domain-invalid-code-point");
  }
  if (ends_in_a_number(ascii_domain)) return check_ipv4(ascii_domain);
  return {};
}

Check check_port(std::string_view port) {
  if (auto read = read_url_port(port); !read) return unexpected(std::move(read.error()));
  return {};
}

// host[:port] after the last "@" of an authority.
Check check_host_and_port(std::string_view text, bool special) {
  bool inside_brackets = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Colons within brackets belong to the address: "[::1]:80" splits into "[::1]" and "80".
    if (c == ':' && !inside_brackets) {
      if (i == 0) return failure("host-missing");
      if (auto host = check_host(text.substr(0, i), special); !host) return host;
      return check_port(text.substr(i + 1));
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  if (text.empty()) return special ? failure("host-missing") : Check{};
  return check_host(text, special);
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

}  // namespace

Expected<void, std::string> check_absolute_url(std::string_view text) {
  const std::string input = preprocess(text);
  if (input.empty() || !is_alpha(input[0])) return failure("missing-scheme-non-relative-URL");
  std::size_t colon = 1;
  while (colon < input.size() && (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return failure("missing-scheme-non-relative-URL");
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(scheme);

  if (scheme == "file") {
    if (rest.size() < 2 || !is_slash(rest[0], true) || !is_slash(rest[1], true)) return {};
    rest.remove_prefix(2);
    const auto host = rest.substr(0, rest.find_first_of("/\\?#"));
    if (host.empty() || is_windows_drive_letter(host)) return {};
    // No port is split off for this scheme, so "h:80" fails for its colon.
    return check_host(host, true);
  }
  // Any number of slashes or backslashes may follow a special scheme, none included: "http:h" and
  // "http:\\h" both give the host "h".
  if (special) {
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    return {};  // an opaque path or a path: nothing in it can fail
  }
  const auto authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return check_host_and_port(authority, special);
  const auto host_and_port = authority.substr(at + 1);
  if (host_and_port.empty()) return failure("host-missing");
  return check_host_and_port(host_and_port, special);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += '+';
    } else if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so `out` is empty only before the first one, even if that
    // pair has an empty name and value.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace qm
