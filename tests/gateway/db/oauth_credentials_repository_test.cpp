/*
 * Saves, loads and deletes OAuth credentials through the repository while a second, raw connection
 * reads or overwrites the stored row behind its back. A save takes the URL, but a load or delete
 * takes the URL's hash, which is the row's key. The stored text is protected with a key kept in a
 * file, so the tests also remove, replace or spoil that file between calls. A load has three
 * outcomes to tell apart: credentials, no usable credentials, and an error for a stored value that
 * makes no sense.
 */
#include "db_test_support.hpp"

#include "core/log_capture.hpp"
#include "gateway/db/credential_protector.hpp"
#include "gateway/db/url_hash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace qm::gateway::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kUrl = "https://mcp.example.com/mcp";
// The test of invalid stored values searches error texts for "secret", which is part of this
// token. A new value must keep that word or the leak check proves nothing.
constexpr const char* kToken = "secret-access-token-1234";

// Fills everything but the access token with fixed values, so two results are equal exactly when
// their tokens are, and a field lost in storage shows up as a mismatch.
OAuthCredentials credentials(std::string access_token) {
  OAuthTokenResponse token;
  token.access_token = std::move(access_token);
  token.token_type = "bearer";
  token.expires_in = 3600;
  token.refresh_token = "refresh-5678";
  OAuthCredentials out;
  out.client_id = "client-1";
  out.token_response = std::move(token);
  out.granted_scopes = {"read", "write"};
  out.token_received_at = 1734567890;
  out.issuer = "https://auth.example.com";
  return out;
}

class OAuthCredentialsRepository : public StorageTest {
 protected:
  std::string hash = url_hash(kUrl);
  // Only the path is worked out here; the file must not exist until a save needs it.
  fs::path key_file = db::credential_key_path(dir.path());

  Result<void> save(std::string url, OAuthCredentials creds) {
    return run(db->save_oauth_credentials(std::move(url), std::move(creds)));
  }
  // Two layers: the outer result fails on an error, while an empty optional inside a success means
  // there is nothing usable and the user has to authorize.
  Result<std::optional<OAuthCredentials>> load(std::string key) {
    return run(db->load_oauth_credentials(std::move(key)));
  }
  std::string stored() { return value(*raw, "SELECT credentials FROM oauth_credentials WHERE url_hash = '" + hash + "'"); }
  // Puts any text into the row for kUrl without protecting it. It inserts the row or, if there is
  // one, replaces only its credentials column, so a test can call it repeatedly.
  void store(const std::string& text) {
    auto statement = raw->prepare(
        "INSERT INTO oauth_credentials VALUES (?, ?, ?, 1.0, 1.0) ON CONFLICT(url_hash) DO UPDATE SET credentials = "
        "excluded.credentials");
    ASSERT_TRUE(statement);
    statement->bind_all(hash, std::string(kUrl), text);
    ASSERT_TRUE(statement->execute());
  }
};

TEST_F(OAuthCredentialsRepository, SavedProtectedAndLoadedBack) {
  EXPECT_EQ(load(hash).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(key_file));  // made on the first save, not before
  ASSERT_TRUE(save(kUrl, credentials(kToken)));
  EXPECT_EQ(load(hash).value(), credentials(kToken));

  const auto text = stored();
  // Serialized credentials are a JSON object and begin with a brace, so this tells a protected
  // value from a plain one.
  EXPECT_THAT(text, Not(StartsWith("{")));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  // Sets both times to a known old value, so the next save can be seen to keep created_at and move
  // updated_at. The expected text "1 5.0 1" reads as one row, creation time kept, and update time
  // later than 5.0.
  exec(*raw, "UPDATE oauth_credentials SET created_at = 5.0, updated_at = 5.0");
  ASSERT_TRUE(save(kUrl, credentials("second-token")));
  EXPECT_EQ(load(hash).value()->token_response->access_token, "second-token");
  EXPECT_EQ(value(*raw, "SELECT count(*) || ' ' || created_at || ' ' || (updated_at > 5.0) || ' ' || url"
                        " FROM oauth_credentials"),
            std::string("1 5.0 1 ") + kUrl);
}

TEST_F(OAuthCredentialsRepository, EachUrlTextHasItsOwnRowAndDeleteIsIdempotent) {
  // The spellings differ only in the case of the host and in a final slash. The hash is taken of
  // the text as given, so they are three keys and not one.
  for (const char* url : {kUrl, "https://MCP.example.com/mcp", "https://mcp.example.com/mcp/"}) {
    ASSERT_TRUE(save(url, credentials(url)));
  }
  EXPECT_EQ(value(*raw, "SELECT count(*) FROM oauth_credentials"), "3");
  EXPECT_TRUE(run(db->delete_oauth_credentials(hash)));
  // The row is already gone, and deleting it again still counts as success.
  EXPECT_TRUE(run(db->delete_oauth_credentials(hash)));
  EXPECT_EQ(load(hash).value(), std::nullopt);
  EXPECT_EQ(load(url_hash("https://mcp.example.com/mcp/")).value()->token_response->access_token,
            "https://mcp.example.com/mcp/");
}

TEST_F(OAuthCredentialsRepository, PlainJsonFromBeforeIsReadAndProtectedByTheNextSave) {
  std::string json;
  serialize_oauth_credentials(credentials(kToken), json);
  store(json);
  EXPECT_EQ(load(hash).value(), credentials(kToken));
  // Saves exactly what was loaded, which is enough to turn the plain row into a protected one.
  ASSERT_TRUE(save(kUrl, *load(hash).value()));
  EXPECT_THAT(stored(), Not(StartsWith("{")));
  EXPECT_EQ(load(hash).value(), credentials(kToken));
}

TEST_F(OAuthCredentialsRepository, StoredValuesThatAreNotCredentials) {
  ASSERT_TRUE(save(kUrl, credentials(kToken)));  // makes the key
  // Sealed with the right key, so it passes the unprotecting and fails only when its content, a
  // number, is read as credentials.
  const auto sealed_number = db::CredentialProtector(key_file).protect("42").value();
  struct Case {
    std::string stored;
    std::string reason;
  };
  // The first two are neither form, the third is JSON without a required field, and the last is
  // protected but holds the wrong type.
  const Case cases[] = {
      {"not protected at all, " + std::string(kToken), "the stored value is neither JSON nor protected credentials"},
      {"c2hvcnQ=", "the stored value is neither JSON nor protected credentials"},
      {R"({"token_response":null})", "missing field `client_id`"},
      {sealed_number, "invalid type: integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store(c.stored);
    auto loaded = load(hash);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), GatewayError::Kind::DbQuery);
    EXPECT_THAT(*loaded.error().text(), StartsWith("Stored OAuth credentials for " + hash + " are invalid: "));
    EXPECT_THAT(*loaded.error().text(), HasSubstr(c.reason));
    // The first case contains the token, so an error that quoted the stored value would be caught
    // here.
    EXPECT_THAT(*loaded.error().text(), Not(HasSubstr("secret")));
    EXPECT_EQ(stored(), c.stored);  // left for a later save or delete
  }
  ASSERT_TRUE(save(kUrl, credentials(kToken)));
  EXPECT_EQ(load(hash).value(), credentials(kToken));
}

// A row that the current key cannot open is no error: the load warns once and reports no
// credentials, so a new authorization can follow.
TEST_F(OAuthCredentialsRepository, LostOrReplacedKeyMeansAuthorizeAgain) {
  for (const char* what : {"lost", "replaced"}) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(save(kUrl, credentials(kToken)));
    fs::remove(key_file);
    // Has the right length but other bytes, so it is accepted as a key and fails only on the
    // stored value. The temporary stream closes at the end of the statement, before the load reads
    // the file.
    if (std::string(what) == "replaced") std::ofstream(key_file, std::ios::binary) << std::string(32, 'k');
    // Starts after the save, so only warnings from the load below are counted.
    log::ScopedCapture capture(log::LevelFilter::Warn);
    EXPECT_EQ(load(hash).value(), std::nullopt);
    ASSERT_EQ(capture->for_target("system:oauth").size(), 1u);
    EXPECT_THAT(capture->for_target("system:oauth")[0].message,
                StartsWith("Stored OAuth credentials for " + hash + " cannot be unprotected with the current key"));
    // The flow's result replaces the row, under the key now in place.
    ASSERT_TRUE(save(kUrl, credentials("after")));
    EXPECT_EQ(load(hash).value()->token_response->access_token, "after");
    // Makes the next round's save create a new key instead of using the one left by this round.
    fs::remove(key_file);
  }
}

TEST_F(OAuthCredentialsRepository, AKeyFileThatIsNoKeyIsNeverReplaced) {
  // Five bytes cannot be a key. The save has to fail and leave both the file and the table as they
  // were, whereas a missing file would simply be created.
  std::ofstream(key_file, std::ios::binary) << "short";
  auto saved = save(kUrl, credentials(kToken));
  ASSERT_FALSE(saved);
  EXPECT_THAT(*saved.error().text(), StartsWith("Failed to save OAuth credentials for " + hash + ": "));
  EXPECT_THAT(*saved.error().text(), HasSubstr("does not hold a 32-byte key"));
  EXPECT_THAT(*saved.error().text(), Not(HasSubstr(kToken)));
  EXPECT_EQ(bytes_of(key_file), "short");
  EXPECT_EQ(value(*raw, "SELECT count(*) FROM oauth_credentials"), "0");
}

}  // namespace
}  // namespace qm::gateway::test
