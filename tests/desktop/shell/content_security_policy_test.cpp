#include "desktop/shell/content_security_policy.hpp"

#include "core/text.hpp"
#include "desktop/shell/content_type.hpp"
#include "desktop/shell/development_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qm::desktop::shell {
namespace {

// directive -> source list, from a policy text.
std::map<std::string, std::string> directives(std::string_view policy) {
  std::map<std::string, std::string> out;
  for (auto part : split(policy, ';')) {
    const auto directive = trim_ascii_whitespace(part);
    const auto space = directive.find(' ');
    EXPECT_NE(space, std::string_view::npos) << directive;
    EXPECT_TRUE(out.emplace(std::string(directive.substr(0, space)), std::string(directive.substr(space + 1))).second)
        << "repeated directive " << directive;
  }
  return out;
}

TEST(ContentSecurityPolicy, TheProductionPolicyWithTheScriptsOfThePage) {
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  const std::map<std::string, std::string> expected{
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' asset: http://asset.localhost data:"},
      {"object-src", "'none'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"script-src", "'self' 'sha256-AAAA' 'sha256-BBBB'"},
  };
  EXPECT_EQ(directives(content_security_policy(hashes)), expected);
  EXPECT_EQ(directives(content_security_policy({}))["script-src"], "'self'");
}

TEST(DevelopmentServer, TheServersPageUnderTheProductionPolicyWithItsSocket) {
  const DevelopmentServer server = development_server();
  EXPECT_EQ(server.address, "http://localhost:1420/");
  EXPECT_EQ(server.origin, "http://localhost:1420");
  auto expected = directives(content_security_policy({}));
  expected["connect-src"] = "ipc: http://ipc.localhost ws://localhost:1420";
  EXPECT_EQ(directives(server.policy), expected);
  EXPECT_EQ(expected["script-src"], "'self'");
  EXPECT_EQ(expected.size(), 8u);
}

TEST(ContentType, ByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Bhg4ZrS6.js", "text/javascript; charset=utf-8"},
      {"/assets/app-IucSxvY_.css", "text/css; charset=utf-8"},
      {"/assets/logo.SVG", "image/svg+xml"},
      {"/assets/font.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/assets.d/README", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/data.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace qm::desktop::shell
