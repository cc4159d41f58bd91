#include "core/url_port.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(UrlPort, ReadsDigitsUpTo65535AndNothingElse) {
  struct Case {
    std::string_view digits;
    std::optional<std::uint16_t> port;  // when it reads
    std::string_view error;             // when it does not
  } cases[] = {
      {"", std::nullopt, ""},  // the scheme's default
      {"0", 0, ""},
      {"80", 80, ""},
      {"011111", 11111, ""},
      {"65535", 65535, ""},
      // Taken modulo 65536 by the resolver, these would reach another port.
      {"65536", std::nullopt, "port-out-of-range"},
      {"76647", std::nullopt, "port-out-of-range"},
      {"4294967297", std::nullopt, "port-out-of-range"},
      {"99999999999999999999999", std::nullopt, "port-out-of-range"},
      {"8a", std::nullopt, "port-invalid"},
      {"-1", std::nullopt, "port-invalid"},
      {"+80", std::nullopt, "port-invalid"},
      {" 80", std::nullopt, "port-invalid"},
      {"８０", std::nullopt, "port-invalid"},  // full-width digits
  };
  for (const auto& c : cases) {
    const auto read = read_url_port(c.digits);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.digits << ": " << read.error();
      EXPECT_EQ(*read, c.port) << c.digits;
    } else {
      ASSERT_FALSE(read) << c.digits;
      EXPECT_EQ(read.error(), c.error) << c.digits;
    }
  }
}

// The port as written, however a URL parser would cut it.
TEST(UrlPort, TheWrittenPortRunsToTheEndOfTheAuthority) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> port;
  } cases[] = {
      {"ws://127.0.0.1:11111/ws", "11111"},
      {"ws://127.0.0.1:11111", "11111"},
      {"ws://127.0.0.1:11111?client_id=a", "11111"},
      {"ws://127.0.0.1:11111#top", "11111"},
      {"ws://h:/x", ""},
      {"ws://h/x", std::nullopt},
      {"ws://h", std::nullopt},
      // Boost.URL gives these as port "" or the leading digits, the rest as the path.
      {"ws://127.0.0.1:abc/ws", "abc"},
      {"ws://127.0.0.1:+11111/ws", "+11111"},
      {"ws://127.0.0.1:1e3/ws", "1e3"},
      {"ws://127.0.0.1:-54425/ws", "-54425"},
      {"ws://127.0.0.1:11111junk/ws", "11111junk"},
      {"ws://h:1:2/x", "1:2"},
      // Credentials and IP literals hold colons that are not the port's.
      {"ws://user:secret@h:80/x", "80"},
      {"ws://user:secret@h/x", std::nullopt},
      {"ws://a@b@h:81/x", "81"},
      {"ws://[::1]:8080/x", "8080"},
      {"ws://[::1]/x", std::nullopt},
      {"ws://[::1/x", std::nullopt},
      // No authority: nothing to read.
      {"mailto:a@b:25", std::nullopt},
      {"ws:/h:80/x", std::nullopt},
      {"/relative:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(written_url_port(c.url), c.port) << c.url;
}

}  // namespace
}  // namespace qm
