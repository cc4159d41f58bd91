// The stored form of a server's discovery result: saved in the record
// writer's form with its length beside it, spliced into the JSON listing as
// it is, read and written anew when it is not in that form, and rewritten
// into it once by the migration that added the length.
#include "db_test_support.hpp"

#include "core/async/task_set.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log_capture.hpp"
#include "gateway/db/stored_discovery.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the listing gave before it spliced anything: every record that
// list_servers reads (each stored text parsed), written by the record writer.
std::string record_writers_listing(const std::vector<ServerRecord>& records) {
  std::string out = "[";
  for (const auto& record : records) {
    if (out.size() > 1) out += ',';
    serialize_server_record(record, out);
  }
  return out + "]";
}

// Discovery results as the page sends them in a server form.
struct Shape {
  const char* label;
  const char* json;
};
const Shape kShapes[] = {
    {"empty lists, nothing declared",
     R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})"},
    {"the array form", R"([[],[{"name":"p"}],[],[],{"logging":{}}])"},
    {"unicode and escapes",
     R"({"tools":[{"name":"читать_файл","title":"📄 \"кавычки\" 中文","description":"a\nb\tc\\d\u0001\u001f\/é\u00e9\ud83d\ude00\b\f\r",)"
     R"("inputSchema":{"type":"object","properties":{"путь":{"type":"string","pattern":"^\\d+$"}}}}],)"
     R"("prompts":[{"name":"p\"q","arguments":[{"name":"a","required":true}]}],"resources":[],"resourceTemplates":[],)"
     R"("capabilities":{"tools":{"listChanged":true}}})"},
    {"large and odd numbers",
     R"({"tools":[{"name":"n","inputSchema":{"type":"object","properties":{"x":{"type":"integer",)"
     R"("maximum":18446744073709551615,"minimum":-9223372036854775808,"default":9007199254740993,)"
     R"("multipleOf":123456789012345678901234567890,"exclusiveMaximum":1e308,"exclusiveMinimum":-1.5e-300,)"
     R"("const":0.1,"examples":[-0.0,1e16,1E2,2.50,0,-0,12345678901234567.0,5e-324]}}}}],"prompts":[],)"
     R"("resources":[{"uri":"file:///a","name":"a","size":4294967296}],"resourceTemplates":[],"capabilities":{}})"},
    {"members out of order, unknown ones, every capability",
     R"({"capabilities":{"tools":{},"resources":{"subscribe":true},"prompts":{"listChanged":false},"logging":{},)"
     R"("completions":{},"experimental":{"z":{"b":1,"a":[{}]}},"extensions":{"io.x/y":{"on":true}},"tasks":{"list":{}}},)"
     R"("resourceTemplates":[{"uriTemplate":"file:///{path}","name":"t","mimeType":"text/plain",)"
     R"("annotations":{"priority":0.5,"audience":["user"]}}],"resources":[{"uri":"file:///b","name":"b","_meta":{"k":null}}],)"
     R"("prompts":[],"tools":[{"inputSchema":{"type":"object","required":[],"properties":{}},"name":"z",)"
     R"("annotations":{"readOnlyHint":true},"outputSchema":{"type":"object"},"_meta":{"deep":{"er":[[[]]]}}}],)"
     R"("extra":{"ignored":true}})"},
};

class StoredDiscovery : public StorageTest {
 protected:
  ServerFormData form(const char* discovered) {
    ServerFormData data;
    data.name = "Server";
    data.transport = "stdio";
    data.command = "npx -y server";
    data.env = EnvMap{{"TOKEN", "t\"1"}, {"A_FIRST", "ü"}};
    data.description = "desc";
    auto read = deserialize_discovered_on_server_text(discovered);
    EXPECT_TRUE(read) << read.error();
    if (read) data.discovered = std::move(*read);
    return data;
  }
  std::string listing() { return run(db->list_servers_json()).value(); }
  std::string old_listing() { return record_writers_listing(run(db->list_servers()).value()); }
};

TEST_F(StoredDiscovery, ListingOfSavedServersIsTheRecordWritersByteForByte) {
  std::vector<std::string> ids;
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    auto id = run(db->upsert_server(std::nullopt, form(shape.json)));
    ASSERT_TRUE(id);
    ids.push_back(*id);
    // Stored in the writer's form, its length beside it: the listing splices it.
    std::string written;
    serialize_discovered_on_server(form(shape.json).discovered, written);
    EXPECT_EQ(value(*raw, "SELECT discovered FROM servers WHERE id = '" + *id + "'"), written);
    EXPECT_EQ(value(*raw, "SELECT discovered_bytes = length(CAST(discovered AS BLOB)) FROM servers WHERE id = '" +
                              *id + "'"),
              "1");
  }
  EXPECT_EQ(listing(), old_listing());

  // An update stores the new text and its new length.
  auto again = run(db->upsert_server(ids.front(), form(kShapes[2].json)));
  ASSERT_TRUE(again);
  EXPECT_EQ(value(*raw, "SELECT discovered_bytes = length(CAST(discovered AS BLOB)) FROM servers WHERE id = '" +
                            ids.front() + "'"),
            "1");
  EXPECT_EQ(listing(), old_listing());
  EXPECT_THAT(run(db->list_servers()).value(), ::testing::SizeIs(std::size(kShapes)));
}

// Saves and listings at once, as a page that lists while servers are saved:
// every listing is one JSON array of whole records, each server's discovery
// the one of one of its saves, and once the saves are done the listing is
// the record writer's.
TEST_F(StoredDiscovery, ListingsWhileServersAreSavedAreWholeAndEndAsTheWritersListing) {
  constexpr int kServers = 8;
  constexpr int kRounds = 150;
  std::vector<std::string> ids;
  for (int i = 0; i < kServers; ++i) ids.push_back(run(db->upsert_server(std::nullopt, form(kShapes[0].json))).value());
  std::vector<std::string> written;
  for (const auto& shape : kShapes) {
    written.emplace_back();
    serialize_discovered_on_server(form(shape.json).discovered, written.back());
  }

  async::TaskSet tasks(runtime_.executor());
  auto saves = [](std::shared_ptr<QuillMeshGatewayDB> db, std::string id, std::vector<ServerFormData> forms,
                  int rounds) -> async::Task<void> {
    for (int round = 0; round < rounds; ++round) {
      auto saved = co_await db->upsert_server(id, forms[static_cast<std::size_t>(round) % forms.size()]);
      EXPECT_TRUE(saved);
    }
  };
  std::vector<ServerFormData> forms;
  for (const auto& shape : kShapes) forms.push_back(form(shape.json));
  for (const auto& id : ids) tasks.spawn(saves(db, id, forms, kRounds));
  std::atomic<int> listings{0};
  auto lists = [](std::shared_ptr<QuillMeshGatewayDB> db, std::vector<std::string> written, int rounds,
                  std::atomic<int>* listings) -> async::Task<void> {
    for (int round = 0; round < rounds; ++round) {
      auto listed = co_await db->list_servers_json();
      EXPECT_TRUE(listed);
      if (!listed) co_return;
      auto value = json::parse(*listed);
      EXPECT_TRUE(value && value->is_array()) << listed->substr(0, 200);
      if (!value || !value->is_array()) co_return;
      EXPECT_EQ(value->size(), static_cast<std::size_t>(kServers));
      for (const auto& server : *value) {
        const std::string discovered = json::to_compact(server.at("discovered"));
        bool known = false;
        for (const auto& text : written) known = known || json::to_compact(*json::parse(text)) == discovered;
        EXPECT_TRUE(known) << discovered;
      }
      ++*listings;
    }
  };
  for (int i = 0; i < 3; ++i) tasks.spawn(lists(db, written, kRounds, &listings));
  run(tasks.join_all());
  EXPECT_EQ(listings, 3 * kRounds);
  EXPECT_EQ(listing(), old_listing());
}

// Rows that another program wrote, or whose text was edited by hand after the
// gateway wrote it, are read and written anew: the listing is what it was
// before anything was spliced, and a row that does not read is left out with
// the same warning as in list_servers.
TEST_F(StoredDiscovery, TextsNotInTheStoredFormAreReadAndWrittenAnew) {
  auto saved = run(db->upsert_server(std::nullopt, form(kShapes[4].json)));
  ASSERT_TRUE(saved);
  struct Row {
    const char* id;
    const char* env;
    const char* discovered;
    const char* bytes;  // SQL for discovered_bytes
  };
  const Row rows_by_hand[] = {
      {"pretty", R"({ "B": "2", "A": "1" })",
       "{\n  \"tools\": [ ],\n  \"prompts\": [],\n  \"resources\": [],\n  \"resourceTemplates\": [],\n"
       "  \"capabilities\": { \"tools\": { \"listChanged\": true } }\n}",
       "NULL"},
      {"extra members", nullptr,
       R"({"capabilities":{"tasks":{"list":{}},"tools":{}},"resourceTemplates":[],"resources":[],"prompts":[],)"
       R"("tools":[{"name":"t","inputSchema":{"type":"object"},"title":"é"}],"extra":1})",
       "NULL"},
      {"array form", nullptr, R"([[],[],[],[],{}])", "NULL"},
      {"the null", nullptr, "null", "4"},
      // 82 bytes, with a blank the writer leaves out.
      {"length of another text", nullptr,
       R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{} })", "81"},
      {"not json", nullptr, "{nope", "NULL"},
      {"missing capabilities", nullptr, R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[]})", "NULL"},
      {"env not a map", "[]", R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       "NULL"},
  };
  for (const auto& row : rows_by_hand) {
    exec(*raw, std::string("INSERT INTO servers (id, name, transport, env, discovered, discovered_bytes) VALUES ('") +
                   row.id + "', 'N', 'stdio', " + (row.env ? "'" + std::string(row.env) + "'" : "NULL") + ", '" +
                   row.discovered + "', " + row.bytes + ")");
  }
  // The gateway's own row, edited by hand afterwards: its length no longer fits.
  exec(*raw, "UPDATE servers SET discovered = '{\"tools\":[],\"prompts\":[],\"resources\":[],\"resourceTemplates\":[],"
             "\"capabilities\":{}}' WHERE id = '" + *saved + "'");

  log::ScopedCapture capture(log::LevelFilter::Warn);
  const std::string spliced = listing();
  const auto warnings = capture->for_target("system:proxy");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message, "Failed to convert server record: key must be a string at line 1 column 2");
  EXPECT_EQ(warnings[1].message, "Failed to convert server record: missing field `capabilities`");
  EXPECT_EQ(warnings[2].message, "Failed to convert server record: invalid type: sequence, expected a map");
  EXPECT_EQ(spliced, old_listing());
  EXPECT_THAT(spliced, ::testing::HasSubstr(R"("env":{"A":"1","B":"2"})"));
  EXPECT_THAT(spliced, ::testing::Not(::testing::HasSubstr("tasks")));
}

// The listing reads every row before it warns, and a row that fails the
// statement fails the whole listing, as list_servers does.
TEST_F(StoredDiscovery, AFailingRowFailsTheWholeListingWithoutWarnings) {
  exec(*raw, "INSERT INTO servers (id, name, transport, discovered) VALUES ('bad json', 'B', 'stdio', '{');"
             "INSERT INTO servers (id, name, transport, created_at) VALUES ('bad time', 'B', 'stdio', 'soon')");
  log::ScopedCapture capture(log::LevelFilter::Warn);
  auto listed = run(db->list_servers_json());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), GatewayError::db_query("Failed to fetch servers: error occurred while decoding column "
                                                   "\"created_at\": expected a number, found TEXT"));
  EXPECT_EQ(listed.error(), run(db->list_servers()).error());
  EXPECT_THAT(capture->for_target("system:proxy"), IsEmpty());
}

// A database of the version before: every text that reads is rewritten into
// the stored form with its length, once; the others stay as they were; no
// `updated_at` moves, and the update trigger works as before.
class StoredDiscoveryUpgrade : public AsyncTest {
 protected:
  qm::test::TempDir dir;
  const std::filesystem::path file = db::database_file_path(dir.path());
};

TEST_F(StoredDiscoveryUpgrade, RewritesWhatReadsOnceAndKeepsTheRest) {
  std::filesystem::create_directories(file.parent_path());
  {
    auto old = migrated_db(file, 20260901010000);
    ASSERT_TRUE(old);
    exec(*old,
         "INSERT INTO servers (id, name, transport, discovered, created_at, updated_at) VALUES"
         " ('sorted', 'S', 'stdio', '{\"capabilities\":{},\"prompts\":[],\"resourceTemplates\":[],\"resources\":[],"
         "\"tools\":[{\"inputSchema\":{\"type\":\"object\"},\"name\":\"t\"}]}', 1.5, 2.5),"
         " ('extra', 'E', 'stdio', '{ \"tools\": [], \"prompts\": [], \"resources\": [], \"resourceTemplates\": [],"
         " \"capabilities\": {\"tasks\": {}, \"tools\": {\"listChanged\": true}} }', 1.5, 2.5),"
         " ('unreadable', 'U', 'stdio', '{\"tools\":[]}', 1.5, 2.5),"
         " ('null', 'N', 'stdio', 'null', 1.5, 2.5),"
         " ('absent', 'A', 'stdio', NULL, 1.5, 2.5),"
         " ('not utf-8', 'X', 'stdio', CAST(x'7b22ff' AS TEXT), 1.5, 2.5)");
  }
  auto handle = run(db::setup_database(dir.path()));
  ASSERT_TRUE(handle) << handle.error().message;
  auto raw = open_db(file);
  ASSERT_TRUE(raw);
  EXPECT_THAT(rows(*raw, "SELECT id, ifnull(discovered, 'NULL'), ifnull(discovered_bytes, 'NULL'), updated_at"
                         " FROM servers WHERE id <> 'not utf-8' ORDER BY rowid"),
              ElementsAre(R"(sorted|{"tools":[{"inputSchema":{"type":"object"},"name":"t"}],"prompts":[],"resources":[],)"
                          R"("resourceTemplates":[],"capabilities":{}}|125|2.5)",
                          R"(extra|{"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],)"
                          R"("capabilities":{"tools":{"listChanged":true}}}|109|2.5)",
                          R"(unreadable|{"tools":[]}|NULL|2.5)", "null|null|NULL|2.5", "absent|NULL|NULL|2.5"));
  EXPECT_EQ(value(*raw, "SELECT hex(discovered) || ' ' || ifnull(discovered_bytes, 'NULL') FROM servers"
                        " WHERE id = 'not utf-8'"),
            "7B22FF NULL");
  EXPECT_THAT(rows(*raw, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'servers'"),
              ElementsAre("tgr_servers_update_updated_at"));
  exec(*raw, "UPDATE servers SET name = 'S2' WHERE id = 'sorted'");
  EXPECT_NE(value(*raw, "SELECT updated_at FROM servers WHERE id = 'sorted'"), "2.5");

  // The listing as before the upgrade, the stored texts now spliced.
  exec(*raw, "DELETE FROM servers WHERE id = 'not utf-8'");
  auto& storage = **handle;
  EXPECT_EQ(run(storage.list_servers_json()).value(), record_writers_listing(run(storage.list_servers()).value()));

  // A second start finds the migration recorded and rewrites nothing.
  exec(*raw, "UPDATE servers SET discovered = '[[],[],[],[],{}]' WHERE id = 'extra'");
  handle->reset();
  ASSERT_TRUE(run(db::setup_database(dir.path())));
  EXPECT_EQ(value(*raw, "SELECT discovered || ' ' || discovered_bytes FROM servers WHERE id = 'extra'"),
            "[[],[],[],[],{}] 109");
}

}  // namespace
}  // namespace qm::gateway::test
