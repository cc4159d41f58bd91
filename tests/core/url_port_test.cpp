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

}  // namespace
}  // namespace qm
