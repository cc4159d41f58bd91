/*
 * Turns version text into a Version and back, and ranks two of them. Parsing peels the text from
 * the right, the build part first and then the pre-release, and reads what is left as three
 * numbers; the first check that fails ends it with its message. Both dotted parts stay lists of
 * strings, so that one comparison serves pre-releases in the precedence order and build parts in
 * the tie-break of is_newer.
 */
#include "desktop/update/version.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace qm::desktop::update {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return unexpected(fmt::format("the {} version is not a number", what));
  // A lone "0" passes, "01" does not.
  if (text.size() > 1 && text.front() == '0') {
    return unexpected(fmt::format("the {} version has a leading zero", what));
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text holds only digits by now, so what fails here is overflow: 18446744073709551615 is the
  // largest number accepted.
  if (error != std::errc() || end != text.data() + text.size()) {
    return unexpected(fmt::format("the {} version is too large", what));
  }
  return value;
}

Expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, std::string_view what,
                                                                  bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  for (auto part : split(text, '.')) {
    if (!is_identifier(part)) return unexpected(fmt::format("the {} part holds an empty or invalid identifier", what));
    // Asked for pre-releases only: "rc.01" is refused, while "0" and "01a" pass. A build part may
    // keep "007".
    if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part.front() == '0') {
      return unexpected(fmt::format("the {} part holds a number with a leading zero", what));
    }
    out.emplace_back(part);
  }
  return out;
}

// Identifiers as the pre-release rules order them: numbers numerically and
// below words, words by their ASCII bytes, a shorter list first when it is a
// prefix of the longer.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_number = is_digits(a[i]);
    const bool b_number = is_digits(b[i]);
    // Stripping text instead of converting it handles numbers of any length without overflow.
    // "007" and "7" both become "7" and tie. For "0" the search finds nothing, and min caps its
    // npos at the size, so that substr gives an empty text instead of throwing.
    if (a_number && b_number) {
      // Compared as texts: longer is larger once leading zeros are gone.
      const auto a_digits = std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
      const auto b_digits = std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
      // "10" against "9" is two digits against one, so it ranks higher, though as plain text it
      // would sort lower.
      if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size() ? -1 : 1;
      if (const int order = a_digits.compare(b_digits); order != 0) return order < 0 ? -1 : 1;
      continue;
    }
    if (a_number != b_number) return a_number ? -1 : 1;
    if (const int order = a[i].compare(b[i]); order != 0) return order < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

template <class T>
int three_way(const T& a, const T& b) {
  // Subtracting would not do: these are unsigned, and 1 - 2 wraps to a huge value.
  return a < b ? -1 : (b < a ? 1 : 0);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // An empty `out` stands for "first part", which holds because parse_identifiers lets no empty
    // identifier through.
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) {
    out += '-';
    out += joined(pre_release);
  }
  if (!build.empty()) {
    out += '+';
    out += joined(build);
  }
  return out;
}

Expected<Version, std::string> parse_version(std::string_view text) {
  Version version;
  std::string_view rest = text;
  // The build part must go first, since it may itself contain '-'. "1.2.0-rc.1+5-a" gives build
  // "5-a", then pre-release "rc.1", then "1.2.0"; cutting at '-' first would misread "1.2.0+5-a"
  // as having a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), "build", false);
    if (!build) return unexpected(std::move(build.error()));
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), "pre-release", true);
    if (!pre) return unexpected(std::move(pre.error()));
    version.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const auto numbers = split(rest, '.');
  if (numbers.size() != 3) return unexpected(std::string("expected major.minor.patch"));
  auto major = parse_number(numbers[0], "major");
  if (!major) return unexpected(std::move(major.error()));
  auto minor = parse_number(numbers[1], "minor");
  if (!minor) return unexpected(std::move(minor.error()));
  auto patch = parse_number(numbers[2], "patch");
  if (!patch) return unexpected(std::move(patch.error()));
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_precedence(const Version& a, const Version& b) {
  if (const int order = three_way(a.major, b.major); order != 0) return order;
  if (const int order = three_way(a.minor, b.minor); order != 0) return order;
  if (const int order = three_way(a.patch, b.patch); order != 0) return order;
  // A release ranks above every pre-release of it.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  // Two releases reach this with empty lists and compare as equal.
  return compare_identifiers(a.pre_release, b.pre_release);
}

bool is_newer(const Version& candidate, const Version& running) {
  if (const int order = compare_precedence(candidate, running); order != 0) return order > 0;
  // Exactly one side has a build part here, so the candidate is newer just when the running
  // version is the one without.
  if (candidate.build.empty() != running.build.empty()) return running.build.empty();
  // "1.2.0+10" is newer than "1.2.0+9", but "1.2.0+07" and "1.2.0+7" tie, and neither is newer
  // than the other.
  return compare_identifiers(candidate.build, running.build) > 0;
}

}  // namespace qm::desktop::update
