// The servers of one connection behind OAuth, connected at once: their
// authorizations in the browser come one after another, against the fake
// authorization server and the gateway's real storage.
#include "../oauth/oauth_flow_support.hpp"
#include "gateway_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeOAuthServer;
using test::Connection;

// A browser that follows each page as a consenting user does, and notes every
// page it was asked to open while another server's page was open and that
// server's authorization had not had its token yet.
class OnePageAtATimeBrowser : public BrowserOpener {
 public:
  OnePageAtATimeBrowser(async::Executor executor, std::vector<const FakeOAuthServer*> servers)
      : user(std::make_shared<test::FollowingBrowser>(executor)), servers_(std::move(servers)) {}

  Expected<void, std::string> open(const std::string& url) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto* server : servers_) {
        const std::string base = server->base();
        if (url.rfind(base + "/", 0) == 0) continue;
        const bool opened = std::find(opened_.begin(), opened_.end(), base) != opened_.end();
        if (opened && server->requests("token").empty()) overlaps_.push_back(url + " while " + base + " authorizes");
      }
      for (const auto* server : servers_) {
        if (url.rfind(server->base() + "/", 0) == 0) opened_.push_back(server->base());
      }
    }
    return user->open(url);
  }

  std::vector<std::string> overlaps() {
    std::lock_guard lock(mutex_);
    return overlaps_;
  }

  std::shared_ptr<test::FollowingBrowser> user;

 private:
  std::vector<const FakeOAuthServer*> servers_;
  std::mutex mutex_;
  std::vector<std::string> opened_;  // the servers whose page was opened, by base URL
  std::vector<std::string> overlaps_;
};

class ProxyOAuthTest : public test::GatewayFixture {
 protected:
  static ServerFormData http_server(std::string name, std::string url) {
    ServerFormData form;
    form.name = std::move(name);
    form.transport = "http";
    form.url = std::move(url);
    form.discovered.tools.push_back(test::tool("whoami"));
    return form;
  }

  // Waits until `check` holds; false after 30 s.
  static bool eventually(const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(ProxyOAuthTest, ServersConnectedAtOnceOpenOneBrowserPageAtATime) {
  FakeOAuthServer first;
  FakeOAuthServer second;
  auto browser = std::make_shared<OnePageAtATimeBrowser>(test::runtime().executor(),
                                                         std::vector<const FakeOAuthServer*>{&first, &second});
  browser->user->hold_if_contains = "/authorize";  // each page waits until the test lets the user go on
  manager_ = std::make_unique<ProxyManager>(db_, db_, test::flow_settings(browser, 30s));
  const auto a = add_server(http_server("first", first.mcp_url()));
  const auto b = add_server(http_server("second", second.mcp_url()));
  add_client("two-behind-oauth", {a, b});
  auto connection = connect("rest-ws-oauth", {{"client_id", json::Value("two-behind-oauth")}});
  log::ScopedCapture capture(log::LevelFilter::Info);

  // The first message connects both servers at once.
  std::string pong;
  std::thread first_message([&] { pong = answer(connection, R"({"id":1,"method":"ping"})"); });
  struct Joined {  // also when an assertion ends the test early: the flows then end by their time-out
    std::thread& thread;
    std::shared_ptr<async::Notifier> hold;
    ~Joined() {
      if (!thread.joinable()) return;
      hold->notify_one();
      thread.join();
    }
  } joined{first_message, browser->user->hold};
  // One page is open; the other server's authorization waits for its turn.
  ASSERT_TRUE(eventually([&] {
    return browser->user->opened() == 1 &&
           capture->contains("Waiting for another server's authorization in the browser");
  }));
  EXPECT_EQ(browser->user->opened(), 1);
  browser->user->hold->notify_one();
  // Once the first authorization has ended, the second page opens.
  ASSERT_TRUE(eventually([&] { return browser->user->opened() == 2; }));
  browser->user->hold->notify_one();
  first_message.join();
  EXPECT_EQ(pong, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(browser->overlaps(), std::vector<std::string>{});

  // Both ended authorized: each server saw one code exchange, and each tool answers.
  for (const auto* server : {&first, &second}) {
    const auto tokens = server->requests("token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["grant"], "authorization_code");
  }
  const auto tools = names(connection, "tools/list", "tools");
  ASSERT_EQ(tools.size(), 2u);
  for (const auto& tool : tools) {
    EXPECT_NE(answer(connection, R"({"id":2,"method":"tools/call","params":{"name":")" + tool + R"("}})")
                  .find("an authorized client"),
              std::string::npos)
        << tool;
  }
  remove(connection.client->id);
}

}  // namespace
}  // namespace qm::gateway
