// Operations that are abandoned part-way leave no partial change. A SQL
// function of the test, installed on every connection, holds a statement of
// the operation in place while the test gives the operation up.
#include "db_test_support.hpp"

#include "core/async/task_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm::gateway::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// test_pause(): blocks the statement that calls it until the test lets go.
struct Pause {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;

  static Pause& instance() {
    static Pause pause;
    return pause;
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered > 0; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

void test_pause(sqlite3_context* context, int, sqlite3_value**) {
  auto& pause = Pause::instance();
  std::unique_lock lock(pause.mutex);
  ++pause.entered;
  pause.changed.notify_all();
  pause.changed.wait(lock, [&] { return pause.released; });
  sqlite3_result_null(context);
}

int install_pause(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_create_function_v2(db, "test_pause", 0, SQLITE_UTF8, nullptr, test_pause, nullptr, nullptr, nullptr);
}

class AbandonedOperation : public StorageTest {
 protected:
  void SetUp() override {
    auto& pause = Pause::instance();
    pause.entered = 0;
    pause.released = false;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_pause));
    StorageTest::SetUp();
    exec(*raw,
         "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/1');"
         "INSERT INTO servers (id, name, transport) VALUES ('s1', 'S1', 'stdio'), ('s2', 'S2', 'stdio');"
         "INSERT INTO client_servers VALUES ('c1', 's1'), ('c1', 's2');");
  }
  void TearDown() override {
    Pause::instance().release();
    StorageTest::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_pause));
  }

  // Runs the operation in a task of its own, gives it up while its paused
  // statement runs, then lets the statement finish.
  void abandon_while_paused(async::Task<Result<void>> operation) {
    auto task = [](async::Task<Result<void>> op) -> async::Task<void> { (void)co_await std::move(op); };
    auto handle = async::spawn(runtime_.executor(), task(std::move(operation)));
    ASSERT_TRUE(Pause::instance().wait_entered());
    handle.abort();
    run(handle.join());
    Pause::instance().release();
  }

  std::vector<std::string> state() {
    // A write of our own is committed only once the abandoned transaction
    // has let go of the database (and of its connection).
    EXPECT_TRUE(run(db->rename_client("c1", "Still here")));
    return rows(*raw, "SELECT (SELECT group_concat(id) FROM (SELECT id FROM servers ORDER BY id)) || ' ' ||"
                      " (SELECT group_concat(server_id) FROM (SELECT server_id FROM client_servers ORDER BY 1))"
                      " || ' ' || (SELECT name FROM clients)");
  }
};

TEST_F(AbandonedOperation, NeverAwaitedChangesNothing) {
  {
    auto deleting = db->delete_server("s1");
    auto replacing = db->set_client_servers("c1", {});
  }
  EXPECT_THAT(state(), ElementsAre("s1,s2 s1,s2 Still here"));
}

TEST_F(AbandonedOperation, DeleteServerCancelledAfterItsFirstStatement) {
  // The server's own row goes in the second statement, after its associations.
  exec(*raw, "CREATE TRIGGER hold BEFORE DELETE ON servers BEGIN SELECT test_pause(); END;");
  abandon_while_paused(db->delete_server("s1"));
  EXPECT_THAT(state(), ElementsAre("s1,s2 s1,s2 Still here"));
}

TEST_F(AbandonedOperation, SetClientServersCancelledAfterItsFirstInsert) {
  exec(*raw, "CREATE TRIGGER hold AFTER INSERT ON client_servers BEGIN SELECT test_pause(); END;");
  abandon_while_paused(db->set_client_servers("c1", {"s2"}));
  EXPECT_THAT(state(), ElementsAre("s1,s2 s1,s2 Still here"));
}

TEST_F(AbandonedOperation, ParallelCallersEachGetTheirOwnResult) {
  async::TaskSet tasks(runtime_.executor());
  std::mutex mutex;
  std::vector<std::string> seen;
  auto list = [](std::shared_ptr<QuillMeshGatewayDB> db, std::string client, std::mutex* m,
                 std::vector<std::string>* out) -> async::Task<void> {
    auto servers = co_await db->list_servers_for_client(client);
    std::lock_guard lock(*m);
    out->push_back(client + "=" + std::to_string(servers ? servers->size() : 99));
  };
  for (int i = 0; i < 20; ++i) tasks.spawn(list(db, i % 2 ? "c1" : "nobody", &mutex, &seen));
  run(tasks.join_all());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "c1=2"), 10);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "nobody=0"), 10);
}

}  // namespace
}  // namespace qm::gateway::test
