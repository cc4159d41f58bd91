// Per-URL locks and the credential store over the gateway's storage.
#include "gateway/oauth/db_credential_store.hpp"
#include "gateway/db/url_hash.hpp"
#include "gateway/oauth/url_locks.hpp"

#include "../db/db_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace qm::gateway {
namespace {

using mcp::auth::StoredCredentials;
using mcp::auth::TokenResponse;

// Checks that OAuth state is shared by exact URL text: the URL's hash selects a lock entry and a
// credentials row, so stores made separately for one URL meet at the same lock and the same data.
// Eight threads first ask for one hash at once and must get one entry, while a trailing slash
// gives another. The later tests run the store over the test database, through saving, replacing
// and clearing, a damaged row, and two stores that compete for the refresh lock.
TEST(OAuthUrlLocks, OneEntryPerHashForEveryCaller) {
  const std::string hash = url_hash("https://locks.example/mcp");
  std::vector<std::shared_ptr<OAuthUrlLocks>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot, &hash] { slot = oauth_flow_lock(hash); });
  for (auto& thread : threads) thread.join();
  for (const auto& entry : seen) EXPECT_EQ(entry, seen.front());
  EXPECT_NE(oauth_flow_lock(url_hash("https://locks.example/mcp/")), seen.front());
  EXPECT_NE(seen.front()->refresh_lock, nullptr);
}

class DbCredentialStoreTest : public test::StorageTest {
 protected:
  // Makes a new store on each call. Two stores of one URL have only the database and the refresh
  // lock in common, so they stand for independent callers.
  DbCredentialStore store(const std::string& url) {
    return DbCredentialStore(url, db, oauth_flow_lock(url_hash(url))->refresh_lock);
  }
};

TEST_F(DbCredentialStoreTest, LoadSaveClearThroughTheUrlsRow) {
  const std::string url = "https://store.example/mcp";
  auto first = store(url);
  EXPECT_EQ(first.url_hash(), url_hash(url));
  EXPECT_FALSE(run(first.load_credentials()).value());  // never authorized: nothing, no failure

  StoredCredentials credentials{.client_id = "c1", .granted_scopes = {"read"}, .token_received_at = 1000,
                                .issuer = "https://as.example"};
  credentials.token_response = TokenResponse{.access_token = "secret-token", .token_type = "bearer", .expires_in = 60};
  ASSERT_TRUE(run(first.save_credentials(credentials)));
  EXPECT_EQ(run(store(url).load_credentials()).value(), credentials);  // another store of the URL sees it
  EXPECT_FALSE(run(store(url + "/").load_credentials()).value());      // another URL text does not

  credentials.client_id = "c2";
  ASSERT_TRUE(run(first.save_credentials(credentials)));
  // The second save replaced the URL's row and did not add one.
  EXPECT_EQ(test::value(*raw, "SELECT count(*) FROM oauth_credentials"), "1");
  EXPECT_EQ(run(first.load_credentials()).value()->client_id, "c2");
  // At rest the record is protected: the token is not in the file's text.
  EXPECT_EQ(test::value(*raw, "SELECT instr(credentials, 'secret-token') FROM oauth_credentials"), "0");

  ASSERT_TRUE(run(first.clear_credentials()));
  ASSERT_TRUE(run(first.clear_credentials()));  // nothing left: still fine
  EXPECT_FALSE(run(first.load_credentials()).value());
}

TEST_F(DbCredentialStoreTest, StorageFailuresSurfaceAsStoreFailures) {
  const std::string url = "https://broken.example/mcp";
  auto broken = store(url);
  ASSERT_TRUE(run(broken.save_credentials(StoredCredentials{.client_id = "c"})));
  // Valid JSON of the wrong shape, written past the store. Loading must report it, because an
  // empty result would read as never authorized.
  test::exec(*raw, "UPDATE oauth_credentials SET credentials = '{\"not\":\"credentials\"}'");
  auto loaded = run(broken.load_credentials());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), mcp::auth::AuthError::Kind::CredentialStore);
  // rfind from position 0 gives 0 only when the text starts with this prefix; the parser's detail
  // after it is left open.
  EXPECT_EQ(loaded.error().to_string().rfind("OAuth credential store failed: Database: Query execution error: Stored "
                                             "OAuth credentials for " + url_hash(url) + " are invalid: ",
                                             0),
            0u)
      << loaded.error().to_string();
  EXPECT_EQ(test::value(*raw, "SELECT count(*) FROM oauth_credentials"), "1");  // the row stays
}

TEST_F(DbCredentialStoreTest, RefreshLockIsSharedByTheStoresOfOneUrl) {
  auto a = store("https://refresh.example/a");
  auto a_too = store("https://refresh.example/a");
  auto b = store("https://refresh.example/b");
  auto held = run(a.lock_credentials());
  std::atomic<bool> got_same{false};
  std::thread waiter([&] {
    auto lock = run(a_too.lock_credentials());
    got_same = true;
  });
  // Taken while the lock of /a is held. With one lock for all URLs this line would never return.
  auto other = run(b.lock_credentials());  // another URL: at once
  EXPECT_NE(other, nullptr);
  // Gives the waiter time to get the lock if it wrongly could; without the pause the next check
  // might pass before the thread had even tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got_same);
  // Must come before the join: the waiter cannot finish while this lock is held.
  held.reset();
  waiter.join();
  EXPECT_TRUE(got_same);
}

}  // namespace
}  // namespace qm::gateway
