// The OAuth client's pure rules: challenges, well-known URLs, endpoint
// security, the refresh rule, PKCE and the client's token endpoint method.
#include "core/base64.hpp"
#include "mcp/auth/client_authentication.hpp"
#include "mcp/auth/manager.hpp"
#include "mcp/auth/metadata.hpp"
#include "mcp/auth/pkce.hpp"

#include <gtest/gtest.h>

namespace qm::mcp::auth {
namespace {

using Params = std::map<std::string, std::string>;

TEST(WwwAuthenticate, ChallengesAndTheirParameters) {
  // Commas separate challenges as well as parameters, and one sits inside a quoted realm. Only a
  // word that starts a new scheme ends the parameters before it, so `scope=read` still belongs to
  // the first Bearer and the header gives four challenges.
  auto challenges = parse_www_authenticate(
      R"(Basic realm="a, b", Bearer error="invalid_token", resource_metadata="https://s/.well-known/x", )"
      R"(scope=read, Negotiate YWJj==, Bearer realm="with \"quotes\"")");
  ASSERT_EQ(challenges.size(), 4u);
  EXPECT_EQ(challenges[0].scheme, "Basic");
  EXPECT_EQ(challenges[0].params, (Params{{"realm", "a, b"}}));
  EXPECT_EQ(challenges[1].scheme, "Bearer");
  EXPECT_EQ(challenges[1].params,
            (Params{{"error", "invalid_token"}, {"resource_metadata", "https://s/.well-known/x"}, {"scope", "read"}}));
  // The trailing `=` signs belong to the token68 value and must not turn it into a parameter name.
  EXPECT_EQ(challenges[2].token68, "YWJj==");
  // The backslashes of the quoted string are removed, leaving the plain quotes.
  EXPECT_EQ(challenges[3].params, (Params{{"realm", "with \"quotes\""}}));

  // An empty map and no value mean different things: "Bearer" alone is a challenge without
  // parameters, while an empty header or one with other schemes has no Bearer challenge at all.
  // The Bearer challenge need not come first, as the DPoP case shows.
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
  // The well-known part goes between the host and the path. The query and the trailing slash are
  // dropped and the port is kept: `/public/mcp/?x=1` becomes the suffix `/public/mcp`. The root
  // document follows as the fallback.
  EXPECT_EQ(protected_resource_metadata_urls("https://h.example:8443/public/mcp/?x=1"),
            (Urls{"https://h.example:8443/.well-known/oauth-protected-resource/public/mcp",
                  "https://h.example:8443/.well-known/oauth-protected-resource"}));
  // Without a path both forms would be the same URL, so it is listed once.
  EXPECT_EQ(protected_resource_metadata_urls("https://h.example"),
            (Urls{"https://h.example/.well-known/oauth-protected-resource"}));
  // Order matters to a caller that tries the URLs in turn: OAuth metadata with the path inserted,
  // OpenID with the path inserted, then OpenID appended after the path.
  EXPECT_EQ(authorization_server_metadata_urls("https://auth.example/tenant1/"),
            (Urls{"https://auth.example/.well-known/oauth-authorization-server/tenant1",
                  "https://auth.example/.well-known/openid-configuration/tenant1",
                  "https://auth.example/tenant1/.well-known/openid-configuration"}));
  EXPECT_EQ(authorization_server_metadata_urls("https://auth.example"),
            (Urls{"https://auth.example/.well-known/oauth-authorization-server",
                  "https://auth.example/.well-known/openid-configuration"}));
  // Text that does not parse as a URL gives an empty list, so there is nothing to try.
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
  // Leaves out whichever time is not given, so each case can test a missing lifetime or a missing
  // receipt time by itself.
  auto credentials = [](std::optional<std::uint64_t> expires_in, std::optional<std::uint64_t> received) {
    StoredCredentials out{.client_id = "c"};
    out.token_response = TokenResponse{.access_token = "a", .token_type = "bearer", .expires_in = expires_in};
    out.token_received_at = received;
    return out;
  };
  // A token is due when received + expires_in - now is below 30, strictly: at now = 4570 the first
  // case has 4600 - 4570 = 30 and stays, at 4571 it has 29 and goes. The times are unsigned, so a
  // receipt later than `now` must count as zero elapsed; a plain 1000 - 5000 would wrap to a huge
  // age.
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
  // Credentials without any token response have nothing to refresh.
  EXPECT_FALSE(token_needs_refresh(StoredCredentials{.client_id = "c"}, 0));
}

TEST(Pkce, S256AndFreshRandomValues) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = make_pkce();
  const auto b = make_pkce();
  // 43 characters is the shortest verifier RFC 7636 allows, and the length of 32 bytes in unpadded
  // base64url.
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.challenge, pkce_s256_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(make_state(), make_state());
}

TEST(TokenEndpointAuthChoice, TheRegistrationsMethodWhenTheServerListsIt) {
  using M = TokenEndpointAuth;
  using List = std::vector<std::string>;
  const std::optional<std::string> secret = "s";
  // The named method, or the default when none is named, wins if the client can do it and the
  // server lists it or lists nothing. Otherwise the first usable one of basic, post and none is
  // taken from the list. An empty secret counts as no secret, so the `std::string()` case ends at
  // None although post is named.
  struct Case {
    std::optional<std::string> secret, named;
    List supported;
    M chosen;
  } cases[] = {
      {secret, "client_secret_post", {}, M::ClientSecretPost},  // nothing listed: the registration's word stands
      {secret, "client_secret_post", {"client_secret_basic", "client_secret_post"}, M::ClientSecretPost},
      {secret, "client_secret_basic", {"client_secret_basic"}, M::ClientSecretBasic},
      {std::nullopt, "none", {"none"}, M::None},
      // No method named: RFC 7591's default, basic for a client with a secret.
      {secret, std::nullopt, {}, M::ClientSecretBasic},
      {secret, std::nullopt, {"client_secret_post", "client_secret_basic"}, M::ClientSecretBasic},
      {std::nullopt, std::nullopt, {}, M::None},
      // A method the server does not list gives way to one it does, basic first.
      {secret, std::nullopt, {"client_secret_post"}, M::ClientSecretPost},
      {secret, std::nullopt, {"none"}, M::None},
      {secret, "client_secret_basic", {"client_secret_post", "none"}, M::ClientSecretPost},
      {secret, "private_key_jwt", {"private_key_jwt", "client_secret_post"}, M::ClientSecretPost},
      // A method that needs a secret is never chosen without one.
      {std::nullopt, "client_secret_basic", {"client_secret_basic", "none"}, M::None},
      {std::string(), "client_secret_post", {}, M::None},
      // Nothing listed that the client can do: post with a secret, else none.
      {secret, std::nullopt, {"private_key_jwt"}, M::ClientSecretPost},
      {std::nullopt, std::nullopt, {"client_secret_basic"}, M::None},
  };
  for (const auto& c : cases) {
    // `named` is the method the registration gave; no value means that it named none.
    const OAuthClient client{"id", c.secret, c.named};
    EXPECT_EQ(choose_token_endpoint_auth(client, c.supported), c.chosen)
        << c.named.value_or("(no method)") << " secret=" << c.secret.has_value() << " listed=" << c.supported.size();
  }

  // What to ask for when registering, before any secret exists. Here a public client comes first:
  // `none` wins even when basic is listed ahead of it. Without `none`, basic goes before post
  // whatever the list order, and a list with nothing usable falls back to None.
  struct Asked {
    List supported;
    M asked;
  } registrations[] = {
      {{}, M::None},
      {{"client_secret_basic", "none"}, M::None},
      {{"client_secret_post", "client_secret_basic"}, M::ClientSecretBasic},
      {{"client_secret_post"}, M::ClientSecretPost},
      {{"private_key_jwt"}, M::None},
  };
  for (const auto& r : registrations) EXPECT_EQ(registration_auth_method(r.supported), r.asked) << r.supported.size();
}

TEST(TokenEndpointAuthChoice, EachMethodPutsTheClientWhereItBelongs) {
  // RFC 6749 section 2.3.1: the id and the secret are form-encoded, then joined by a colon.
  const OAuthClient client{"my client", "p+w/d:=%é", "client_secret_basic"};
  struct Case {
    TokenEndpointAuth method;
    // No value means that no Authorization header may be set. In the Basic case the secret's own
    // colon becomes `%3A`, which leaves the joining colon as the only bare one.
    std::optional<std::string> authorization;
    // The pairs hold plain text: the secret appears here unencoded, unlike inside the Basic
    // header. Basic leaves the client id out of the parameters, the other two methods put it in.
    FormPairs params;
  } cases[] = {
      {TokenEndpointAuth::ClientSecretBasic, "Basic " + base64_encode("my+client:p%2Bw%2Fd%3A%3D%25%C3%A9"),
       {{"grant_type", "refresh_token"}}},
      {TokenEndpointAuth::ClientSecretPost, std::nullopt,
       {{"grant_type", "refresh_token"}, {"client_id", "my client"}, {"client_secret", "p+w/d:=%é"}}},
      {TokenEndpointAuth::None, std::nullopt, {{"grant_type", "refresh_token"}, {"client_id", "my client"}}},
  };
  for (const auto& c : cases) {
    // Starts with a parameter of the request itself, to show that authentication adds to the form
    // and keeps what is there.
    FormPairs params = {{"grant_type", "refresh_token"}};
    HttpHeaders headers;
    apply_client_authentication(c.method, client, params, headers);
    EXPECT_EQ(params, c.params) << to_string(c.method);
    const std::string* authorization = headers.find("Authorization");
    // `find` gives a null pointer for an absent header; turning it into an optional lets absence
    // be compared like a value.
    EXPECT_EQ(authorization ? std::optional(*authorization) : std::nullopt, c.authorization) << to_string(c.method);
    EXPECT_EQ(headers.fields().size(), c.authorization ? 1u : 0u);
  }
}

TEST(AuthErrorText, IssuerTextsNameBothSides) {
  // The expected issuer is the first argument and the received one the second; swapping them would
  // still compile.
  EXPECT_EQ(AuthError::issuer_mismatch("https://a", "https://b").to_string(),
            "Authorization server issuer mismatch: expected https://a, received https://b");
  // The constructor takes only the variable part. The fixed words before it come from the kind.
  EXPECT_EQ(AuthError(AuthError::Kind::IssuerMissing, "https://a").to_string(),
            "Authorization server response missing required issuer: expected https://a");
  EXPECT_EQ(AuthError(AuthError::Kind::CredentialStore, "disk full").to_string(),
            "OAuth credential store failed: disk full");
}

}  // namespace
}  // namespace qm::mcp::auth
