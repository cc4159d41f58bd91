// Command latency through the command table on a real database, as the
// desktop program calls it (a gateway host, one call at a time):
//  - the reading commands, get_servers among 1,000 and among 10,000 stored
//    servers that each carry discovered tools, prompts, resources and
//    templates (beside the storage's list_servers, which holds every record
//    at once). The servers are stored as an earlier version stored them,
//    then rewritten by the step of the migration that stores every discovery
//    in the writer's form (its time is printed);
//  - get_system_events paging through 1,000,000 events: the first, a middle
//    and the last page of 50 in turns, with the query plans of the page
//    statements;
//  - save_server in turns with a bare SQLite connection (same pragmas, same
//    file) doing the same statements, once with the same two commits (the
//    server row, then its event) and once in one transaction.
// Every command takes turns with its floor: the statements it runs, on a bare
// SQLite connection of the benchmark's own (same pragmas, same file), each
// column of each row read as text. The goals are ratios to those floors,
// measured in the same run, so that a loaded machine or a slow disk weighs on
// both alike.
// Each benchmark prints p50 and p99 (microseconds) as counters; a table and
// the goals follow, and a missed goal makes the program exit non-zero
// (bench/goal.hpp). The data folder is a fresh one under /tmp, removed after.
#include "goal.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/uuid.hpp"
#include "desktop/commands/command_table.hpp"
#include "gateway/db/event_queries.hpp"
#include "gateway/db/reading_queries.hpp"
#include "gateway/db/setup.hpp"
#include "gateway/db/sqlite/connection.hpp"
#include "gateway/db/stored_discovery.hpp"
#include "gateway/host/gateway_host.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace desktop = qm::desktop;
namespace gateway = qm::gateway;
namespace json = qm::json;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 1000;
constexpr int kManyServers = 10'000;
constexpr int kEvents = 1'000'000;
constexpr int kClientServers = 10;

// ---------------------------------------------------------------- SQLite

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

// A connection of the benchmark's own, with the pool's pragmas.
struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const fs::path& file) {
    check(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), handle, "open");
    exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  }
  ~Db() { sqlite3_close_v2(handle); }
  void exec(const std::string& sql) const { check(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), handle, "exec"); }
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  sqlite3* db;
  Statement(const Db& on, std::string_view sql) : db(on.handle) {
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &handle, nullptr), db, "prepare");
  }
  ~Statement() { sqlite3_finalize(handle); }
  Statement& text(int index, const std::string& value) {
    sqlite3_bind_text(handle, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& null(int index) {
    sqlite3_bind_null(handle, index);
    return *this;
  }
  Statement& real(int index, double value) {
    sqlite3_bind_double(handle, index, value);
    return *this;
  }
  Statement& integer(int index, sqlite3_int64 value) {
    sqlite3_bind_int64(handle, index, value);
    return *this;
  }
  void run() {
    check(sqlite3_step(handle), db, "step");
    sqlite3_reset(handle);
  }
  // Steps through every row, each column read as text, as a reader that
  // hands the rows on would; the bytes read.
  std::size_t read_all() {
    std::size_t bytes = 0;
    while (sqlite3_step(handle) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(handle); ++i) {
        benchmark::DoNotOptimize(sqlite3_column_text(handle, i));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(handle, i));
      }
    }
    sqlite3_reset(handle);
    return bytes;
  }
  // Every row's columns joined by " | ".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    while (sqlite3_step(handle) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(handle); ++i) {
        if (i > 0) row += " | ";
        const auto* text = sqlite3_column_text(handle, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_reset(handle);
    return out;
  }
};

// The statements of a save: the server row, then its event.
constexpr std::string_view kInsertServer =
    "INSERT INTO servers ( id, name, transport, command, env, url, description, discovered, template_key, "
    "created_at, updated_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertEvent = "INSERT INTO system_events (id, source, event_type, payload) VALUES (?, ?, ?, ?)";

double now_millis() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------- data

// What discovery finds on a middling server: 6 tools, 2 prompts, 2 resources
// and a resource template.
std::string discovered_json(int server) {
  json::Value tools = json::Value::array();
  for (int t = 0; t < 6; ++t) {
    tools.push_back({{"name", fmt::format("tool_{}_{}", server, t)},
                     {"description", "Reads the given path and returns its content as text."},
                     {"inputSchema",
                      {{"type", "object"},
                       {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                       {"required", json::Value::array({"path"})}}}});
  }
  json::Value prompts = json::Value::array();
  for (int p = 0; p < 2; ++p) {
    prompts.push_back({{"name", fmt::format("prompt_{}", p)},
                       {"description", "Summarises a text"},
                       {"arguments", json::Value::array({{{"name", "text"}, {"required", true}}})}});
  }
  json::Value resources = json::Value::array();
  for (int r = 0; r < 2; ++r) {
    resources.push_back({{"uri", fmt::format("file:///srv/{}/{}.txt", server, r)},
                         {"name", fmt::format("file {}", r)},
                         {"mimeType", "text/plain"}});
  }
  json::Value templates =
      json::Value::array({{{"uriTemplate", "file:///srv/{path}"}, {"name", "any file"}, {"mimeType", "text/plain"}}});
  json::Value discovered = {{"tools", tools},
                            {"prompts", prompts},
                            {"resources", resources},
                            {"resourceTemplates", templates},
                            {"capabilities", {{"tools", {{"listChanged", true}}}, {"prompts", json::Value::object()},
                                              {"resources", json::Value::object()}}}};
  return json::to_compact(discovered);
}

// The servers as a version before the stored form wrote them (their
// discovery's members in key order), and one client with ten of them.
void fill_servers(const Db& db, std::vector<std::string>& ids, int count) {
  db.exec("BEGIN");
  Statement insert(db, kInsertServer);
  const double now = now_millis();
  for (int i = 0; i < count; ++i) {
    ids.push_back(qm::uuid_v4_string());
    insert.text(1, ids.back()).text(2, fmt::format("Server {}", i)).text(3, "stdio").text(4, "npx -y some-server")
        .text(5, R"({"API_KEY":"k","LOG_LEVEL":"info"})").null(6).text(7, "A server of the benchmark")
        .text(8, discovered_json(i)).null(9).real(10, now).real(11, now).run();
  }
  db.exec("INSERT INTO clients (id, name, config_path) VALUES ('bench-client', 'Bench', '/tmp/bench-client.json')");
  Statement associate(db, "INSERT INTO client_servers (client_id, server_id) VALUES ('bench-client', ?)");
  for (int i = 0; i < kClientServers; ++i) associate.text(1, ids[static_cast<std::size_t>(i)]).run();
  db.exec("COMMIT");
}

// The migration's rewrite of the servers' stored discoveries, as an upgrade
// runs it; prints its time.
void store_discovery_in_one_form(const fs::path& file, int count) {
  auto connection = gateway::sqlite::Connection::open({.path = file.string()});
  if (!connection) throw std::runtime_error("open: " + connection.error().to_string());
  const auto start = Clock::now();
  auto stored = (*connection)->execute_batch("BEGIN");
  if (stored) stored = gateway::db::store_discovery_in_one_form(**connection);
  if (stored) stored = (*connection)->execute_batch("COMMIT");
  if (!stored) throw std::runtime_error("store_discovery_in_one_form: " + stored.error().to_string());
  std::printf("the upgrade's rewrite of %d stored discoveries: %.0f ms\n", count,
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// Returns the ids, oldest first.
std::vector<std::string> fill_events(const Db& db) {
  std::vector<std::string> ids;
  ids.reserve(kEvents);
  db.exec("BEGIN");
  Statement insert(db, kInsertEvent);
  for (int i = 0; i < kEvents; ++i) {
    ids.push_back(qm::uuid_v7_string());
    insert.text(1, ids.back()).text(2, "Gateway").text(3, "server.created")
        .text(4, fmt::format(R"({{"id":"{}","name":"Server {}","transport":"stdio"}})", i, i)).run();
  }
  db.exec("COMMIT");
  return ids;
}

// ---------------------------------------------------------------- calls

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};
std::map<std::string, Figures>& results() {
  static std::map<std::string, Figures> figures;
  return figures;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

// Times each iteration of `once` (which returns its own duration in
// microseconds) and reports the percentiles.
void measure(benchmark::State& state, const std::string& name, const std::function<double()>& once) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const double us = once();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  Figures figures{percentile(samples, 0.50), percentile(samples, 0.99)};
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  results()[name] = figures;
}

// Several calls that take turns within one run, so that a drift of the
// machine's or the disk's pace weighs on each alike; each goes first in turn.
// The benchmark's time is the first call's.
using Turn = std::pair<std::string, std::function<double()>>;
void register_in_turns(const std::string& name, int iterations, std::vector<Turn> turns) {
  benchmark::RegisterBenchmark(name.c_str(), [turns](benchmark::State& state) {
    std::vector<std::vector<double>> samples(turns.size());
    std::size_t turn = 0;
    for (auto _ : state) {
      double first = 0;
      for (std::size_t k = 0; k < turns.size(); ++k) {
        const std::size_t which = (turn + k) % turns.size();
        const double us = turns[which].second();
        samples[which].push_back(us);
        if (which == 0) first = us;
      }
      ++turn;
      state.SetIterationTime(first / 1e6);
    }
    for (std::size_t i = 0; i < turns.size(); ++i) {
      Figures figures{percentile(samples[i], 0.50), percentile(samples[i], 0.99)};
      results()[turns[i].first] = figures;
      state.counters["p50_us " + turns[i].first] = figures.p50_us;
    }
  })->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

class Gateway {
 public:
  explicit Gateway(const fs::path& dir) {
    auto built = host_.build(dir);
    if (!built) throw std::runtime_error(gateway::gateway_error_display(built.error()));
    state_.gateway = *built;
  }
  // One call through the table; its duration in microseconds. A rejection or
  // a failed answer stops the benchmark: the figures would mean nothing.
  double call(const std::string& name, const json::Value& args) {
    json::Value copy = args;
    const auto start = Clock::now();
    auto reply = host_.block_on(desktop::CommandTable::application().call(name, std::move(copy), state_));
    const auto end = Clock::now();
    if (!reply) throw std::runtime_error(name + " rejected: " + reply.error());
    if (reply->rfind(R"({"success":true)", 0) != 0) throw std::runtime_error(name + " failed: " + reply->substr(0, 300));
    benchmark::DoNotOptimize(reply);
    return std::chrono::duration<double, std::micro>(end - start).count();
  }
  // The storage's listing alone, without the command's writing (the
  // records released inside the time, as the command releases them).
  double list_servers() {
    const auto start = Clock::now();
    {
      auto listed = host_.block_on(state_.gateway->db->list_servers());
      if (!listed) throw std::runtime_error(gateway::gateway_error_display(listed.error()));
      benchmark::DoNotOptimize(listed);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  gateway::GatewayHost host_;
  desktop::AppState state_;
};

struct World {
  fs::path root;
  std::unique_ptr<Gateway> reading;  // 1,000 servers and 1,000,000 events
  std::unique_ptr<Gateway> many;     // 10,000 servers
  std::unique_ptr<Gateway> saving;   // starts empty
  std::unique_ptr<Db> bare;          // the saving gateway's file, for the bare statements
  std::unique_ptr<Db> bare_reading;  // the reading gateway's file, for the floors of the reads
  std::unique_ptr<Db> bare_many;     // the file of 10,000 servers
  std::vector<std::string> server_ids;
  std::vector<std::string> event_ids;  // oldest first
};

World& world() {
  static World w;
  return w;
}

// The floor of a reading command: `sql` on a bare connection, bound by
// `bind`, every row read; its duration in microseconds. The statement is
// prepared once, as the pool's statement cache keeps it.
std::function<double()> bare_read(const Db& db, std::string_view sql, std::function<void(Statement&)> bind = {}) {
  auto statement = std::make_shared<Statement>(db, sql);
  return [statement, bind] {
    const auto start = Clock::now();
    if (bind) bind(*statement);
    benchmark::DoNotOptimize(statement->read_all());
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
}

// The floor's name beside its command's.
std::string floor_of(const std::string& command) { return "bare: " + command; }

// The reading commands and the factor of their floor each may take at p50.
struct ReadGoal {
  std::string command;
  double within;
};
const std::vector<ReadGoal>& read_goals() {
  static const std::vector<ReadGoal> goals = {
      {"get_servers (1,000 servers)", 4.0},     {"get_servers (10,000 servers)", 4.0},
      {"get_server", 30.0},                     {"get_server_templates", 10.0},
      {"get_server_template_by_key", 10.0},     {"get_client_server_ids", 10.0},
      {"get_system_events first page", 10.0},   {"get_system_events middle page", 10.0},
      {"get_system_events last page", 10.0},
  };
  return goals;
}

void register_benchmarks() {
  auto add = [](const std::string& name, int iterations, std::function<double()> once) {
    benchmark::RegisterBenchmark(name.c_str(), [name, once](benchmark::State& state) { measure(state, name, once); })
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  };
  // A command in turns with its floor.
  auto with_floor = [](const std::string& name, int iterations, std::function<double()> command,
                       std::function<double()> bare) {
    register_in_turns(name + ", in turns with its floor", iterations,
                      {{name, std::move(command)}, {floor_of(name), std::move(bare)}});
  };
  World& w = world();
  Gateway& reading = *w.reading;
  const Db& bare = *w.bare_reading;
  const json::Value empty = json::Value::object();
  const auto text = [](std::string value) { return [value](Statement& s) { s.text(1, value); }; };

  with_floor("get_servers (1,000 servers)", 200, [&reading, empty] { return reading.call("get_servers", empty); },
             bare_read(bare, gateway::db::kListServersToHandOn));
  Gateway& many = *w.many;
  with_floor("get_servers (10,000 servers)", 30, [&many, empty] { return many.call("get_servers", empty); },
             bare_read(*w.bare_many, gateway::db::kListServersToHandOn));
  add("list_servers, every record at once", 200, [&reading] { return reading.list_servers(); });
  with_floor("get_server", 2000, [&reading, &w] { return reading.call("get_server", {{"id", w.server_ids[500]}}); },
             bare_read(bare, gateway::db::kGetServer, text(w.server_ids[500])));
  with_floor("get_server_templates", 2000, [&reading, empty] { return reading.call("get_server_templates", empty); },
             bare_read(bare, gateway::db::kListTemplates));
  with_floor("get_server_template_by_key", 2000,
             [&reading] { return reading.call("get_server_template_by_key", {{"key", "stdio-slack"}}); },
             bare_read(bare, gateway::db::kGetTemplate, text("stdio-slack")));
  with_floor("get_client_server_ids", 2000,
             [&reading] { return reading.call("get_client_server_ids", {{"id", "bench-client"}}); },
             bare_read(bare, gateway::db::kServerIdsForClient, text("bench-client")));

  // Pages of 50 through 1,000,000 events: the newest, one in the middle, the
  // oldest, each beside its statement bare.
  const std::size_t n = w.event_ids.size();
  const auto before = [](std::string id) {
    return [id](Statement& s) { s.text(1, id).integer(2, 50); };
  };
  register_in_turns(
      "get_system_events pages, in turns with their floors", 2000,
      {{"get_system_events first page", [&reading] { return reading.call("get_system_events", {{"limit", 50}}); }},
       {floor_of("get_system_events first page"),
        bare_read(bare, gateway::db::kEventPageQuery, [](Statement& s) { s.integer(1, 50); })},
       {"get_system_events middle page",
        [&reading, &w, n] {
          return reading.call("get_system_events", {{"limit", 50}, {"beforeId", w.event_ids[n / 2]}});
        }},
       {floor_of("get_system_events middle page"),
        bare_read(bare, gateway::db::kEventPageBeforeQuery, before(w.event_ids[n / 2]))},
       {"get_system_events last page",
        [&reading, &w] { return reading.call("get_system_events", {{"limit", 50}, {"beforeId", w.event_ids[50]}}); }},
       {floor_of("get_system_events last page"),
        bare_read(bare, gateway::db::kEventPageBeforeQuery, before(w.event_ids[50]))}});

  // A save: one server with one tool, and its event.
  const std::string discovered = discovered_json(0);
  json::Value request = {
      {"request",
       {{"form",
         {{"name", "Saved server"},
          {"transport", "stdio"},
          {"command", "npx -y some-server"},
          {"env", {{"API_KEY", "k"}, {"LOG_LEVEL", "info"}}},
          {"description", "A server of the benchmark"},
          {"discovered", *json::parse(discovered)}}}}}};
  Gateway& saving = *w.saving;

  // The same two statements on a bare connection: each its own commit, as
  // save_server commits them, and both in one transaction. The disk's pace
  // drifts, so the three take turns within one run.
  auto bare_save = [&w, discovered](bool one_transaction) {
    Statement server(*w.bare, kInsertServer);
    Statement event(*w.bare, kInsertEvent);
    const auto start = Clock::now();
    if (one_transaction) w.bare->exec("BEGIN");
    const std::string id = qm::uuid_v4_string();
    const double now = now_millis();
    server.text(1, id).text(2, "Saved server").text(3, "stdio").text(4, "npx -y some-server")
        .text(5, R"({"API_KEY":"k","LOG_LEVEL":"info"})").null(6).text(7, "A server of the benchmark")
        .text(8, discovered).null(9).real(10, now).real(11, now).run();
    event.text(1, qm::uuid_v7_string()).text(2, "Gateway").text(3, "server.created")
        .text(4, fmt::format(R"({{"id":"{}","name":"Saved server","transport":"stdio"}})", id)).run();
    if (one_transaction) w.bare->exec("COMMIT");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  register_in_turns("save_server and bare SQLite, in turns", 300,
                    {{"save_server", [&saving, request] { return saving.call("save_server", request); }},
                     {"bare SQLite, same two commits", [bare_save] { return bare_save(false); }},
                     {"bare SQLite, one transaction", [bare_save] { return bare_save(true); }}});
}

// The plan of each page statement, and whether it walks the id index (no
// sort, no scan of the table).
bool show_event_plans(const fs::path& file) {
  Db db(file);
  bool indexed = true;
  for (std::string_view sql : {qm::gateway::db::kEventPageQuery, qm::gateway::db::kEventPageBeforeQuery}) {
    Statement plan(db, "EXPLAIN QUERY PLAN " + std::string(sql));
    std::printf("plan of: %.*s\n", static_cast<int>(sql.size()), sql.data());
    for (const auto& row : plan.rows()) {
      std::printf("    %s\n", row.c_str());
      const bool uses_index = row.find("USING INDEX") != std::string::npos ||
                              row.find("USING PRIMARY KEY") != std::string::npos ||
                              row.find("USING COVERING INDEX") != std::string::npos;
      if (!uses_index || row.find("TEMP B-TREE") != std::string::npos) indexed = false;
    }
  }
  std::printf("page statements walk the id index: %s\n\n", indexed ? "yes" : "NO");
  return indexed;
}

// The p50 of a benchmark that ran, or none (filtered out).
std::optional<double> p50(const std::string& name) {
  const auto it = results().find(name);
  if (it == results().end()) return std::nullopt;
  return it->second.p50_us;
}

void goal(const std::string& what, std::optional<double> figure, const std::string& condition, bool met) {
  if (!figure) {
    std::printf("  %-40s not run\n", what.c_str());
    return;
  }
  std::printf("  %-40s %s: %s\n", what.c_str(), condition.c_str(), met ? "met" : "MISSED");
  qm::bench::check_goal(met, what + ": " + condition);
}

void print_summary(bool indexed) {
  std::printf("\n%-36s %10s %10s\n", "command", "p50 (us)", "p99 (us)");
  for (const auto& [name, f] : results()) std::printf("%-36s %10.1f %10.1f\n", name.c_str(), f.p50_us, f.p99_us);

  std::printf("\ngoals\n");
  for (const auto& [name, within] : read_goals()) {
    const auto figure = p50(name);
    const auto floor = p50(floor_of(name));
    if (!figure || !floor) {
      goal(name, std::nullopt, "", false);
      continue;
    }
    const double ratio = *figure / *floor;
    goal(name, ratio,
         fmt::format("p50 {:.1f} us, {:.2f} x the bare statement's {:.1f} us, within {:.0f}", *figure, ratio, *floor,
                     within),
         ratio <= within);
  }
  const auto first = p50("get_system_events first page");
  const auto last = p50("get_system_events last page");
  if (first && last) {
    const double ratio = *last / *first;
    goal("paging 1,000,000 events", ratio,
         fmt::format("last/first page p50 {:.2f}, within 1.5 either way; plan on the id index: {}", ratio,
                     indexed ? "yes" : "NO"),
         indexed && ratio < 1.5 && ratio > 1 / 1.5);
  } else {
    goal("paging 1,000,000 events", std::nullopt, "", false);
  }
  const auto save = p50("save_server");
  const auto same_commits = p50("bare SQLite, same two commits");
  const auto one_transaction = p50("bare SQLite, one transaction");
  if (save && same_commits && one_transaction) {
    goal("save_server", *save / *same_commits,
         fmt::format("p50 {:.2f} x the bare statements with the same two commits, within 1.2", *save / *same_commits),
         *save / *same_commits <= 1.2);
    std::printf("  %-40s p50 %.2f x the bare statements in one transaction (the server row and its event are "
                "committed apart)\n",
                "", *save / *one_transaction);
    // What the ratio is made of: the fixed cost above the same commits
    // (hand-offs between threads, reading the form), which a slow disk hides.
    std::printf("  %-40s p50 %.0f us above the bare statements with the same two commits\n", "",
                *save - *same_commits);
  } else {
    goal("save_server", std::nullopt, "", false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  World& w = world();
  char pattern[] = "/tmp/qm-storage-commands-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  w.root = pattern;
  bool indexed = false;
  try {
    std::printf("filling %d servers and %d events, and %d servers, under %s ...\n", kServers, kEvents, kManyServers,
                w.root.c_str());
    const auto start = Clock::now();
    w.reading = std::make_unique<Gateway>(w.root / "reading");
    {
      const auto file = gateway::db::database_file_path(w.root / "reading");
      Db db(file);
      fill_servers(db, w.server_ids, kServers);
      store_discovery_in_one_form(file, kServers);
      w.event_ids = fill_events(db);
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    w.many = std::make_unique<Gateway>(w.root / "many");
    {
      const auto file = gateway::db::database_file_path(w.root / "many");
      Db db(file);
      std::vector<std::string> ids;
      fill_servers(db, ids, kManyServers);
      store_discovery_in_one_form(file, kManyServers);
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    w.saving = std::make_unique<Gateway>(w.root / "saving");
    w.bare = std::make_unique<Db>(gateway::db::database_file_path(w.root / "saving"));
    w.bare_reading = std::make_unique<Db>(gateway::db::database_file_path(w.root / "reading"));
    w.bare_many = std::make_unique<Db>(gateway::db::database_file_path(w.root / "many"));
    std::printf("filled in %.1f s\n\n", std::chrono::duration<double>(Clock::now() - start).count());
    indexed = show_event_plans(gateway::db::database_file_path(w.root / "reading"));

    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary(indexed);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "storage_commands_bench: %s\n", error.what());
    w = World{};
    fs::remove_all(pattern);
    return 1;
  }
  w.bare_many.reset();
  w.bare_reading.reset();
  w.bare.reset();
  w.saving.reset();
  w.many.reset();
  w.reading.reset();
  fs::remove_all(w.root);
  return qm::bench::goal_exit_status();
}
