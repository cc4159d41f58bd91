// Discovery of a server being defined: the checks, the one connection
// (stdio, Streamable HTTP, OAuth), the listing of what is declared, the
// "server.discovered" event, and the deadline.
#include "gateway/discovery/capability_listing.hpp"
#include "gateway/discovery/connect_and_discover.hpp"
#include "gateway/methods/servers.hpp"

#include "core/json/writer.hpp"
#include "core/log_capture.hpp"
#include "gateway/db/setup.hpp"
#include "gateway/oauth/authorizer.hpp"
#include "gateway/db/url_hash.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "../oauth/oauth_flow_support.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;

std::string listing_command() {
  return "node '" + (qm::test::source_dir() / "tests/node/discovery/listing_server.mjs").string() + "'";
}

// The fixed name lies within the 2 to 50 bytes the form checks accept, so a case fails on the
// fields it sets. An omitted URL stays unset, which is a different input from an empty string.
ServerFormData discovery_form(std::string transport, std::optional<std::string> command, std::optional<std::string> url = {},
                              std::optional<EnvMap> env = {}) {
  ServerFormData out;
  out.name = "discovery test";
  out.transport = std::move(transport);
  out.command = std::move(command);
  out.url = std::move(url);
  out.env = std::move(env);
  return out;
}

template <class Item>
std::vector<std::string> names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name());
  return out;
}

// Gives each test its own directory, database and record file. Member order matters: record_ is
// built from dir_, so dir_ must be declared before it; declared before db_ too, dir_ also outlives
// that pointer.
class DiscoveryTest : public qm::test::AsyncTest {
 protected:
  void SetUp() override {
    auto handle = run(db::setup_database(dir_.path()));
    ASSERT_TRUE(handle) << handle.error().message;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db_
    // without checking it.
    db_ = std::move(*handle);
  }
  void TearDown() override {
    db_.reset();
    qm::test::AsyncTest::TearDown();
  }

  // Through a gateway over the test's database with the given deadline and OAuth settings.
  Result<DiscoveredOnServer> discover(ServerFormData f, std::chrono::milliseconds timeout = kDiscoveryTimeout) {
    GatewaySettings settings;
    settings.discovery_timeout = timeout;
    if (oauth_) settings.oauth = *oauth_;
    const QuillMeshGateway gateway(default_listen_address(), db_, nullptr,
                                   std::make_shared<const GatewaySettings>(std::move(settings)));
    return run(discover_server_resources(gateway, std::move(f)));
  }

  // Null keeps the default OAuth settings. discover copies the pointed-to value on each call, so
  // set this before calling it.
  std::shared_ptr<const OAuthFlowSettings> oauth_;

  // (event type, payload) of every event, oldest first.
  std::vector<std::pair<std::string, std::string>> events() {
    // The database lists the newest event first, hence the reverse walk. A missing payload becomes
    // an empty string and cannot be told from an empty one here.
    auto listed = run(db_->list_events(-1, std::nullopt)).value();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) out.emplace_back(it->event_type, it->payload.value_or(""));
    return out;
  }

  // Turns the listing server's record into one entry per request. A null cursor adds nothing, so a
  // first page reads "tools/list" and a later one "tools/list p2".
  std::vector<std::string> listed_methods() {
    std::vector<std::string> out;
    for (const auto& entry : qm::test::read_record(record_)) {
      out.push_back(entry["method"].get<std::string>() +
                    (entry["cursor"].is_null() ? "" : " " + entry["cursor"].get<std::string>()));
    }
    return out;
  }

  qm::test::TempDir dir_;
  std::shared_ptr<QuillMeshGatewayDB> db_;
  std::string record_ = (dir_ / "listing.jsonl").string();
};

// Only declared capabilities are listed, and tools are followed through every page: {} causes no
// list request, whereas resources alone cause two, one for resources and one for templates.
TEST_F(DiscoveryTest, ListsWhatIsDeclaredEveryPageInOrder) {
  struct Case {
    const char* capabilities;
    std::vector<std::string> requests;
    std::vector<std::size_t> counts;  // tools, prompts, resources, templates
  } cases[] = {
      {"{}", {}, {0, 0, 0, 0}},
      {R"({"tools":{}})", {"tools/list", "tools/list p2", "tools/list p3"}, {3, 0, 0, 0}},
      {R"({"prompts":{"listChanged":true}})", {"prompts/list"}, {0, 1, 0, 0}},
      {R"({"resources":{},"logging":{}})", {"resources/list", "resources/templates/list"}, {0, 0, 1, 1}},
      {R"({"tools":{},"prompts":{},"resources":{"subscribe":true}})",
       {"tools/list", "tools/list p2", "tools/list p3", "prompts/list", "resources/list", "resources/templates/list"},
       {3, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // Clears the requests of the previous case so that they cannot count for this one; remove
    // simply returns false when no record exists yet.
    std::filesystem::remove(record_);
    log::ScopedCapture logs(log::LevelFilter::Info);
    // Called directly rather than through discover, so no gateway settings and no form checks take
    // part.
    auto found = run(connect_and_discover(
        db_, db_, discovery_form("stdio", listing_command(), {},
                            EnvMap{{"LISTING_CAPABILITIES", c.capabilities}, {"LISTING_RECORD", record_}})));
    ASSERT_TRUE(found) << c.capabilities << ": " << gateway_error_display(found.error());
    EXPECT_EQ(listed_methods(), c.requests) << c.capabilities;
    EXPECT_EQ((std::vector<std::size_t>{found->tools.size(), found->prompts.size(), found->resources.size(),
                                        found->resource_templates.size()}),
              c.counts)
        << c.capabilities;
    EXPECT_EQ(found->capabilities.to_json(), json::Value::parse(c.capabilities)) << c.capabilities;
    // The cases share one database and events pile up, so only the newest belongs to this case.
    // The nouns stay plural for a count of 1, as in "1 prompts".
    EXPECT_EQ(events().back(),
              std::pair(std::string("server.discovered"),
                        fmt::format("Discovered {} tools, {} prompts, {} resources, and {} resource templates",
                                    c.counts[0], c.counts[1], c.counts[2], c.counts[3])));
    const auto api = logs->messages("system:api");
    EXPECT_EQ(api, (std::vector<std::string>{"Connecting to server - will auto-detect if OAuth is required",
                                             "Connection successful - OAuth authentication handled automatically if needed"}));
  }
  // The counts above would not notice pages joined in the wrong order; the names do.
  EXPECT_EQ(names(run(connect_and_discover(db_, db_, discovery_form("stdio", listing_command()))).value().tools),
            (std::vector<std::string>{"t1", "t2", "t3"}));

  // This server object is never connected: listing must report that as an error instead of opening
  // a connection itself.
  UpstreamServer unconnected(discovery_record(discovery_form("stdio", "true")), db_);
  EXPECT_EQ(run(list_server_capabilities(unconnected)).error(), GatewayError::server("Client is not connected"));
}

// Lists go out one after another and the first refusal ends them: when prompts/list fails, the
// three tool pages have already been requested, but neither resource request is sent and the tools
// are not returned.
TEST_F(DiscoveryTest, AFailedListEndsTheListingWithoutAnEvent) {
  struct Case {
    const char* fail;
    std::vector<std::string> requests;
    // Compared whole because each layer adds its own prefix: the discovery step, the server error
    // naming the list, then the protocol error with its code and data.
    std::string text;
  } cases[] = {
      {"prompts/list",
       {"tools/list", "tools/list p2", "tools/list p3", "prompts/list"},
       R"(Failed to discover resources: Server error: Failed to retrieve prompts: Mcp error: -32050: MCP error -32050: listing refused({"method":"prompts/list"}))"},
      {"resources/templates/list",
       {"tools/list", "tools/list p2", "tools/list p3", "prompts/list", "resources/list", "resources/templates/list"},
       R"(Failed to discover resources: Server error: Failed to retrieve resource templates: Mcp error: -32050: MCP error -32050: listing refused({"method":"resources/templates/list"}))"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record_);
    auto failed = run(connect_and_discover(
        db_, db_, discovery_form("stdio", listing_command(), {}, EnvMap{{"LISTING_FAIL", c.fail}, {"LISTING_RECORD", record_}})));
    ASSERT_FALSE(failed) << c.fail;
    // A failure after the connection is up has the Discovery kind; the next test expects
    // Connection for failures before that point.
    EXPECT_EQ(failed.error().kind(), GatewayError::Kind::Discovery);
    EXPECT_EQ(*failed.error().text(), c.text);
    EXPECT_EQ(listed_methods(), c.requests);
  }
  EXPECT_TRUE(events().empty());
}

// These forms skip the form checks, so connecting itself must reject an unknown transport or a
// missing command or URL. The last two cases get further: nothing accepts the HTTP connection, and
// "exit 0" ends the process before the initialize exchange can finish.
TEST_F(DiscoveryTest, ConnectionFailuresNestTheInnerText) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(qm::test::free_port()) + "/mcp";
  struct Case {
    ServerFormData form;
    // Holds just the fixed start: in the last two cases it ends in a colon, and what follows comes
    // from the layer underneath.
    std::string text_start;
    std::vector<std::string> server_logs;
  } cases[] = {
      {discovery_form("HTTP", "x", "http://h/"), "Failed to connect to server: Configuration error: Unsupported transport type: HTTP",
       {}},
      {discovery_form("stdio", std::nullopt, "http://h/"),
       "Failed to connect to server: Configuration error: Command not defined in server configuration", {}},
      {discovery_form("http", "x"), "Failed to connect to server: Configuration error: URL not defined in server configuration",
       {}},
      {discovery_form("http", std::nullopt, closed),
       "Failed to connect to server: Connection error: Failed to connect over Streamable HTTP: ",
       {"Connecting over Streamable HTTP"}},
      {discovery_form("stdio", "exit 0"), "Failed to connect to server: Server error: Failed to initialize client: ", {}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture logs(log::LevelFilter::Info);
    auto failed = run(connect_and_discover(db_, db_, c.form));
    ASSERT_FALSE(failed) << c.text_start;
    EXPECT_EQ(failed.error().kind(), GatewayError::Kind::Connection);
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(failed.error().text()->rfind(c.text_start, 0), 0u) << *failed.error().text();
    // The exact list also shows that the success message is not logged after a failure.
    EXPECT_EQ(logs->messages("system:api"),
              std::vector<std::string>{"Connecting to server - will auto-detect if OAuth is required"});
    EXPECT_EQ(logs->messages("system:server"), c.server_logs);
  }
  EXPECT_TRUE(events().empty());
}

// The checks run in stages, and the first stage with findings ends them. The lengths of name and
// transport come first and are reported together; then the transport type; then the URL or command
// it needs. A one-letter name with a missing URL therefore yields just the name detail.
TEST_F(DiscoveryTest, FormChecksComeFirstAndNeverMix) {
  std::string two_byte_25, two_byte_26;
  // Each of these characters takes two bytes in UTF-8, so 25 make 50 bytes and 26 make 52. The
  // limit of 50 counts bytes: the name of 26 characters is refused.
  for (int i = 0; i < 25; ++i) two_byte_25 += "\xC3\xA9";
  two_byte_26 = two_byte_25 + "\xC3\xA9";
  struct Case {
    std::string name;
    ServerFormData form;
    std::vector<ValidationDetail> details;
  };
  auto named = [](std::string name, ServerFormData f) {
    f.name = std::move(name);
    return f;
  };
  // The transport is matched by exact case, so Stdio and HTTP are refused. A form with the wrong
  // field for its transport, such as stdio with just a URL, counts as lacking the needed one.
  const Case cases[] = {
      {"short name, no URL", named("a", discovery_form("http", std::nullopt)),
       {ValidationDetail::for_field("name", "length is lower than 2")}},
      {"50 bytes pass", named(two_byte_25, discovery_form("Stdio", "x")),
       {ValidationDetail::for_field("transport", "Invalid transport type specified")}},
      {"52 bytes", named(two_byte_26, discovery_form("stdio", "x")),
       {ValidationDetail::for_field("name", "length is greater than 50")}},
      {"empty transport", discovery_form("", "x"), {ValidationDetail::for_field("transport", "length is lower than 1")}},
      {"empty name and transport", named("", discovery_form("", "x")),
       {ValidationDetail::for_field("name", "length is lower than 2"),
        ValidationDetail::for_field("transport", "length is lower than 1")}},
      {"upper-case http", discovery_form("HTTP", std::nullopt, "http://h/"),
       {ValidationDetail::for_field("transport", "Invalid transport type specified")}},
      {"http, empty URL", discovery_form("http", "ignored", ""),
       {ValidationDetail::for_field("url", "URL is required for Streamable HTTP transport")}},
      {"http, command only", discovery_form("http", "ignored"),
       {ValidationDetail::for_field("url", "URL is required for Streamable HTTP transport")}},
      {"http, no scheme", discovery_form("http", std::nullopt, "example.com/mcp"),
       {ValidationDetail::for_field("url", "Invalid URL format")}},
      {"http, bad port", discovery_form("http", std::nullopt, "http://example.com:99999/"),
       {ValidationDetail::for_field("url", "Invalid URL format")}},
      {"stdio, URL only", discovery_form("stdio", std::nullopt, "http://h/"),
       {ValidationDetail::for_field("command", "Command is required for stdio transport")}},
      {"stdio, empty command", discovery_form("stdio", ""),
       {ValidationDetail::for_field("command", "Command is required for stdio transport")}},
  };
  for (const auto& c : cases) {
    auto checked = discover(c.form);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), GatewayError::validation(c.details)) << c.name;
  }
  EXPECT_TRUE(events().empty());
  // Any absolute URL passes the check, whatever its scheme: this one then fails to connect.
  auto odd = discover(discovery_form("http", std::nullopt, "ftp://127.0.0.1/x"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), GatewayError::Kind::Connection);
}

TEST_F(DiscoveryTest, TheDeadlineAbandonsTheDiscoveryRecordsOneEventAndLeavesNoProcess) {
  log::ScopedCapture logs(log::LevelFilter::Info);
  // A server that starts and never answers the initialize request.
  auto late = discover(discovery_form("stdio", "sleep 60"), 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), GatewayError::timeout("Discovery timed out after 1 seconds"));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"server.discovery.timeout", "Discovery timed out after 1 seconds"}}));
  // The info message of the connection attempt shares this target, so the timeout error is looked
  // for at the end.
  const auto errors = logs->for_target("system:api");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().level, log::Level::Error);
  EXPECT_EQ(errors.back().message, "Discovery timed out after 1 seconds");
  // The sleep would otherwise outlive the 1s deadline by almost a minute. The check waits because
  // a stopped process may need a moment to go away.
  EXPECT_TRUE(qm::test::wait_no_descendants());
}

class EverythingDiscoveryTest : public DiscoveryTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EverythingDiscoveryTest, EveryItemToTheLastPage) {
  // Started only for the http run. Declared before reference so that it is destroyed after it, and
  // the server process outlives the connection to it.
  std::optional<qm::test::HttpServerProcess> http;
  ServerFormData f = discovery_form("stdio", qm::test::server_everything_stdio_command());
  if (GetParam() == "http") {
    http.emplace(std::vector<std::string>{qm::test::server_everything_script().string(), "streamableHttp"},
                 qm::test::Env{}, qm::test::HttpServerProcess::Unreported{});
    f = discovery_form("http", std::nullopt, http->url("/mcp"));
  }
  auto found = discover(f);
  ASSERT_TRUE(found) << gateway_error_display(found.error());

  // The library's own listing over a connection of the test's: the same items.
  UpstreamServer reference(discovery_record(f), db_);
  ASSERT_TRUE(run(connect_upstream_server(reference)));
  const auto tools = run(reference.list_upstream_tools()).value();
  const auto resources = run(reference.list_upstream_resources()).value();
  const auto templates = run(reference.list_upstream_resource_templates()).value();
  const auto prompts = run(reference.list_upstream_prompts()).value();
  EXPECT_EQ(names(found->tools), names(tools));
  EXPECT_EQ(names(found->prompts), names(prompts));
  EXPECT_EQ(found->resources, resources);
  EXPECT_EQ(found->resource_templates, templates);
  // Keeps two equal but empty listings from passing as a match.
  EXPECT_FALSE(found->tools.empty() || found->prompts.empty() || found->resources.empty() ||
               found->resource_templates.empty());
  EXPECT_EQ(found->capabilities, reference.capabilities);

  // There is still just one event, although the reference connection listed everything as well:
  // recording belongs to the discovery, not to the list calls.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"server.discovered",
                           fmt::format("Discovered {} tools, {} prompts, {} resources, and {} resource templates",
                                       found->tools.size(), found->prompts.size(), found->resources.size(),
                                       found->resource_templates.size())}}));
}

INSTANTIATE_TEST_SUITE_P(Transports, EverythingDiscoveryTest, ::testing::Values("stdio", "http"));

// Three discoveries share one server and database: the first authorizes through the browser, the
// second is stuck there until the deadline, and the third must succeed again.
TEST_F(DiscoveryTest, AServerBehindOAuthIsAuthorizedInTheBrowserWithinTheDeadline) {
  qm::test::FakeOAuthServer server;
  auto browser = std::make_shared<test::FollowingBrowser>(runtime_.executor());
  // The flow gets 10s of its own, longer than the 1s deadline of the second discovery, so the two
  // limits cannot be confused there.
  oauth_ = test::flow_settings(browser, 10s);
  {
    log::ScopedCapture logs(log::LevelFilter::Info);
    auto found = discover(discovery_form("http", std::nullopt, server.mcp_url()));
    ASSERT_TRUE(found) << gateway_error_display(found.error());
    EXPECT_EQ(names(found->tools), std::vector<std::string>{"whoami"});
    EXPECT_EQ(browser->opened(), 1);
    // Messages of three targets are kept in one sequence because the order between them matters:
    // the OAuth steps must fall between the HTTP attempt and the success message.
    std::vector<std::string> flow;
    for (const auto& record : logs->records()) {
      if (record.target == "system:api" || record.target == "system:server" || record.target == "system:oauth") {
        flow.push_back(record.message);
      }
    }
    EXPECT_EQ(flow, (std::vector<std::string>{"Connecting to server - will auto-detect if OAuth is required",
                                              "Connecting over Streamable HTTP", "Server requires OAuth authorization",
                                              "Setting up OAuth authentication",
                                              "Opening the system browser for OAuth authorization",
                                              "Connection successful - OAuth authentication handled automatically if needed"}));
  }

  // The user never returns from the browser: the discovery's deadline ends it, not the flow's.
  run(db_->delete_oauth_credentials(url_hash(server.mcp_url())));
  browser->hold_if_contains = server.base();
  auto late = discover(discovery_form("http", std::nullopt, server.mcp_url()), 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), GatewayError::timeout("Discovery timed out after 1 seconds"));
  // Lets the browser follow pages again; otherwise the third discovery would be held like the
  // second.
  browser->hold_if_contains.reset();
  auto again = discover(discovery_form("http", std::nullopt, server.mcp_url()), 10s);  // no lock left behind
  EXPECT_TRUE(again) << gateway_error_display(again.error());
  run(browser->finish());
}

}  // namespace
}  // namespace qm::gateway
