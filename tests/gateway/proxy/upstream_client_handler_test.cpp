/*
 * Checks that UpstreamClientHandler turns the notification hooks of one upstream connection into
 * tagged items on a bounded channel, in order and without loss. The fixture connects the two ends:
 * the handler owns the sender, and the tests drain the receiver. A full channel makes the hook
 * wait, a closed receiver leads to an error record, and a handler built without a sender drops
 * what it gets.
 */
#include "gateway/proxy/upstream_client_handler.hpp"

#include "core/async/task_set.hpp"
#include "core/json/reader.hpp"
#include "core/log_capture.hpp"
#include "mcp/mcp_support.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;
using Kind = UpstreamNotification::Kind;

using qm::test::parse_json;

// The handler's hooks by name, as the MCP library calls them.
async::Task<void> call_hook(UpstreamClientHandler* handler, std::string hook, json::Value params) {
  // The names exclude each other, so at most one branch moves params away. A name that matches
  // none does nothing and reports nothing, which makes a typo in a test table easy to miss.
  if (hook == "resources/updated") co_await handler->on_resource_updated(std::move(params));
  if (hook == "resources/list_changed") co_await handler->on_resource_list_changed();
  if (hook == "tools/list_changed") co_await handler->on_tool_list_changed();
  if (hook == "prompts/list_changed") co_await handler->on_prompt_list_changed();
  if (hook == "cancelled") co_await handler->on_cancelled(std::move(params));
  if (hook == "progress") co_await handler->on_progress(std::move(params));
  if (hook == "message") co_await handler->on_logging_message(std::move(params));
}

// Takes `count` items from the queue (nullopt entries mark its end).
async::Task<std::vector<std::optional<TaggedNotification>>> take(async::Receiver<TaggedNotification>* queue, int count) {
  std::vector<std::optional<TaggedNotification>> out;
  // On an empty queue this waits as long as a sender is alive, so a count above what was sent ends
  // only if the handler is gone.
  for (int i = 0; i < count; ++i) out.push_back(co_await queue->recv());
  co_return out;
}

// The progress value doubles as a sequence number, by which the tests notice a lost or reordered
// item.
async::Task<void> progress_from(UpstreamClientHandler* handler, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    json::Value params = json::Value::object();
    params["progressToken"] = "t";
    params["progress"] = i;
    co_await handler->on_progress(std::move(params));
  }
}

class UpstreamHandlerTest : public qm::test::AsyncTest {
 protected:
  UpstreamHandlerTest() {
    auto [sender, receiver] = async::channel<TaggedNotification>(kNotificationQueueCapacity);
    // The sender is moved in, which leaves the handler as its only owner; the test for the end of
    // the queue relies on that.
    handler_ = std::make_shared<UpstreamClientHandler>("s1", std::move(sender));
    queue_.emplace(std::move(receiver));
  }

  std::shared_ptr<UpstreamClientHandler> handler_;
  std::optional<async::Receiver<TaggedNotification>> queue_;
};

TEST_F(UpstreamHandlerTest, PresentsTheGatewaysIdentity) {
  EXPECT_EQ(handler_->client_info(),
            parse_json(R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"quillmesh","version":"0.1.0"}})"));
}

TEST_F(UpstreamHandlerTest, QueuesTheSixKindsWithTheirParams) {
  // An empty kind marks a hook that must not reach the queue. The list_changed hooks take no
  // params, so their items are expected to carry JSON null.
  const struct {
    const char* hook;
    const char* params;
    std::optional<Kind> kind;
  } cases[] = {
      {"resources/updated", R"({"uri":"file:///a","_meta":{"x":1}})", Kind::ResourceUpdated},
      {"resources/list_changed", "null", Kind::ResourceListChanged},
      {"tools/list_changed", "null", Kind::ToolListChanged},
      {"prompts/list_changed", "null", Kind::PromptListChanged},
      {"cancelled", R"({"requestId":7,"reason":"gone"})", Kind::Cancelled},
      {"progress", R"({"progressToken":"p","progress":0.5,"total":2,"message":"half"})", Kind::Progress},
      {"message", R"({"level":"info","data":"x"})", std::nullopt},  // logging: not queued
  };
  // Nothing drains the queue here, which works because six items are far below its capacity and no
  // hook has to wait.
  for (const auto& c : cases) run(call_hook(handler_.get(), c.hook, parse_json(c.params)));
  std::size_t queued = 0;
  for (const auto& c : cases) queued += c.kind.has_value();
  // Seven hooks ran but only six items may be there. The size is checked before taking, since take
  // would not notice an extra item at the end.
  EXPECT_EQ(queue_->size(), queued);

  auto items = run(take(&*queue_, static_cast<int>(queued)));
  std::size_t i = 0;
  for (const auto& c : cases) {
    if (!c.kind) continue;
    ASSERT_TRUE(items[i]) << c.hook;
    EXPECT_EQ(items[i]->server_id, "s1") << c.hook;
    EXPECT_EQ(items[i]->notification.kind, *c.kind) << c.hook;
    EXPECT_EQ(items[i]->notification.params, parse_json(c.params)) << c.hook;
    EXPECT_EQ(items[i]->notification.method(), std::string("notifications/") + c.hook);
    ++i;
  }
}

TEST_F(UpstreamHandlerTest, AFullChannelMakesTheCallbackWaitWithoutLoss) {
  // Values 0 to 99 fill the channel exactly, so this still returns without a reader.
  run(progress_from(handler_.get(), 0, 100));
  // The 101st waits until a stream takes one item.
  auto waiting = async::spawn(runtime_.executor(), progress_from(handler_.get(), 100, 1));
  // Gives the spawned task time to reach its send. Without the pause it could count as unfinished
  // merely because it had not started.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiting.finished());
  auto first = run(take(&*queue_, 1));
  EXPECT_EQ(first[0]->notification.params["progress"], 0);
  run(waiting.join());
  auto rest = run(take(&*queue_, 100));
  // With 0 already taken, the values 1 to 100 remain, so index i holds i + 1 and the item that had
  // to wait comes last.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(rest[i]->notification.params["progress"], i + 1);
}

TEST_F(UpstreamHandlerTest, TheQueueEndsOnceItsLastHandlerHasGone) {
  run(progress_from(handler_.get(), 0, 2));
  handler_.reset();  // the only sender goes: what is queued still comes, then the end
  // Asks for one item more than was sent. The third receive can return only because no sender is
  // left.
  auto items = run(take(&*queue_, 3));
  EXPECT_EQ(items[0]->notification.params["progress"], 0);
  EXPECT_EQ(items[1]->notification.params["progress"], 1);
  EXPECT_FALSE(items[2]);
}

TEST_F(UpstreamHandlerTest, WithoutAQueueNotificationsAreDropped) {
  log::ScopedCapture capture;
  UpstreamClientHandler listing_only("s2", std::nullopt);
  // Twice the channel's capacity, so a handler that queued anything without a reader would block
  // here.
  run(progress_from(&listing_only, 0, 200));  // never waits
  EXPECT_TRUE(capture->for_target("qm_gateway::proxy::client").empty());
}

TEST_F(UpstreamHandlerTest, ASendToAClosedReceiverIsLoggedAndDropped) {
  log::ScopedCapture capture;
  // Closes the reading end while the handler still has its sender, so each later send fails
  // instead of waiting.
  queue_->close();
  const std::pair<const char*, const char*> cases[] = {
      {"resources/updated", "Failed to send ResourceUpdatedNotification"},
      {"resources/list_changed", "Failed to send ResourceListChangedNotification"},
      {"tools/list_changed", "Failed to send ToolListChangedNotification"},
      {"prompts/list_changed", "Failed to send PromptListChangedNotification"},
      {"cancelled", "Failed to send CancelledNotification"},
      {"progress", "Failed to send ProgressNotification"},
  };
  for (const auto& [hook, text] : cases) run(call_hook(handler_.get(), hook, json::Value::object()));
  const auto records = capture->for_target("qm_gateway::proxy::client");
  // One record for each hook, in the order of the calls, which is what lets the loop below compare
  // by index. The assertion also guards that indexing.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, log::Level::Error);
    EXPECT_EQ(records[i].message, cases[i].second);
    EXPECT_EQ(records[i].module_path, "qm_gateway::proxy::client");
  }
}

}  // namespace
}  // namespace qm::gateway
