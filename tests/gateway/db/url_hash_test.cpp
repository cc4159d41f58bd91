/*
 * Pins url_hash to the exact bytes of its input: the same URL repeats its 64 characters, while
 * host case, a trailing slash or a leading space changes them.
 */
#include "gateway/db/url_hash.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

TEST(UrlHash, ExactBytesNoNormalisation) {
  const std::string base = url_hash("https://mcp.example.com/mcp");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, url_hash("https://mcp.example.com/mcp"));
  for (const char* other : {"https://MCP.example.com/mcp", "https://mcp.example.com/mcp/", " https://mcp.example.com/mcp"})
    EXPECT_NE(url_hash(other), base) << other;
  EXPECT_EQ(url_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qm::gateway
