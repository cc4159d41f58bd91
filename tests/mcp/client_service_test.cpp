#include "mcp/client_service.hpp"

#include "core/json/reader.hpp"
#include "core/log_capture.hpp"
#include "mcp/http_client.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "mcp_support.hpp"

#include "core/async/task_set.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;
using test::Env;
using test::RecordingHandler;

using qm::test::parse_json;

// Call 0 is slow, the others echo their number.
async::Task<void> call_into(std::shared_ptr<RunningClient> client, int i, std::string* slot) {
  // Arguments built apart from the co_await: GCC 12 mishandles braced lists inside one.
  json::Value arguments = json::Value::object();
  if (i == 0) {
    arguments["ms"] = 300;
  } else {
    arguments["message"] = std::to_string(i);
  }
  auto result = co_await client->call_tool(i == 0 ? "slow" : "echo", std::move(arguments));
  if (result) *slot = (*result)["content"][0]["text"].get<std::string>();
}

async::Task<void> call_slow(std::shared_ptr<RunningClient> client, std::string* text) {
  json::Value arguments = json::Value::object();
  arguments["ms"] = 5000;
  auto result = co_await client->call_tool("slow", std::move(arguments));
  *text = result ? "answered" : result.error().to_string();
}

class ClientTest : public test::AsyncTest {
 protected:
  Expected<std::shared_ptr<RunningClient>, InitializeError> connect(Env env = {}, ClientOptions options = {}) {
    return connect_over(test::fake_stdio_transport(runtime_.executor(), std::move(env)), options);
  }

  Expected<std::shared_ptr<RunningClient>, InitializeError> connect_over(std::unique_ptr<Transport> transport,
                                                                        ClientOptions options = {}) {
    return run(serve_client(handler_, std::move(transport), options));
  }

  std::shared_ptr<RunningClient> connected(Env env = {}, ClientOptions options = {}) {
    auto client = connect(std::move(env), options);
    if (!client) ADD_FAILURE() << client.error().to_string();
    return client ? *client : nullptr;
  }

  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  test::TempDir dir_;
  std::string record_ = (dir_ / "record.jsonl").string();
};

TEST_F(ClientTest, HandshakeSendsInitializeThenInitialized) {
  auto client = connected({{"FAKE_RECORD", record_}});
  ASSERT_TRUE(client);
  const auto* peer = client->peer_info();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->protocol_version, "2025-11-25");
  EXPECT_EQ(peer->server_info["name"], "fake");
  EXPECT_TRUE(peer->capabilities.tools.has_value());
  EXPECT_TRUE(peer->capabilities.resources->subscribe.value_or(false));
  EXPECT_FALSE(peer->instructions);
  ASSERT_TRUE(run(client->request("ping", std::nullopt)));

  const auto received = test::read_record(record_);
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0]["method"], "initialize");
  EXPECT_EQ(received[0]["params"], handler_->client_info());
  EXPECT_EQ(received[1], parse_json(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

TEST_F(ClientTest, APingBeforeTheInitializeResultIsAnswered) {
  auto client = connected({{"FAKE_SCENARIO", "ping-before-init"}});
  ASSERT_TRUE(client);
  // The fake server puts the answer it got into its instructions.
  EXPECT_EQ(client->peer_info()->instructions, R"({"result":{}})");
}

TEST_F(ClientTest, FailedHandshakesSayWhyAndLeaveNothingRunning) {
  auto refused = connect({{"FAKE_SCENARIO", "init-error"}, {"FAKE_RECORD", record_}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), InitializeError::Kind::Server);
  EXPECT_EQ(refused.error().to_string(),
            R"(The server refused to initialize: Mcp error: -32602: Unsupported protocol version({"supported":["1999"]}))");
  EXPECT_TRUE(test::wait_no_descendants());
  for (const auto& message : test::read_record(record_)) EXPECT_NE(message["method"], "notifications/initialized");

  ClientOptions quick;
  quick.initialize_timeout = 300ms;
  auto silent = connect({{"FAKE_SCENARIO", "no-init"}}, quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "No initialize result within 300 ms");
  EXPECT_TRUE(test::wait_no_descendants());

  auto old = connect({{"FAKE_VERSION", "2023-01-01"}});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), InitializeError::Kind::UnsupportedVersion);
  EXPECT_TRUE(test::wait_no_descendants());

  ChildProcessTransportOptions exits;
  exits.process.program = "/bin/sh";
  exits.process.args = {"-c", "exit 3"};
  auto gone = connect_over(*make_child_process_transport(runtime_.executor(), exits));
  ASSERT_FALSE(gone);
  const auto kind = gone.error().kind();
  EXPECT_TRUE(kind == InitializeError::Kind::ConnectionClosed || kind == InitializeError::Kind::TransportSend);
  EXPECT_NE(gone.error().to_string().find("child process"), std::string::npos) << gone.error().to_string();
}

TEST_F(ClientTest, AnswersTheServersRequests) {
  auto client = connected();
  ASSERT_TRUE(client);
  const struct {
    const char* method;
    const char* answer;
  } cases[] = {
      {"ping", R"({"result":{}})"},
      {"roots/list", R"({"result":{"roots":[]}})"},
      {"sampling/createMessage", R"({"error":{"code":-32601,"message":"sampling/createMessage"}})"},
      {"elicitation/create", R"({"result":{"action":"decline"}})"},
      {"custom/thing", R"({"error":{"code":-32601,"message":"custom/thing"}})"},
  };
  for (const auto& c : cases) {
    auto result = run(client->call_tool("ask", json::Value{{"method", c.method}, {"params", json::Value::object()}}));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ((*result)["structuredContent"]["answer"], parse_json(c.answer)) << c.method;
  }
}

TEST_F(ClientTest, TypedCallsAndTheirErrors) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto echoed = run(client->call_tool("echo", json::Value{{"message", "hi"}}));
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["content"][0]["text"], "hi");
  auto prompt = run(client->get_prompt("greet", json::Value{{"who", "you"}}));
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["messages"][0]["content"]["text"], "hello you");
  auto read = run(client->read_resource("fake://one"));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["contents"][0]["text"], "one");

  auto missing = run(client->read_resource("fake://missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), R"(Mcp error: -32002: Resource not found({"uri":"fake://missing"}))");
  auto unknown = run(client->request("nope/nope", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error_data()->code, kMethodNotFound);
}

TEST_F(ClientTest, ListsFollowEveryPage) {
  auto client = connected({{"FAKE_PAGING", "3"}, {"FAKE_RECORD", record_}});
  ASSERT_TRUE(client);
  auto tools = run(client->list_all_tools());
  ASSERT_TRUE(tools) << tools.error().to_string();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name(), "echo");
  EXPECT_EQ((*tools)[2].name(), "notify");
  EXPECT_EQ((*tools)[0].json()["x-extra"], parse_json(R"({"kept":true})"));  // unknown members kept

  std::vector<json::Value> cursors;
  for (const auto& message : test::read_record(record_)) {
    if (message.value("method", "") == "tools/list") cursors.push_back(message.value("params", json::Value()));
  }
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_TRUE(cursors[0].is_null());
  EXPECT_EQ(cursors[1], parse_json(R"({"cursor":"p1"})"));
  EXPECT_EQ(cursors[2], parse_json(R"({"cursor":"p2"})"));

  EXPECT_EQ(run(client->list_all_prompts())->size(), 1u);
  EXPECT_EQ(run(client->list_all_resources())->front().uri(), "fake://one");
  EXPECT_EQ(run(client->list_all_resource_templates())->front().uri_template(), "fake://{id}");
}

TEST_F(ClientTest, ListingsThatNeverEndFail) {
  ClientOptions options;
  options.max_list_pages = 20;
  const struct {
    const char* paging;
    const char* error;
  } cases[] = {
      {"repeat", R"(Invalid paging: the server repeated the cursor "same")"},
      {"endless", "Invalid paging: more than 20 pages"},
  };
  for (const auto& c : cases) {
    auto client = connected({{"FAKE_PAGING", c.paging}}, options);
    ASSERT_TRUE(client);
    auto tools = run(client->list_all_tools());
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().to_string(), c.error);
  }
}

TEST_F(ClientTest, RequestsInFlightGetTheirOwnAnswers) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto answers = run([](std::shared_ptr<RunningClient> client) -> async::Task<std::vector<std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::string> out(9);
    std::vector<async::TaskHandle> calls;
    for (int i = 0; i < 9; ++i) {
      calls.push_back(async::spawn(executor, call_into(client, i, &out[i])));
    }
    for (auto& call : calls) co_await call.join();
    co_return out;
  }(client));
  EXPECT_EQ(answers, (std::vector<std::string>{"slow", "1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST_F(ClientTest, AFloodOfNotificationsNeverHoldsBackAnAnswer) {
  ClientOptions options;
  options.notification_buffer = 20;
  auto client = connected({}, options);
  ASSERT_TRUE(client);
  handler_->hold();  // nobody takes notifications
  auto flooded = run(client->call_tool("flood", json::Value{{"count", 500}}));
  ASSERT_TRUE(flooded) << flooded.error().to_string();
  EXPECT_EQ((*flooded)["content"][0]["text"], "flooded");
  handler_->release();
  ASSERT_TRUE(handler_->wait_for(500));
  const auto entries = handler_->entries();
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(entries[i].kind, "progress");
    ASSERT_EQ(entries[i].params["progress"], i) << "out of order";
  }
}

TEST_F(ClientTest, NotificationsBeyondTheHardBoundAreDropped) {
  log::ScopedCapture capture;
  ClientOptions options;
  options.notification_buffer = 10;
  options.notification_buffer_max = 100;
  auto client = connected({}, options);
  ASSERT_TRUE(client);
  handler_->hold();
  ASSERT_TRUE(run(client->call_tool("flood", json::Value{{"count", 300}})));
  handler_->release();
  // The one in the hook when the hold began, and the hundred queued behind it.
  ASSERT_TRUE(handler_->wait_for(100));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(handler_->count(), 101u);
  int warnings = 0;
  for (const auto& message : capture->messages("mcp:client")) warnings += message.rfind("Dropping", 0) == 0;
  EXPECT_EQ(warnings, 1);
}

// The server's requests are answered through a queue of their own, so that
// reading what the server writes never waits for it to read: a server that
// sends more requests than a pipe holds before it reads, or that holds the
// HTTP exchanges carrying the answers until it has answered, still gets its
// answers, and the call it was given is answered. One that reads nothing
// while more than the bound waits for it fails the connection, its call and
// the next request with a reason, and is stopped.
TEST_F(ClientTest, TheServersRequestsNeverHoldUpWhatItWrites) {
  const auto deadline = std::chrono::milliseconds(static_cast<int>(qm::test::kDeadlineSeconds * 1000));
  const std::size_t kUsual = ClientOptions().max_outbound_bytes;
  const std::string unread =
      "Mcp error: -32603: the server does not read its input: more than 65536 bytes wait to be written to it";
  const struct {
    const char* name;
    bool over_http;         // else over stdio
    const char* arguments;  // of ask_many
    std::size_t bound;
    std::string call;  // the call's outcome
    std::string next;  // the next request's
  } cases[] = {
      {"stdio, 10,000 pings before it reads", false, R"({"count":10000})", kUsual, "answered 10000 of 10000",
       "answered"},
      {"stdio, reads nothing", false, R"({"count":20000,"deaf":true})", 64 * 1024, unread, unread},
      {"http, the answers held until the call is answered", true, R"({"count":50,"wait":false})", kUsual, "asked 50",
       "answered"},
      {"http, reads nothing", true, R"({"count":3000,"deaf":true})", 64 * 1024, unread, unread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.max_outbound_bytes = c.bound;
    std::optional<test::HttpServerProcess> http;
    std::unique_ptr<Transport> transport;
    if (c.over_http) {
      http.emplace(test::fake_http_server({{"FAKE_SCENARIO", "sse,hold-answers"}}));
      StreamableHttpOptions settings;
      settings.url = http->url();
      settings.http = make_http_client(runtime_.executor());
      transport = make_streamable_http_transport(runtime_.executor(), std::move(settings));
    } else {
      transport = test::fake_stdio_transport(runtime_.executor());
    }
    auto client = connect_over(std::move(transport), options);
    ASSERT_TRUE(client) << client.error().to_string();
    auto called = run(async::with_timeout((*client)->call_tool("ask_many", parse_json(c.arguments)), deadline));
    ASSERT_TRUE(called) << "no answer to the call";
    EXPECT_EQ(*called ? (**called)["content"][0]["text"].get<std::string>() : called->error().to_string(), c.call);
    auto next = run(async::with_timeout((*client)->request("ping", std::nullopt), deadline));
    ASSERT_TRUE(next) << "no answer to the next request";
    EXPECT_EQ(*next ? "answered" : next->error().to_string(), c.next);
    EXPECT_EQ((*client)->is_closed(), c.call == unread);
    client = unexpected(InitializeError::cancelled());
    http.reset();
    EXPECT_TRUE(test::wait_no_descendants());
  }
}

// One call of echo whose arguments carry `padding`, its outcome put in
// `outcome` ("given up" when its task is aborted). `client` is used only to
// start the call, which `started` (when given) tells: the session it belongs
// to may be released from then on.
async::Task<void> padded_echo(RunningClient* client, std::size_t padding, std::string* outcome,
                              std::atomic<bool>* started = nullptr) {
  json::Value arguments = json::Value::object();
  arguments["message"] = "hi";
  arguments["padding"] = std::string(padding, 'x');
  auto call = client->call_tool("echo", std::move(arguments));
  if (started) *started = true;
  try {
    auto result = co_await std::move(call);
    *outcome = result ? (*result)["content"][0]["text"].get<std::string>() : result.error().to_string();
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) *outcome = "given up";
    throw;
  }
}

// Every message to a stdio server goes through the session's one writer, so
// that no caller waits on the pipe itself. A call whose request the server
// reads nothing of, or stops reading in the middle of, is given up at once
// by its caller; a server that then reads nothing of what is being written
// for the stall time is stopped, and its later requests fail with the
// reason. The session's end cuts such a write short and ends the server,
// however slowly it reads. One that reads slowly gets a 40 MiB call whole:
// given up during its write, the request is finished and followed by
// "notifications/cancelled", and the session's next request is answered.
TEST_F(ClientTest, AWriteTheServerDoesNotReadHoldsNothing) {
  constexpr std::size_t kMiB = 1024 * 1024;
  enum class Ending { None, CallerGivesUp, SessionEnds };
  const Env deaf = {{"FAKE_READ_LIMIT", "1"}};
  const Env stops = {{"FAKE_READ_LIMIT", std::to_string(kMiB)}, {"FAKE_READ_MARK", std::to_string(kMiB)}};
  const Env slow = {{"FAKE_READ_PAUSE_MS", "10"}, {"FAKE_READ_MARK", std::to_string(kMiB)}};
  const std::string stalled =
      "Mcp error: -32603: the server does not read its input: nothing of a message was read for 1 s";
  const struct {
    const char* name;
    Env env;
    std::size_t call_bytes;
    std::chrono::milliseconds stall;
    Ending ending;
    bool at_mark;       // the ending comes once the server has read 1 MiB, else a moment after the call
    std::string call;   // the call's outcome
    std::string next;   // the next request's (a 4 MiB call after a stalled one); "" when the session ended
    bool whole;         // the server read the whole call
  } cases[] = {
      {"reads nothing, the caller gives up", deaf, 4 * kMiB, 1s, Ending::CallerGivesUp, false, "given up", stalled,
       false},
      {"reads nothing, the session ends", deaf, 4 * kMiB, 30s, Ending::SessionEnds, false, "Transport closed", "",
       false},
      {"stops reading in the middle, the caller gives up", stops, 8 * kMiB, 1s, Ending::CallerGivesUp, true,
       "given up", stalled, false},
      {"stops reading in the middle, the session ends", stops, 8 * kMiB, 30s, Ending::SessionEnds, true,
       "Transport closed", "", false},
      {"reads slowly", slow, 40 * kMiB, 5s, Ending::None, false, "hi", "answered", true},
      {"reads slowly, the caller gives up", slow, 40 * kMiB, 5s, Ending::CallerGivesUp, true, "given up", "answered",
       true},
      {"reads slowly, the session ends", slow, 40 * kMiB, 30s, Ending::SessionEnds, true, "Transport closed", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_);
    Env env = c.env;
    env.emplace_back("FAKE_RECORD", record_);
    auto connected = connect_over(test::fake_stdio_transport(runtime_.executor(), env, c.stall));
    ASSERT_TRUE(connected) << connected.error().to_string();
    auto client = *connected;
    connected = unexpected(InitializeError::cancelled());

    std::string outcome;
    std::atomic<bool> started = false;
    auto call = async::spawn(runtime_.executor(), padded_echo(client.get(), c.call_bytes, &outcome, &started));
    ASSERT_TRUE(qm::test::wait_until([&] { return started.load(); }, "the call to start"));
    if (c.at_mark) {
      ASSERT_TRUE(qm::test::wait_until(
          [&] {
            for (const auto& entry : test::read_record(record_)) {
              if (entry.contains("read")) return true;
            }
            return false;
          },
          "the server to read 1 MiB of the call"));
    } else if (c.ending != Ending::None) {
      // The caller's patience: its call is given up or its session ends
      // whether or not the writer has begun its request by then.
      std::this_thread::sleep_for(300ms);
    }
    if (c.ending == Ending::CallerGivesUp) call.abort();
    if (c.ending == Ending::SessionEnds) client.reset();
    ASSERT_TRUE(run(async::with_timeout(call.join(), qm::test::kDeadline))) << "the call did not end";
    EXPECT_EQ(outcome, c.call);

    if (client) {
      std::string next;
      if (c.next == stalled) {
        auto after = async::spawn(runtime_.executor(), padded_echo(client.get(), 4 * kMiB, &next));
        ASSERT_TRUE(run(async::with_timeout(after.join(), qm::test::kDeadline))) << "no answer to the next call";
      } else {
        auto pinged = run(async::with_timeout(client->request("ping", std::nullopt), qm::test::kDeadline));
        ASSERT_TRUE(pinged) << "no answer to the next request";
        next = *pinged ? "answered" : pinged->error().to_string();
      }
      EXPECT_EQ(next, c.next);
      EXPECT_EQ(client->is_closed(), c.next == stalled);
      client.reset();
    }
    EXPECT_TRUE(test::wait_no_descendants());

    // What the server read: the call whole or not at all, and after a call
    // given up during its write, the cancellation naming it.
    std::optional<json::Value> call_id;
    std::vector<std::string> after_call;
    for (const auto& entry : test::read_record(record_)) {
      const std::string method = entry.value("method", "");
      if (method == "tools/call") {
        call_id = entry["id"];
      } else if (call_id && !method.empty()) {
        after_call.push_back(method == "notifications/cancelled" && entry["params"]["requestId"] == *call_id
                                 ? "cancelled"
                                 : method);
      }
    }
    EXPECT_EQ(call_id.has_value(), c.whole);
    if (c.whole && c.ending == Ending::CallerGivesUp) {
      EXPECT_EQ(after_call, (std::vector<std::string>{"cancelled", "ping"}));
    }
  }
}

// A stdio server that closes its input, and runs on, can be written no more:
// the call being written when it closed it (one the writer task writes, or a
// small one written in its sender's turn) and every later request fail with
// an error that says so, and the server is stopped, its tree with it.
TEST_F(ClientTest, AServerThatClosesItsInputIsGone) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string closed =
      "Mcp error: -32603: the server does not read its input: the child process closed its input";
  const struct {
    const char* name;
    Env env;
    std::size_t padding;  // of the echo that follows the first call, when there is one
    bool closes_first;    // a first call of close_input, answered, then the echo
  } cases[] = {
      {"in the middle of a call", {{"FAKE_CLOSE_INPUT", std::to_string(kMiB)}}, 4 * kMiB, false},
      {"before a small call", {}, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connected(c.env);
    ASSERT_TRUE(client);
    if (c.closes_first) {
      auto answered = run(client->call_tool("close_input", json::Value::object()));
      ASSERT_TRUE(answered) << answered.error().to_string();
    }
    std::string outcome;
    auto call = async::spawn(runtime_.executor(), padded_echo(client.get(), c.padding, &outcome));
    ASSERT_TRUE(run(async::with_timeout(call.join(), qm::test::kDeadline))) << "the call did not end";
    EXPECT_EQ(outcome, closed);
    auto next = run(async::with_timeout(client->request("ping", std::nullopt), qm::test::kDeadline));
    ASSERT_TRUE(next) << "no answer to the next request";
    EXPECT_EQ(*next ? "answered" : next->error().to_string(), closed);
    EXPECT_TRUE(client->is_closed());
    // The server runs on with its input closed: only the stop ends it.
    EXPECT_TRUE(test::wait_no_descendants());
    client.reset();
  }
}

// Over Streamable HTTP each request is a POST of its own, which lasts until
// its answer: a caller that gives up ends its wait at once and the server is
// told so, and the session's next request is answered; the session's end ends
// the POST with the reason.
TEST_F(ClientTest, ACallOverHttpIsGivenUpAndEndedLikeOneOverAPipe) {
  const struct {
    const char* name;
    bool session_ends;  // else the caller gives up
    std::string call;   // its outcome
  } cases[] = {
      {"the caller gives up", false, "given up"},
      {"the session ends", true, "Transport closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_);
    auto http = test::fake_http_server({{"FAKE_RECORD", record_}});
    StreamableHttpOptions settings;
    settings.url = http.url();
    settings.http = make_http_client(runtime_.executor());
    auto connected = connect_over(make_streamable_http_transport(runtime_.executor(), std::move(settings)));
    ASSERT_TRUE(connected) << connected.error().to_string();
    auto client = *connected;
    connected = unexpected(InitializeError::cancelled());

    std::string outcome;
    auto call = async::spawn(runtime_.executor(),
                             [](RunningClient* client, std::string* outcome) -> async::Task<void> {
                               json::Value arguments = json::Value::object();
                               arguments["ms"] = 60000;
                               auto slow = client->call_tool("slow", std::move(arguments));
                               try {
                                 auto result = co_await std::move(slow);
                                 *outcome = result ? "answered" : result.error().to_string();
                               } catch (const boost::system::system_error&) {
                                 *outcome = "given up";
                                 throw;
                               }
                             }(client.get(), &outcome));
    auto recorded = [&](const std::string& method) {
      for (const auto& entry : test::read_record(record_)) {
        if (entry.value("method", "") == method) return true;
      }
      return false;
    };
    ASSERT_TRUE(qm::test::wait_until([&] { return recorded("tools/call"); }, "the call to reach the server"));
    if (c.session_ends) {
      client.reset();
    } else {
      call.abort();
    }
    ASSERT_TRUE(run(async::with_timeout(call.join(), qm::test::kDeadline))) << "the call did not end";
    EXPECT_EQ(outcome, c.call);
    if (client) {
      EXPECT_TRUE(qm::test::wait_until([&] { return recorded("notifications/cancelled"); }, "the cancellation"));
      auto pinged = run(async::with_timeout(client->request("ping", std::nullopt), qm::test::kDeadline));
      ASSERT_TRUE(pinged && *pinged) << "no answer to the next request";
    }
  }
}

TEST_F(ClientTest, NotificationsReachTheirHooks) {
  auto client = connected();
  ASSERT_TRUE(client);
  ASSERT_TRUE(run(client->call_tool("notify", json::Value::object())));
  ASSERT_TRUE(handler_->wait_for(1));
  EXPECT_EQ(handler_->entries()[0].kind, "tool_list_changed");
}

TEST_F(ClientTest, AClosedConnectionFailsItsRequests) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto lost = run(client->call_tool("exit", json::Value::object()));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "Transport closed");
  EXPECT_TRUE(client->is_closed());
  EXPECT_EQ(run(client->request("ping", std::nullopt)).error().to_string(), "Transport closed");
}

TEST_F(ClientTest, CancelFailsWaitingRequests) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto outcome = run([](std::shared_ptr<RunningClient> client) -> async::Task<std::string> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::string text;
    auto call = async::spawn(executor, call_slow(client, &text));
    co_await async::sleep_for(200ms);
    client->cancel("test over");
    co_await call.join();
    co_return text;
  }(client));
  EXPECT_EQ(outcome, "task cancelled for reason test over");
}

}  // namespace
}  // namespace qm::mcp
