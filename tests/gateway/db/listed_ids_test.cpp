// Ids that are not UTF-8, as an older build or a hand edit with sqlite3
// leaves them: each row is listed under an id of its own, made of its own
// bytes, which names it, and nothing else, for as long as it exists, in
// every operation that takes an id.
#include "db_test_support.hpp"

#include "core/json/reader.hpp"
#include "gateway/db/listed_ids.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(ListedIds, MadeOfTheRowsOwnBytes) {
  struct Case {
    std::string stored;
    std::string listed;
  };
  const Case cases[] = {
      {"s1", "s1"},
      {"s-" + kFffd, "s-" + kFffd},  // UTF-8 as it is, U+FFFD and all
      {"s-\xFF", "s-" + kFffd + " (ff)"},
      {"a\xFF" "b\xFE", "a" + kFffd + "b" + kFffd + " (ff fe)"},
      {"c\xE2\x82", "c" + kFffd + " (e282)"},  // a sequence cut short, one U+FFFD
      {kFffd + "\xFF", kFffd + kFffd + " (efbfbd ff)"},
      {"caf\xE9 (x)", "caf" + kFffd + " (x) (e9)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::listed_ids({c.stored}), std::vector<std::string>{c.listed}) << c.stored;
  }

  // Each row of a set of ids listed alike but for their bytes is listed
  // under the same id whichever others are stored beside it, and no two
  // under the same one.
  const std::vector<std::string> alike = {"d-\xFF", "d-\xFE", "d-\xFD", "d-" + kFffd, "d-\xFF\xFE",
                                          "d-" + kFffd + "\xFF", "d-\xFF" + kFffd, "d-" + kFffd + " (2)"};
  std::map<std::string, std::string> alone;
  for (const auto& id : alike) alone[id] = db::listed_ids({id}).front();
  for (unsigned mask = 1; mask < (1u << alike.size()); ++mask) {
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < alike.size(); ++i) {
      if (mask & (1u << i)) stored.push_back(alike[i]);
    }
    const auto listed = db::listed_ids(stored);
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(listed[i], alone[stored[i]]) << mask;
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << mask;
  }

  // Only a UTF-8 id written by hand as another row's listed id moves that
  // row on, to the first number free.
  const std::string own = "d-" + kFffd + " (ff)";
  EXPECT_EQ(db::listed_ids({"d-\xFF", own}), (std::vector<std::string>{own + " (2)", own}));
  EXPECT_EQ(db::listed_ids({own + " (2)", "d-\xFF", own}), (std::vector<std::string>{own + " (2)", own + " (3)", own}));
}

// One row as the test writes it, and as it is listed.
struct Row {
  std::string name;
  std::string stored;  // the id's bytes
  std::string listed;
};

// Every order of the rows.
std::vector<std::vector<Row>> orders_of(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  std::vector<std::vector<Row>> orders;
  do {
    orders.push_back(rows);
  } while (std::next_permutation(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; }));
  return orders;
}

std::map<std::string, std::string> names_by_id(const std::vector<Row>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& row : rows) out[row.listed] = row.name;
  return out;
}

class ListedIdsInStorage : public StorageTest {
 protected:
  // Ids that no listing of these rows shows: they name nothing. The text
  // with U+FFFD alone among them once no row has it as its UTF-8 id.
  static std::vector<std::string> unlisted(const std::string& prefix, const std::vector<Row>& left) {
    std::vector<std::string> ids = {prefix + kFffd + " (2)",    prefix + kFffd + " (3)",     prefix + "\xFF",
                                    prefix + kFffd + " (FF)",   prefix + kFffd + " (ff) ",   prefix + kFffd + " (ff ff)",
                                    prefix + kFffd + "(ff)"};
    if (std::none_of(left.begin(), left.end(), [&](const Row& r) { return r.stored == prefix + kFffd; })) {
      ids.push_back(prefix + kFffd);
    }
    return ids;
  }

  // The name of each record of a listing, by its id.
  template <class Record>
  static std::map<std::string, std::string> names_of(const Result<std::vector<Record>>& listed) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(listed) << gateway_error_debug(listed.error());
    if (listed) {
      for (const auto& record : *listed) out[record.id] = record.name;
    }
    return out;
  }

  std::map<std::string, std::string> listed_servers() {
    const auto out = names_of(run(db->list_servers()));
    // The page's listing names them alike.
    const auto json_listing = run(db->list_servers_json());
    EXPECT_TRUE(json_listing) << gateway_error_debug(json_listing.error());
    if (json_listing) {
      std::map<std::string, std::string> in_json;
      const auto parsed = json::parse(*json_listing);
      EXPECT_TRUE(parsed) << *json_listing;
      for (const auto& server : parsed ? *parsed : json::Value::array()) {
        in_json[server["id"].get<std::string>()] = server["name"].get<std::string>();
      }
      EXPECT_EQ(in_json, out);
    }
    return out;
  }

  std::map<std::string, std::string> listed_clients() { return names_of(run(db->list_clients())); }

  std::vector<std::string> stored_ids(std::string_view table) {
    return rows(*raw, fmt::format("SELECT hex(id) FROM {} ORDER BY name", table));
  }
};

ServerFormData form_named(std::string name) {
  ServerFormData form;
  form.name = std::move(name);
  form.transport = "stdio";
  form.command = "npx -y files";
  return form;
}

// Two servers whose ids differ only in their bad bytes, and one whose UTF-8
// id is the text both would show with U+FFFD alone: read, changed, given to a
// client and removed by the ids they are listed under, in every order.
TEST_F(ListedIdsInStorage, ServersAlike) {
  const std::vector<Row> servers = {{"A", "s-\xFF", "s-" + kFffd + " (ff)"},
                                    {"B", "s-\xFE", "s-" + kFffd + " (fe)"},
                                    {"V", "s-" + kFffd, "s-" + kFffd}};
  const auto write_rows = [&] {
    std::string sql = "DELETE FROM client_servers; DELETE FROM servers; DELETE FROM clients;"
                      "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/1.json');";
    for (const auto& row : servers) {
      sql += fmt::format("INSERT INTO servers (id, name, transport) VALUES ({}, '{}', 'stdio');", text_sql(row.stored),
                         row.name);
    }
    exec(*raw, sql + "INSERT INTO client_servers SELECT 'c1', id FROM servers;");
  };

  // What a client is given by the listed ids, it uses, under those ids.
  write_rows();
  EXPECT_EQ(listed_servers(), names_by_id(servers));
  for (const auto& row : servers) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(run(db->set_client_servers("c1", {row.listed})));
    EXPECT_THAT(run(db->get_server_ids_for_client("c1")).value(), ElementsAre(row.listed));
    const auto used = run(db->list_servers_for_client("c1")).value();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].id, row.listed);
    EXPECT_EQ(used[0].name, row.name);
    EXPECT_THAT(rows(*raw, "SELECT hex(server_id) FROM client_servers"), ElementsAre(hex_of(row.stored)));
  }
  for (const auto& id : unlisted("s-", servers)) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(run(db->set_client_servers("c1", {id})));
  }
  EXPECT_EQ(rows(*raw, "SELECT count(*) FROM client_servers"), std::vector<std::string>{"1"});

  for (const auto& order : orders_of(servers)) {
    SCOPED_TRACE(order[0].name + order[1].name + order[2].name);
    write_rows();
    std::vector<Row> left = servers;
    // Each changed by its id: that row alone.
    for (auto& row : left) {
      auto saved = run(db->upsert_server(row.listed, form_named(row.name + "'")));
      ASSERT_TRUE(saved) << gateway_error_debug(saved.error());
      EXPECT_EQ(*saved, row.listed);
      row.name += "'";
      EXPECT_EQ(listed_servers(), names_by_id(left));
    }
    for (const auto& removed : order) {
      SCOPED_TRACE("removing " + removed.name);
      for (const auto& id : unlisted("s-", left)) {
        SCOPED_TRACE(id);
        EXPECT_EQ(run(db->get_server_by_id(id)).error(), GatewayError::db_not_found("Server", id));
        EXPECT_EQ(run(db->upsert_server(id, form_named("X"))).error(), GatewayError::db_not_found("Server", id));
        EXPECT_EQ(run(db->delete_server(id)).error(), GatewayError::db_not_found("Server", id));
      }
      for (const auto& row : left) {
        auto got = run(db->get_server_by_id(row.listed));
        ASSERT_TRUE(got) << gateway_error_debug(got.error());
        EXPECT_EQ(got->name, row.name);
        EXPECT_EQ(got->id, row.listed);
      }
      std::vector<std::string> used;
      for (const auto& row : left) used.push_back(row.listed);
      EXPECT_THAT(run(db->get_server_ids_for_client("c1")).value(), UnorderedElementsAreArray(used));

      ASSERT_TRUE(run(db->delete_server(removed.listed)));
      std::erase_if(left, [&](const Row& r) { return r.listed == removed.listed; });
      EXPECT_EQ(listed_servers(), names_by_id(left));
      EXPECT_EQ(run(db->get_server_by_id(removed.listed)).error(), GatewayError::db_not_found("Server", removed.listed));
      EXPECT_EQ(run(db->delete_server(removed.listed)).error(), GatewayError::db_not_found("Server", removed.listed));
      EXPECT_EQ(rows(*raw, "SELECT count(*) FROM client_servers"), std::vector<std::string>{std::to_string(left.size())});
    }
  }
}

// Three clients whose ids differ only in their bad bytes, and one whose
// UTF-8 id is the text all three would show with U+FFFD alone, each with a
// server of its own: in every order of removal, with none, some or all of
// them adopted first (by the operations that adopt), each listed id names
// its own client, before and after the adoption, and nothing else; an id that
// no listing shows names none.
TEST_F(ListedIdsInStorage, ClientsAlike) {
  const std::vector<Row> clients = {{"A", "c-\xFF", "c-" + kFffd + " (ff)"},
                                    {"B", "c-\xFE", "c-" + kFffd + " (fe)"},
                                    {"C", "c-\xFD", "c-" + kFffd + " (fd)"},
                                    {"V", "c-" + kFffd, "c-" + kFffd}};
  const auto write_rows = [&] {
    std::string sql = "DELETE FROM client_servers; DELETE FROM servers; DELETE FROM clients;";
    for (const auto& row : clients) {
      sql += fmt::format(
          "INSERT INTO clients (id, name, config_path) VALUES ({0}, '{1}', '/{1}.json');"
          "INSERT INTO servers (id, name, transport) VALUES ('srv-{1}', 'Server {1}', 'stdio');"
          "INSERT INTO client_servers VALUES ({0}, 'srv-{1}');",
          text_sql(row.stored), row.name);
    }
    exec(*raw, sql);
  };
  // The operations that take one client's id, each checked to have found
  // that client; each adopts an id that is not UTF-8.
  using Check = std::function<void(const Row&)>;
  const std::vector<std::pair<std::string, Check>> operations = {
      {"get_client",
       [&](const Row& row) {
         auto got = run(db->get_client(row.listed));
         ASSERT_TRUE(got) << gateway_error_debug(got.error());
         EXPECT_EQ(got->name, row.name);
         EXPECT_EQ(got->id, row.listed);
       }},
      {"list_servers_for_client (a bridge's --client-id)",
       [&](const Row& row) {
         auto used = run(db->list_servers_for_client(row.listed));
         ASSERT_TRUE(used) << gateway_error_debug(used.error());
         ASSERT_EQ(used->size(), 1u);
         EXPECT_EQ(used->front().id, "srv-" + row.name);
       }},
      {"get_server_ids_for_client",
       [&](const Row& row) {
         EXPECT_THAT(run(db->get_server_ids_for_client(row.listed)).value(), ElementsAre("srv-" + row.name));
       }},
      {"set_client_servers",
       [&](const Row& row) {
         ASSERT_TRUE(run(db->set_client_servers(row.listed, {"srv-" + row.name})));
         EXPECT_EQ(value(*raw, "SELECT hex(client_id) FROM client_servers WHERE server_id = 'srv-" + row.name + "'"),
                   hex_of(row.listed));
       }},
      {"rename_client", [&](const Row& row) { ASSERT_TRUE(run(db->rename_client(row.listed, row.name))); }},
      {"set_client_status",
       [&](const Row& row) { ASSERT_TRUE(run(db->set_client_status(row.listed, "Detected"))); }},
  };

  std::size_t next_operation = 0;
  const auto orders = orders_of(clients);
  for (const auto& order : orders) {
    for (const char* adopted : {"none", "every other", "all"}) {
      SCOPED_TRACE(order[0].name + order[1].name + order[2].name + order[3].name + ", adopted: " + adopted);
      write_rows();
      std::vector<Row> left = clients;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (std::string_view(adopted) == "none" || (std::string_view(adopted) == "every other" && i % 2 == 1)) continue;
        const auto& [name, check] = operations[next_operation++ % operations.size()];
        SCOPED_TRACE(name + " of " + order[i].name);
        check(order[i]);
        EXPECT_EQ(value(*raw, "SELECT hex(id) FROM clients WHERE name = '" + order[i].name + "'"),
                  hex_of(order[i].listed));
      }
      for (const auto& removed : order) {
        SCOPED_TRACE("removing " + removed.name);
        EXPECT_EQ(listed_clients(), names_by_id(left));
        const auto stored_before = stored_ids("clients");
        for (const auto& id : unlisted("c-", left)) {
          SCOPED_TRACE(id);
          EXPECT_EQ(run(db->get_client(id)).error(), GatewayError::db_not_found("Client", id));
          EXPECT_EQ(run(db->delete_client(id)).error(), GatewayError::db_not_found("Client", id));
          if (&order != &orders.front()) continue;
          EXPECT_EQ(run(db->rename_client(id, "X")).error(), GatewayError::db_not_found("Client", id));
          EXPECT_THAT(run(db->list_servers_for_client(id)).value(), IsEmpty());
          EXPECT_THAT(run(db->get_server_ids_for_client(id)).value(), IsEmpty());
        }
        EXPECT_EQ(stored_ids("clients"), stored_before);  // nothing adopted
        ASSERT_TRUE(run(db->delete_client(removed.listed)));
        std::erase_if(left, [&](const Row& r) { return r.name == removed.name; });
        EXPECT_EQ(listed_clients(), names_by_id(left));
        EXPECT_EQ(run(db->delete_client(removed.listed)).error(), GatewayError::db_not_found("Client", removed.listed));
        EXPECT_EQ(value(*raw, "SELECT count(*) FROM client_servers WHERE server_id = 'srv-" + removed.name + "'"), "0");
        EXPECT_EQ(value(*raw, "SELECT count(*) FROM client_servers"), std::to_string(left.size()));
      }
    }
  }
}

// A UTF-8 id written by hand as another row's listed id is that row's own;
// the other is listed after it with a number, and each is named apart.
TEST_F(ListedIdsInStorage, AnIdWrittenAsAnotherRowsListedId) {
  const std::string own = "d-" + kFffd + " (ff)";
  exec(*raw, "INSERT INTO clients (id, name, config_path) VALUES (" + text_sql("d-\xFF") + ", 'Raw', '/raw.json'), ('" +
                 own + "', 'Hand', '/hand.json');"
                 "INSERT INTO servers (id, name, transport) VALUES (" + text_sql("d-\xFF") + ", 'Raw', 'stdio'), ('" +
                 own + "', 'Hand', 'stdio')");
  const std::map<std::string, std::string> listed = {{own, "Hand"}, {own + " (2)", "Raw"}};
  EXPECT_EQ(listed_clients(), listed);
  EXPECT_EQ(listed_servers(), listed);
  for (const auto& [id, name] : listed) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run(db->get_client(id)).value().name, name);
    EXPECT_EQ(run(db->get_server_by_id(id)).value().name, name);
  }
  // The adopted one keeps the id it was listed under.
  EXPECT_EQ(listed_clients(), listed);
  ASSERT_TRUE(run(db->delete_server(own + " (2)")));
  EXPECT_EQ(listed_servers(), (std::map<std::string, std::string>{{own, "Hand"}}));
  ASSERT_TRUE(run(db->delete_client(own)));
  EXPECT_EQ(listed_clients(), (std::map<std::string, std::string>{{own + " (2)", "Raw"}}));
}

}  // namespace
}  // namespace qm::gateway::test
