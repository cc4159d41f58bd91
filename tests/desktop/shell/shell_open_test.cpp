#include "desktop/shell/shell_open.hpp"

#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::desktop::shell {
namespace {

struct AddressCase {
  std::string address;
  bool allowed;
};

TEST(ShellOpenPattern, MatchesFromTheStart) {
  const AddressCase cases[] = {
      AddressCase{"https://example.org/docs", true},
      AddressCase{"http://example.org", true},
      AddressCase{"https://ab", true},   // a word character and one more character
      AddressCase{"https://a", false},   // nothing after the single word character
      AddressCase{"https://a/", true},   // any character but a line feed will do
      AddressCase{"https://a\n", false},
      AddressCase{"https://ab\nmore", true},  // anchored at the start only
      AddressCase{"https://", false},
      AddressCase{"https:///etc", false},     // no word character after the scheme
      AddressCase{"mailto:team@example.org", true},
      AddressCase{"tel:0123", true},
      AddressCase{"tel:+4912345", false},     // '+' is no word character
      AddressCase{"HTTPS://example.org", false},  // case-sensitive
      AddressCase{"Mailto:a@b", false},
      AddressCase{"file:///etc/passwd", false},
      AddressCase{"javascript:alert(1)", false},
      AddressCase{"ftp://example.org", false},
      AddressCase{" https://example.org", false},
      // Word characters are ASCII only: a letter beyond ASCII does not count.
      AddressCase{"https://\xc3\xa9xample.org", false},
      AddressCase{"https://_x", true},
      AddressCase{"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_open_allows(c.address), c.allowed) << testing::PrintToString(c.address);
}

Expected<std::string, std::string> address_of(std::string_view args) {
  auto value = json::parse(args);
  EXPECT_TRUE(value) << args;
  return shell_open_address(*value);
}

TEST(ShellOpenAddress, TakesThePathArgument) {
  EXPECT_EQ(address_of(R"({"path":"https://example.org"})"), "https://example.org");
  EXPECT_EQ(address_of(R"({"path":"https://example.org","with":null})"), "https://example.org");
}

TEST(ShellOpenAddress, RejectsWithTheCallsTexts) {
  EXPECT_EQ(address_of(R"({"path":"https://a"})").error(),
            "Scoped command argument at position 0 was found, but failed regex validation "
            "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
  EXPECT_EQ(address_of("{}").error(), "invalid args `path` for command `open`: command open missing required key path");
  EXPECT_EQ(address_of(R"({"path":7})").error(), "invalid args `path` for command `open`: invalid type: expected a string");
  EXPECT_EQ(address_of(R"({"path":"https://example.org","with":"firefox"})").error(),
            "invalid args `with` for command `open`: opening with a chosen program is not supported");
  EXPECT_EQ(shell_open_failure_text("no handler"), "Scoped shell IO error: no handler");
}

}  // namespace
}  // namespace qm::desktop::shell
