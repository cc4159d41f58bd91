/*
 * Checks how a client's set of servers is stored, replaced and removed, against a real SQLite
 * database. Changes go through the repository's asynchronous calls, which the fixture runs to
 * completion, while a raw connection seeds rows, plants failures and reads the table directly. The
 * rule behind the tests is that replacing a set is one transaction: it takes effect whole, or the
 * earlier rows stay. Failures are provoked at the start, the delete, an insert and the commit, and
 * each has its own error text.
 */
#include "db_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AssociationRepository : public StorageTest {
 protected:
  // The base class has to set up first, since it provides the connection used here. Clients and
  // servers are seeded without any association, so each test starts from empty sets.
  void SetUp() override {
    StorageTest::SetUp();
    exec(*raw,
         "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/1'), ('c2', 'Two', '/2');"
         "INSERT INTO servers (id, name, transport) VALUES ('s1', 'S1', 'stdio'), ('s2', 'S2', 'stdio'),"
         " ('s3', 'S3', 'http');");
  }
  // Sorted here so that the expectations do not depend on the order in which the rows are
  // returned.
  std::vector<std::string> ids(std::string client) {
    auto got = run(db->get_server_ids_for_client(std::move(client))).value();
    std::sort(got.begin(), got.end());
    return got;
  }
  Result<void> set(std::string client, std::vector<std::string> servers) {
    return run(db->set_client_servers(std::move(client), std::move(servers)));
  }
};

TEST_F(AssociationRepository, ReplacesTheWholeSet) {
  EXPECT_THAT(ids("c1"), IsEmpty());
  ASSERT_TRUE(set("c1", {"s1", "s2"}));
  ASSERT_TRUE(set("c2", {"s3"}));
  EXPECT_THAT(ids("c1"), ElementsAre("s1", "s2"));
  // s2 is in both the old and the new set. The old rows must be gone before the inserts, or s2
  // would break the primary key; the identical second call checks the same for a full overlap.
  ASSERT_TRUE(set("c1", {"s3", "s2"}));
  ASSERT_TRUE(set("c1", {"s3", "s2"}));
  EXPECT_THAT(ids("c1"), ElementsAre("s2", "s3"));
  EXPECT_THAT(ids("c2"), ElementsAre("s3"));
  ASSERT_TRUE(set("c1", {}));
  EXPECT_THAT(ids("c1"), IsEmpty());
  // No client, no rows: fine while nothing is inserted.
  EXPECT_TRUE(set("nobody", {}));
  EXPECT_THAT(ids("nobody"), IsEmpty());
}

TEST_F(AssociationRepository, AFailedInsertKeepsTheOldSet) {
  ASSERT_TRUE(set("c1", {"s1"}));
  struct Case {
    std::string client;
    std::vector<std::string> servers;
    std::string error;
  };
  // Servers are inserted in the order given and the error names the one that failed. With {"s2",
  // "s2"} the first insert succeeds and the second hits the primary key; with {"s2", "nope", "s3"}
  // it stops at "nope". By then the old row s1 is already deleted, so only a rollback can bring it
  // back.
  const Case cases[] = {
      {"c1", {"s2", "s2"},
       "Failed to insert client-server association for client c1 server s2: error returned from database: (code: "
       "1555) UNIQUE constraint failed: client_servers.client_id, client_servers.server_id"},
      {"c1", {"s2", "nope", "s3"},
       "Failed to insert client-server association for client c1 server nope: error returned from database: (code: "
       "787) FOREIGN KEY constraint failed"},
      {"nobody", {"s1"},
       "Failed to insert client-server association for client nobody server s1: error returned from database: (code: "
       "787) FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto done = set(c.client, c.servers);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), GatewayError::db_query(c.error));
    EXPECT_THAT(ids("c1"), ElementsAre("s1"));
  }
  // Reads the whole table, so a row left behind for "nobody" would show as well.
  EXPECT_THAT(rows(*raw, "SELECT client_id || server_id FROM client_servers"), ElementsAre("c1s1"));
}

// Deleting s1 takes one row from each client, leaving c1 with s2 and c2 with s3; deleting c2 then
// leaves the single row c1s2.
TEST_F(AssociationRepository, DeletedClientsAndServersLeaveNoRows) {
  ASSERT_TRUE(set("c1", {"s1", "s2"}));
  ASSERT_TRUE(set("c2", {"s1", "s3"}));
  ASSERT_TRUE(run(db->delete_server("s1")));
  EXPECT_THAT(ids("c1"), ElementsAre("s2"));
  EXPECT_THAT(ids("c2"), ElementsAre("s3"));
  ASSERT_TRUE(run(db->delete_client("c2")));
  EXPECT_THAT(ids("c2"), IsEmpty());
  EXPECT_THAT(rows(*raw, "SELECT client_id || server_id FROM client_servers"), ElementsAre("c1s2"));
}

TEST_F(AssociationRepository, AFailedTransactionKeepsTheOldSet) {
  ASSERT_TRUE(set("c1", {"s1"}));
  struct Case {
    const char* label;
    // SQL run before and after the attempt: the first makes one step of the transaction fail, the
    // second removes that obstacle so the next case starts clean.
    std::string plant, unplant;
    GatewayError error;
  };
  // In the commit case the pin refers to the row c1/s1. Replacing the set with s2 and s3 deletes
  // that row, which the deferred key tolerates until the commit, so delete and inserts all succeed
  // before the failure.
  const Case cases[] = {
      {"the delete", refuse_deletes_on("client_servers"),
       std::string(kLiftRefusal),
       GatewayError::db_query("Failed to delete client-server associations for client c1: error returned from "
                              "database: (code: 1811) refused")},
      // A deferred reference to the old row is only checked at the commit.
      {"the commit",
       "CREATE TABLE pins (client_id TEXT, server_id TEXT, FOREIGN KEY (client_id, server_id) "
       "REFERENCES client_servers (client_id, server_id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO pins VALUES ('c1', 's1')",
       "DROP TABLE pins",
       GatewayError::db_transaction("Failed to commit transaction for client c1: error returned from database: "
                                    "(code: 787) FOREIGN KEY constraint failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec(*raw, c.plant);
    auto done = set("c1", {"s2", "s3"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    exec(*raw, c.unplant);
    EXPECT_THAT(rows(*raw, "SELECT client_id || server_id FROM client_servers"), ElementsAre("c1s1"));
  }
  {
    // A second storage on the same file with no free connection, so the call fails before its
    // transaction begins. The block ends its life before the checks that follow.
    auto busy = exhausted_storage(db::database_file_path(dir.path()));
    auto done = run(busy.db->set_client_servers("c1", {"s2"}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              GatewayError::db_transaction("Failed to start transaction: " + std::string(kNoFreeConnection)));
  }
  EXPECT_THAT(rows(*raw, "SELECT client_id || server_id FROM client_servers"), ElementsAre("c1s1"));
  // The same set that was refused above now goes in, which shows that the failed attempts left
  // nothing behind that blocks a later write.
  ASSERT_TRUE(set("c1", {"s2", "s3"}));
  EXPECT_THAT(ids("c1"), ElementsAre("s2", "s3"));
}

}  // namespace
}  // namespace qm::gateway::test
