// The OAuth client's pure rules: challenges, well-known URLs, endpoint
// security, the refresh rule and PKCE.
#include "mcp/auth/manager.hpp"
#include "mcp/auth/metadata.hpp"
#include "mcp/auth/pkce.hpp"

#include <gtest/gtest.h>

namespace qm::mcp::auth {
namespace {

using Params = std::map<std::string, std::string>;

TEST(WwwAuthenticate, ChallengesAndTheirParameters) {
  auto challenges = parse_www_authenticate(
      R"(Basic realm="a, b", Bearer error="invalid_token", resource_metadata="https://s/.well-known/x", )"
      R"(scope=read, Negotiate YWJj==, Bearer realm="with \"quotes\"")");
  ASSERT_EQ(challenges.size(), 4u);
  EXPECT_EQ(challenges[0].scheme, "Basic");
  EXPECT_EQ(challenges[0].params, (Params{{"realm", "a, b"}}));
  EXPECT_EQ(challenges[1].scheme, "Bearer");
  EXPECT_EQ(challenges[1].params,
            (Params{{"error", "invalid_token"}, {"resource_metadata", "https://s/.well-known/x"}, {"scope", "read"}}));
  EXPECT_EQ(challenges[2].token68, "YWJj==");
  EXPECT_EQ(challenges[3].params, (Params{{"realm", "with \"quotes\""}}));

  struct Case {
    std::string_view header;
    std::optional<Params> bearer;
  } cases[] = {
      {R"(bearer Resource_Metadata = "u")", Params{{"resource_metadata", "u"}}},  // names and scheme in any case
      {"Bearer", Params{}},
      {"", std::nullopt},
      {R"(Basic realm="x")", std::nullopt},
      {R"(DPoP algs="ES256", Bearer scope="a b")", Params{{"scope", "a b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_challenge(c.header), c.bearer) << c.header;
}

TEST(WellKnownUrls, PathAwareFirst) {
  using Urls = std::vector<std::string>;
  EXPECT_EQ(protected_resource_metadata_urls("https://h.example:8443/public/mcp/?x=1"),
            (Urls{"https://h.example:8443/.well-known/oauth-protected-resource/public/mcp",
                  "https://h.example:8443/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(protected_resource_metadata_urls("https://h.example"),
            (Urls{"https://h.example/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(authorization_server_metadata_urls("https://auth.example/tenant1/"),
            (Urls{"https://auth.example/.well-known/oauth-authorization-server/tenant1",
                  "https://auth.example/.well-known/openid-configuration/tenant1",
                  "https://auth.example/tenant1/.well-known/openid-configuration"}));
  EXPECT_EQ(authorization_server_metadata_urls("https://auth.example"),
            (Urls{"https://auth.example/.well-known/oauth-authorization-server",
                  "https://auth.example/.well-known/openid-configuration"}));
  EXPECT_TRUE(authorization_server_metadata_urls("not a url").empty());
}

TEST(SecureEndpoint, HttpsOrThisComputer) {
  struct Case {
    std::string_view url;
    bool secure;
  } cases[] = {
      {"https://auth.example/token", true},  {"http://127.0.0.1:9/token", true},
      {"http://127.8.9.10/token", true},     {"http://[::1]:80/token", true},
      {"http://LocalHost/token", true},      {"http://auth.example/token", false},
      {"http://10.0.0.1/token", false},      {"http://localhost.example/token", false},
      {"ftp://auth.example/token", false},   {"/token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secure_endpoint(c.url), c.secure) << c.url;
}

TEST(RefreshRule, FewerThanThirtySecondsLeft) {
  auto credentials = [](std::optional<std::uint64_t> expires_in, std::optional<std::uint64_t> received) {
    StoredCredentials out{.client_id = "c"};
    out.token_response = TokenResponse{.access_token = "a", .token_type = "bearer", .expires_in = expires_in};
    out.token_received_at = received;
    return out;
  };
  struct Case {
    std::optional<std::uint64_t> expires_in, received;
    std::uint64_t now;
    bool refresh;
  } cases[] = {
      {3600, 1000, 1000 + 3600 - 30, false},  // 30 s left
      {3600, 1000, 1000 + 3600 - 29, true},   // 29 s left
      {3600, 1000, 1000 + 7200, true},        // long expired
      {20, 1000, 1000, true},                 // shorter lived than the margin
      {3600, 5000, 1000, false},              // received "in the future": nothing has elapsed
      {std::nullopt, 1000, 999999, false},    // lifetime unknown: used as it is
      {3600, std::nullopt, 999999, false},    // receipt unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_needs_refresh(credentials(c.expires_in, c.received), c.now), c.refresh) << c.now;
  }
  EXPECT_FALSE(token_needs_refresh(StoredCredentials{.client_id = "c"}, 0));
}

TEST(Pkce, S256AndFreshRandomValues) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = make_pkce();
  const auto b = make_pkce();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.challenge, pkce_s256_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(make_state(), make_state());
}

TEST(AuthErrorText, IssuerTextsNameBothSides) {
  EXPECT_EQ(AuthError::issuer_mismatch("https://a", "https://b").to_string(),
            "Authorization server issuer mismatch: expected https://a, received https://b");
  EXPECT_EQ(AuthError(AuthError::Kind::IssuerMissing, "https://a").to_string(),
            "Authorization server response missing required issuer: expected https://a");
  EXPECT_EQ(AuthError(AuthError::Kind::CredentialStore, "disk full").to_string(),
            "OAuth credential store failed: disk full");
}

}  // namespace
}  // namespace qm::mcp::auth
