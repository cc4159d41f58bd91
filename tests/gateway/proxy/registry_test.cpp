/*
 * Checks how ProxyRegistry merges the items of several servers into one set of exposed names and
 * leads each name back to its owner. Most tests fill a registry from in-memory records, change it
 * with a refresh or replace call, then compare the listing and the lookups. Tools, prompts and
 * templates settle a clash with a server prefix, while resources share one URI space in which the
 * later add wins. Order matters throughout, because a name depends on what is already taken when a
 * server's items go in. One test also runs lookups between refreshes on a single strand.
 */
#include "gateway/proxy/registry.hpp"

#include "core/async/task_set.hpp"
#include "core/log_capture.hpp"
#include "proxy_test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace qm::gateway {
namespace {

using test::record;
using test::run;

struct NamingCase {
  const char* title;
  std::vector<std::pair<std::string, std::vector<std::string>>> servers;  // in registration order
  std::vector<std::string> listed;                                         // exposed names, in list order
  // The resolved item holds the owning server and the name that server uses itself, without any
  // prefix; nullopt means that the exposed name must not resolve.
  std::vector<std::pair<std::string, std::optional<ResolvedItem>>> resolves;
};

// Servers go in one after another, because an earlier one keeps the bare name. The vector of pairs
// preserves that order and lets a server list the same name twice.
std::shared_ptr<ProxyRegistry> registry_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& servers) {
  auto registry = std::make_shared<ProxyRegistry>();
  for (const auto& [id, names] : servers) {
    std::vector<mcp::Tool> tools;
    for (const auto& name : names) tools.push_back(test::tool(name));
    registry->add_server(record(id, std::move(tools)));
  }
  return registry;
}

// Keeps the listing's order, so a comparison with the result checks the sorting as well as the
// names.
std::vector<std::string> names_of(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.name());
  return names;
}

TEST(ProxyRegistryNaming, ExposedNamesAndResolution) {
  // Lists come back sorted by bytes, capitals first, whatever the order of registration. In the
  // third case A holds B.x and x; B's x finds the bare name taken, becomes B.x and overwrites A's
  // entry. Two names remain for three tools, and B.x now leads to B.
  const NamingCase cases[] = {
      {"the first server keeps a shared name bare, later ones get their id as prefix",
       {{"A", {"search"}}, {"B", {"search", "only_b"}}},
       {"B.search", "only_b", "search"},
       {{"search", ResolvedItem{"A", "search"}},
        {"B.search", ResolvedItem{"B", "search"}},
        {"only_b", ResolvedItem{"B", "only_b"}},
        {"A.search", std::nullopt}}},
      {"a server's own duplicate is prefixed with its own id",
       {{"A", {"x", "x"}}},
       {"A.x", "x"},
       {{"x", ResolvedItem{"A", "x"}}, {"A.x", ResolvedItem{"A", "x"}}}},
      {"a prefixed key that is already taken replaces that entry",
       {{"A", {"B.x", "x"}}, {"B", {"x"}}},
       {"B.x", "x"},
       {{"B.x", ResolvedItem{"B", "x"}}, {"x", ResolvedItem{"A", "x"}}}},
      {"a name that equals a prefixed key is prefixed once more, never twice over",
       {{"A", {"x"}}, {"B", {"x"}}, {"C", {"B.x"}}},
       {"B.x", "C.B.x", "x"},
       {{"C.B.x", ResolvedItem{"C", "B.x"}}, {"B.x", ResolvedItem{"B", "x"}}}},
      {"names compare as exact bytes",
       {{"A", {"Search"}}, {"B", {"search", "search "}}},
       {"Search", "search", "search "},
       {{"search", ResolvedItem{"B", "search"}}, {"SEARCH", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto registry = registry_of(c.servers);
    EXPECT_EQ(names_of(registry->list_tools()), c.listed);
    // Some of these names are absent from the list on purpose. A.search must fail because the
    // prefix is no second spelling for an item that kept its bare name.
    for (const auto& [name, expected] : c.resolves) EXPECT_EQ(registry->resolve_tool(name), expected) << name;
  }
}

TEST(ProxyRegistryNaming, ListsKeepEveryMemberAndRenameOnlyPrefixedItems) {
  auto registry = std::make_shared<ProxyRegistry>();
  // Both servers use the same three names but different other members, so an entry that got mixed
  // up with its namesake would show in the text.
  registry->add_server(record("A", {test::tool("echo", R"(,"description":"from A","_meta":{"k":1})")},
                                  {test::prompt("greet")}, {}, {test::resource_template("logs", "a://{id}")}));
  registry->add_server(record("B", {test::tool("echo", R"(,"title":"B's")")}, {test::prompt("greet")}, {},
                                  {test::resource_template("logs", "b://{id}")}));

  // B's tool differs from what B sent in its name alone: the title stays, and nothing of A's
  // description or _meta leaks into it.
  EXPECT_EQ(test::items_text(registry->list_tools()),
            R"([{"inputSchema":{"type":"object"},"name":"B.echo","title":"B's"},)"
            R"({"_meta":{"k":1},"description":"from A","inputSchema":{"type":"object"},"name":"echo"}])");
  EXPECT_EQ(test::items_text(registry->list_prompts()), R"([{"name":"B.greet"},{"name":"greet"}])");
  EXPECT_EQ(test::items_text(registry->list_resource_templates()),
            R"([{"name":"B.logs","uriTemplate":"b://{id}"},{"name":"logs","uriTemplate":"a://{id}"}])");
  EXPECT_EQ(registry->resolve_prompt("B.greet"), (ResolvedItem{"B", "greet"}));
  // Both servers have a tool called echo, but a prompt lookup must not find it: each kind of item
  // has its own names.
  EXPECT_EQ(registry->resolve_prompt("echo"), std::nullopt);
}

TEST(ProxyRegistryResources, LastAddOfAUriWinsAndReplacementTakesOnlyItsOwn) {
  auto registry = std::make_shared<ProxyRegistry>();
  registry->add_server(record("A", {}, {}, {test::resource("u://1", "a1"), test::resource("u://a", "a")}));
  registry->add_server(record("B", {}, {}, {test::resource("u://1", "b1"), test::resource("u://b", "b")}));

  EXPECT_EQ(test::items_text(registry->list_resources()),
            R"([{"name":"b1","uri":"u://1"},{"name":"a","uri":"u://a"},{"name":"b","uri":"u://b"}])");
  EXPECT_EQ(registry->resolve_resource("u://1"), "B");
  // URIs are compared byte for byte, so neither a capital in the scheme nor a trailing slash is
  // evened out.
  EXPECT_EQ(registry->resolve_resource("U://1"), std::nullopt);
  EXPECT_EQ(registry->resolve_resource("u://1/"), std::nullopt);

  // A takes u://1 back and gives up u://a; B's other entry stays.
  registry->replace_server_resources("A", {test::resource("u://1", "a1 again"), test::resource("u://c", "c")});
  EXPECT_EQ(test::items_text(registry->list_resources()),
            R"([{"name":"a1 again","uri":"u://1"},{"name":"b","uri":"u://b"},{"name":"c","uri":"u://c"}])");
  EXPECT_EQ(registry->resolve_resource("u://1"), "A");

  registry->replace_server_resources("B", {});
  EXPECT_EQ(test::items_text(registry->list_resources()),
            R"([{"name":"a1 again","uri":"u://1"},{"name":"c","uri":"u://c"}])");
}

TEST(ProxyRegistryRefresh, ReplacesOneServersItemsAndLeavesOthersKeys) {
  auto registry = registry_of({{"A", {"x", "y"}}, {"B", {"x"}}});

  // The same list again changes no name, bare or prefixed.
  registry->refresh_server_tools("A", {test::tool("x"), test::tool("y")});
  // B's x must come out as B.x again, because A still holds the bare name while B's own entries
  // are replaced.
  registry->refresh_server_tools("B", {test::tool("x")});
  EXPECT_EQ(names_of(registry->list_tools()), (std::vector<std::string>{"B.x", "x", "y"}));

  // A gives x up: the bare name goes, B keeps its prefixed key until B itself is refreshed.
  registry->refresh_server_tools("A", {test::tool("y")});
  EXPECT_EQ(names_of(registry->list_tools()), (std::vector<std::string>{"B.x", "y"}));
  EXPECT_EQ(registry->resolve_tool("x"), std::nullopt);
  // With the bare name free, B's refresh drops its old B.x key and works the name out afresh,
  // which gives x.
  registry->refresh_server_tools("B", {test::tool("x")});
  EXPECT_EQ(names_of(registry->list_tools()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(registry->resolve_tool("x"), (ResolvedItem{"B", "x"}));

  // Now A's x comes back under A's prefix; an empty list removes all of a server's items.
  registry->refresh_server_tools("A", {test::tool("x"), test::tool("y")});
  // A was registered first, yet it gets the prefix now: what counts is who holds the bare name at
  // the moment of the refresh.
  EXPECT_EQ(names_of(registry->list_tools()), (std::vector<std::string>{"A.x", "x", "y"}));
  registry->refresh_server_tools("A", {});
  EXPECT_EQ(names_of(registry->list_tools()), (std::vector<std::string>{"x"}));

  // Prompts and templates follow the same rule on their own maps.
  registry->refresh_server_prompts("A", {test::prompt("p")});
  registry->refresh_server_prompts("B", {test::prompt("p"), test::prompt("q")});
  EXPECT_EQ(test::items_text(registry->list_prompts()), R"([{"name":"B.p"},{"name":"p"},{"name":"q"}])");
  registry->refresh_server_resource_templates("A", {test::resource_template("logs", "a://{x}")});
  registry->refresh_server_resource_templates(
      "B", {test::resource_template("logs", "b://{x}"), test::resource_template("logs", "b2://{x}")});
  // B's first logs becomes B.logs because A has the bare name. Its second one gets the same key
  // and replaces the first, so only the b2 template is left.
  EXPECT_EQ(test::items_text(registry->list_resource_templates()),
            R"([{"name":"B.logs","uriTemplate":"b2://{x}"},{"name":"logs","uriTemplate":"a://{x}"}])");
}

std::vector<mcp::Tool> one_tool(std::string name) { return {test::tool(std::move(name))}; }

// Counts the lookups of x that find nothing until the flag is set. The flag and the counter are
// plain pointers, so their owner must outlive this task.
async::Task<void> resolve_until(std::shared_ptr<ProxyRegistry> registry, std::atomic<bool>* done,
                                std::atomic<int>* misses) {
  while (!done->load()) {
    if (!registry->resolve_tool("x")) ++*misses;
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    // Queues the rest of the loop behind other work on the strand. Without this the loop would
    // never let go, and the refresher could not get its turn to set the flag.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
}

// Readers and the refresher take turns on one sequence, as a proxy's tasks do.
async::Task<void> refresh_while_resolving(std::shared_ptr<ProxyRegistry> registry, std::atomic<int>* misses) {
  // The readers point at this local, so the coroutine must not end before they do; the join at the
  // bottom sees to that.
  std::atomic<bool> done = false;
  const async::Executor strand = co_await boost::asio::this_coro::executor;
  async::TaskSet readers(strand);
  for (int i = 0; i < 2; ++i) readers.spawn(resolve_until(registry, &done, misses));
  for (int i = 0; i < 500; ++i) {
    registry->refresh_server_tools("A", one_tool("x"));
    // Lets the readers look between two refreshes. The refresh itself is a plain call with no
    // suspension, so on this strand no lookup can fall into the middle of it.
    co_await boost::asio::post(strand, boost::asio::use_awaitable);
  }
  // Has to come before the join, since the readers leave their loop only once they see it.
  done = true;
  co_await readers.join_all();
}

TEST(ProxyRegistryRefresh, ARefreshIsNeverSeenHalfDone) {
  auto registry = registry_of({{"A", {"x"}}});
  std::atomic<int> misses = 0;
  // The strand keeps the tasks from running at the same time, however many threads the runtime
  // has. The call blocks until the coroutine ends, so the pointer to the local counter stays
  // valid.
  async::block_on(boost::asio::make_strand(test::runtime().executor()), refresh_while_resolving(registry, &misses));
  EXPECT_EQ(misses.load(), 0);
}

TEST(ProxyRegistry, ARecordWithoutDiscoveryResultsAddsNothing) {
  log::ScopedCapture capture;
  auto registry = std::make_shared<ProxyRegistry>();
  registry->add_server(record("plain", {}, {}, {}, {}, false));
  // The server is still announced in the log, although it brings no items with it.
  EXPECT_EQ(capture->messages("system:registry"), std::vector<std::string>{"Adding Server: plain"});
  EXPECT_TRUE(registry->list_tools().empty());
  EXPECT_TRUE(registry->list_resources().empty());
}

}  // namespace
}  // namespace qm::gateway
