/*
 * Sends JSON through a WebSocketClient and reads the text that comes out of the receiver made with
 * it. The client and the receiver share a bounded queue: a send waits while the queue is full, and
 * fails once the receiver is gone. The tests take the place of the socket writer by draining the
 * receiver or destroying it. Producers run as spawned tasks, so their results may be read only
 * after the join.
 */
#include "gateway/proxy/websocket_client.hpp"

#include "core/async/task_set.hpp"
#include "proxy_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <vector>

namespace qm::gateway {
namespace {

using test::run;

using SendResult = Expected<void, std::string>;

async::Task<SendResult> send(std::shared_ptr<WebSocketClient> client, json::Value value) {
  co_return co_await client->send_json_to_client(std::move(value));
}

json::Value numbered(int n) { return json::Value{{"n", n}}; }

// Appends to `results` without a lock, so the vector must outlive the task. A failed send is
// recorded and the loop goes on, giving one entry for each attempt.
async::Task<void> send_numbered(std::shared_ptr<WebSocketClient> client, int count, std::vector<SendResult>* results) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await client->send_json_to_client(numbered(i));
    results->push_back(std::move(sent));
  }
}

async::Task<std::optional<std::string>> receive(async::Receiver<std::string>* receiver) {
  co_return co_await receiver->recv();
}

TEST(WebSocketClient, QueuesCompactTextWithSortedKeys) {
  auto [client, receiver] = make_websocket_client("rest-ws-1");
  EXPECT_EQ(client->id, "rest-ws-1");
  json::Value reply(json::Value::value_t::object);
  reply["jsonrpc"] = "2.0";
  reply["id"] = 1;
  reply["result"] = {{"text", "a/b é\n\"q\""}, {"b", nullptr}, {"a", {1.5, -2}}};
  ASSERT_TRUE(run(send(client, std::move(reply))));
  // Keys were inserted as jsonrpc, id, result and as text, b, a, so this order comes from sorting.
  // Slash and é stay unescaped.
  EXPECT_EQ(receiver.try_recv(), R"({"id":1,"jsonrpc":"2.0","result":{"a":[1.5,-2],"b":null,"text":"a/b é\n\"q\""}})");
}

TEST(WebSocketClient, AFullQueueHoldsProducersBackAndLosesNothing) {
  auto [client, receiver] = make_websocket_client("rest-ws-2");
  std::vector<SendResult> results;
  auto producer = async::spawn(test::runtime().executor(), send_numbered(client, 40, &results));
  // 32 messages fit; the producer then waits for the writer.
  while (receiver.size() < kOutboundQueueCapacity) std::this_thread::yield();
  EXPECT_FALSE(producer.finished());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(run(receive(&receiver)), fmt::format(R"({{"n":{}}})", i));
  run(producer.join());
  EXPECT_EQ(results.size(), 40u);
  for (const auto& sent : results) EXPECT_TRUE(sent);
}

TEST(WebSocketClient, SendsFailOnceTheWriterHasGone) {
  auto [client, receiver] = make_websocket_client("rest-ws-3");
  std::vector<SendResult> results;
  // Two sends more than fit: the first extra one meets the full queue, the second starts only
  // after that one has failed.
  auto producer = async::spawn(test::runtime().executor(), send_numbered(client, kOutboundQueueCapacity + 2, &results));
  while (receiver.size() < kOutboundQueueCapacity) std::this_thread::yield();
  // The writer ends while a producer waits for room: that producer and every
  // later send get the closed-queue error.
  { auto writer_end = std::move(receiver); }
  run(producer.join());
  ASSERT_EQ(results.size(), kOutboundQueueCapacity + 2);
  // The last message that fitted had already been accepted, so it stays a success although nobody
  // reads it.
  EXPECT_TRUE(results[kOutboundQueueCapacity - 1]);
  for (std::size_t i = kOutboundQueueCapacity; i < results.size(); ++i)
    EXPECT_EQ(results[i].error(), "Failed to send message: channel closed");
  EXPECT_EQ(run(send(client, json::Value::object())).error(), "Failed to send message: channel closed");
}

}  // namespace
}  // namespace qm::gateway
