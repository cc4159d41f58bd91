/*
 * Checks how stored OAuth credentials are written and read back. The writer has one exact form,
 * while the reader accepts looser input and normalises it, so text that is read and written again
 * settles into the writer's form. Absent values are treated differently by place: some top-level
 * members are written as null, whereas the client secret, its method and the token's optional
 * members are left out.
 */
#include "gateway/model/oauth_credentials.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

std::string credentials_text(const OAuthCredentials& credentials) {
  std::string out;
  serialize_oauth_credentials(credentials, out);
  return out;
}

TEST(OAuthCredentialsJson, ExactWrite) {
  // With only client_id set, the scopes are an empty list and the other three of the usual members
  // are null; no key appears for the secret or its method.
  OAuthCredentials credentials{.client_id = "cid"};
  EXPECT_EQ(credentials_text(credentials),
            R"({"client_id":"cid","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})");

  // The token has no expiry, refresh token or scope here, and the expected text has no keys for
  // them, not even nulls.
  OAuthTokenResponse token{.access_token = "at", .token_type = "bearer"};
  credentials.token_response = token;
  credentials.granted_scopes = {"read", "write"};
  credentials.token_received_at = 1734567890;
  credentials.issuer = "https://auth.example.com";
  EXPECT_EQ(credentials_text(credentials),
            R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"bearer"},)"
            R"("granted_scopes":["read","write"],"token_received_at":1734567890,"issuer":"https://auth.example.com"})");

  token.expires_in = 3600;
  token.refresh_token = "rt";
  // The scope is a list in memory but a single string in JSON, joined with spaces: {"a", "b"}
  // becomes "a b".
  token.scope = std::vector<std::string>{"a", "b"};
  token.extra = {{"id_token", "x"}, {"expires_in", 1}};  // a known name among the extras is not written twice
  credentials.token_response = token;
  // Looks only for the token's part of the text. The closing brace right after id_token is what
  // proves that the extra expires_in was dropped and the typed value 3600 kept.
  EXPECT_NE(
      credentials_text(credentials)
          .find(R"("token_response":{"access_token":"at","token_type":"bearer","expires_in":3600,"refresh_token":"rt",)"
                R"("scope":"a b","id_token":"x"})"),
      std::string::npos)
      << credentials_text(credentials);

  // A confidential client's secret and method follow, only when there is one.
  OAuthCredentials confidential{.client_id = "cid", .client_secret = "s3", .token_endpoint_auth_method = "client_secret_post"};
  EXPECT_EQ(credentials_text(confidential),
            R"({"client_id":"cid","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null,)"
            R"("client_secret":"s3","token_endpoint_auth_method":"client_secret_post"})");
}

TEST(OAuthCredentialsJson, LenientReadThenExactWrite) {
  // Each row pairs a stored text with what the writer makes of it after a read. In the second row
  // the extras arrive as id_token, ext and leave as ext, id_token, so their input order is not
  // kept, but a null nested inside an extra survives.
  struct Case {
    const char* stored;
    const char* rewritten;
  } cases[] = {
      // Any member order, whitespace, absent optionals, unknown top-level members dropped.
      {"  {\"issuer\": null, \"legacy\": {\"a\": 1}, \"client_id\": \"c\"}\n",
       R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})"},
      // Token type lower-cased, scope split and joined, extra members kept, null optionals absent.
      {R"({"client_id":"c","token_response":{"token_type":"Bearer","access_token":"a","scope":"x y","expires_in":null,)"
       R"("refresh_token":null,"id_token":"i","ext":{"n":[1,null]}},"granted_scopes":["x"],"token_received_at":7})",
       R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer","scope":"x y","ext":{"n":[1,null]},)"
       R"("id_token":"i"},"granted_scopes":["x"],"token_received_at":7,"issuer":null})"},
      {R"({"client_id":"c","token_response":{"access_token":"a","token_type":"DPoP","expires_in":60}})",
       R"({"client_id":"c","token_response":{"access_token":"a","token_type":"dpop","expires_in":60},)"
       R"("granted_scopes":[],"token_received_at":null,"issuer":null})"},
      // The secret and its method in any place; null is absent.
      {R"({"token_endpoint_auth_method":"client_secret_basic","client_secret":"s","client_id":"c"})",
       R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null,)"
       R"("client_secret":"s","token_endpoint_auth_method":"client_secret_basic"})"},
      {R"({"client_id":"c","client_secret":null,"token_endpoint_auth_method":"none"})",
       R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null,)"
       R"("token_endpoint_auth_method":"none"})"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_oauth_credentials(c.stored);
    ASSERT_TRUE(read) << c.stored << ": " << read.error();
    EXPECT_EQ(credentials_text(*read), c.rewritten);
    // Reading the rewritten text must give an equal record, so the normalising loses nothing that
    // the first read had kept.
    EXPECT_EQ(deserialize_oauth_credentials(credentials_text(*read)).value(), *read);
  }
  // Checked on the record because the text could not show it: {"p", "", "q"} joined with spaces
  // gives "p  q" again, the same as if the scope had never been split. The token type is
  // lower-cased even when it is neither bearer nor DPoP.
  auto token = deserialize_oauth_credentials(
                   R"({"client_id":"c","token_response":{"access_token":"a","token_type":"MAC","scope":"p  q"}})")
                   .value()
                   .token_response.value();
  EXPECT_EQ(token.token_type, "mac");
  EXPECT_EQ(token.scope, (std::vector<std::string>{"p", "", "q"}));  // split at every space
}

TEST(OAuthCredentialsJson, ReadFaults) {
  // An empty error_start asks only that the read fails, leaving the wording open; it is used for
  // malformed and empty text. The other rows fix how the message begins. A repeated member is an
  // error here, not a case of the last one winning.
  struct Case {
    const char* stored;
    const char* error_start;
  } cases[] = {
      {R"({"issuer":"i"})", "missing field `client_id`"},
      {R"({"client_id":"a","client_id":"b"})", "duplicate field `client_id`"},
      {R"({"client_id":"c"} x)", ""},
      {R"({"client_id":7})", "invalid type: integer, expected a string"},
      {R"({"client_id":"c","token_response":{"token_type":"bearer"}})", "missing field `access_token`"},
      {R"({"client_id":"c","token_response":{"access_token":"a"}})", "missing field `token_type`"},
      {R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer","expires_in":"60"}})",
       "invalid type: string, expected a non-negative integer"},
      {R"({"client_id":"c","token_response":[]})", "invalid type: sequence, expected struct TokenResponse"},
      {R"({"client_id":"c","granted_scopes":"a b"})", "invalid type: string, expected a sequence"},
      {R"({"client_id":"c","token_received_at":-5})", "invalid type: integer, expected a non-negative integer"},
      {R"({"client_id":"c","client_secret":5})", "invalid type: integer, expected a string"},
      {R"({"client_id":"c","client_secret":"a","client_secret":"b"})", "duplicate field `client_secret`"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto read = deserialize_oauth_credentials(c.stored);
    ASSERT_FALSE(read) << c.stored;
    // rfind with position 0 can only match at the start, which makes it a prefix test; an empty
    // prefix matches there as well.
    EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << c.stored << ": " << read.error();
  }
}

}  // namespace
}  // namespace qm::gateway
