// The local server over real loopback sockets: fixed routes, the origin
// filter, the standard error answers, the WebSocket route and the limits.
#include "gateway/api/local_server.hpp"

#include "gateway/api/ws_stream.hpp"
#include "support/async_test.hpp"
#include "support/support.hpp"
#include "gateway/api/raw_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qm::gateway::api {
namespace {

using namespace std::chrono_literals;
using qm::test::HttpReply;
using qm::test::RawWebSocket;

// The ~ delimiter is needed because the body holds a smiley followed by a quote, and that pair
// would end a plain raw string early.
constexpr std::string_view kHealthBody = R"~({"success":true,"message":"QuillMesh is running :)","data":null})~";
constexpr std::string_view kStatusBody =
    R"({"success":true,"message":"Server status","data":{"description":"","name":"qm_gateway","version":"0.1.0"}})";

// Sessions started by the server: each records its parameters and echoes text.
struct Sessions {
  // Guards `started`: sessions append to it on the runtime's executor while the test thread reads
  // it.
  std::mutex mutex;
  std::vector<QueryParams> started;

  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<QueryParams> snapshot() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// The parameters are taken by value so that they live in the coroutine frame. References could
// dangle after the first suspension.
async::Task<void> echo_session(std::shared_ptr<Sessions> sessions, std::shared_ptr<WsStream> stream,
                               QueryParams params) {
  {
    // The lock ends with this block, before the first co_await, since a mutex must not stay held
    // over a suspension. Recording before the first read also means that a client which has
    // received an echo can rely on its parameters being in `started`.
    std::lock_guard lock(sessions->mutex);
    sessions->started.push_back(std::move(params));
  }
  boost::beast::flat_buffer buffer;
  for (;;) {
    // as_tuple hands errors back as values, so a close or a lost connection ends the session
    // quietly instead of throwing.
    auto [ec, n] = co_await stream->ws.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    // Replies go out as text frames whatever kind came in; RawWebSocket::read_text returns nullopt
    // for any other opcode.
    stream->ws.text(true);
    auto [write_ec, written] =
        co_await stream->ws.async_write(buffer.data(), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (write_ec) co_return;
    // Without this the next read would append to the old message: "a" and then "b" would be echoed
    // as "a" and "ab".
    buffer.consume(n);
  }
}

// Each test gets its own server on a free port, with limits small enough to reach quickly.
class LocalServerTest : public test::AsyncTest {
 protected:
  void SetUp() override {
    LocalServerLimits limits;
    // Applies to all tests here, so one that keeps a connection open must not pause for 300 ms
    // between its requests.
    limits.header_timeout = 300ms;
    limits.body_limit = 1024;
    // The handler captures its own shared_ptr to the sessions, so a session that is still running
    // can use them regardless of the fixture's lifetime. Port 0 lets the system choose, and the
    // real port is read back below.
    auto bound = LocalServer::bind(
        runtime_.executor(), "127.0.0.1", 0,
        [sessions = sessions_](std::shared_ptr<WsStream> stream, QueryParams params) {
          return echo_session(sessions, std::move(stream), std::move(params));
        },
        limits);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use server_ and
    // port_ unchecked.
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    port_ = server_->port();
  }

  // Uses a new connection per call. Without a reply it records a failure and returns status 0, so
  // the caller's status check fails too and its remaining cases still run. `head` must be true for
  // a HEAD request.
  HttpReply request(const std::string& text, bool head = false) {
    auto reply = qm::test::http_request(port_, text, head);
    EXPECT_TRUE(reply) << text;
    return reply.value_or(HttpReply{});
  }

  // A missing header is an empty optional, which compares unequal to the text, so absence fails
  // just like a wrong value.
  static void expect_protective_headers(const HttpReply& reply) {
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(reply.header("permissions-policy"), "interest-cohort=()");
  }

  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::unique_ptr<LocalServer> server_;
  unsigned short port_ = 0;
};

TEST_F(LocalServerTest, HealthAndStatusAnswerTheirBodiesByteForByte) {
  struct Case {
    std::string request;
    std::string_view body;
  };
  // A query, an unread five-byte body and an Accept header must leave the answer unchanged.
  const Case cases[] = {
      {qm::test::get_request("/health"), kHealthBody},
      {qm::test::get_request("/status"), kStatusBody},
      {qm::test::get_request("/health?verbose=1&x"), kHealthBody},
      {qm::test::get_request("/status", "Content-Length: 5\r\n") + "hello", kStatusBody},
      {qm::test::get_request("/status", "Accept: application/json\r\n"), kStatusBody},
  };
  for (const auto& c : cases) {
    const HttpReply reply = request(c.request);
    EXPECT_EQ(reply.status, 200) << c.request;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.body) << c.request;
    expect_protective_headers(reply);
  }

  // A HEAD answer announces the length of the GET body but sends none. Passing true stops
  // read_reply from waiting for those bytes until its deadline.
  const HttpReply head = request(qm::test::get_request("/health", "", "HEAD"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(kHealthBody.size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(LocalServerTest, KeepAliveServesRequestsInTurnOnOneConnection) {
  qm::test::RawSocket socket(port_);
  for (std::string_view path : {"/health", "/status", "/health"}) {
    // Written out by hand because get_request adds "Connection: close", which would end the
    // connection after the first answer.
    ASSERT_TRUE(socket.send(std::string("GET ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // Takes exactly one reply from the buffer, headers plus Content-Length bytes. A body longer
    // than announced would spill into the next reply and spoil its parsing.
    const auto reply = qm::test::read_reply(socket);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, path == "/status" ? kStatusBody : kHealthBody);
  }
}

TEST_F(LocalServerTest, FailedRequestsGetTheStandardErrorAnswer) {
  struct Case {
    std::string request;
    int status;
  };
  // The cases also fix the order of the checks. A foreign origin on /missing gives 403, not 404,
  // so the origin is judged before the route. An Origin that does not parse gives 400, and so does
  // a preflight whose method "G(T" is not a valid token. A wrong method or a trailing slash on a
  // known path is a plain 404.
  const Case cases[] = {
      {qm::test::get_request("/missing"), 404},
      {qm::test::get_request("/health/"), 404},
      {qm::test::get_request("/health", "", "POST"), 404},
      {qm::test::get_request("/health", "", "OPTIONS"), 404},
      {qm::test::get_request("/status", "Origin: null\r\n"), 403},
      {qm::test::get_request("/status", "Origin: https://example.com\r\n"), 403},
      {qm::test::get_request("/missing", "Origin: https://example.com\r\n"), 403},
      {qm::test::get_request("/health", "Origin: https://example.com\r\nAccess-Control-Request-Method: GET\r\n",
                             "OPTIONS"),
       403},
      {qm::test::get_request("/status", "Origin: not an origin\r\n"), 400},
      {qm::test::get_request("/health", "Origin: https://example.com\r\nAccess-Control-Request-Method: G(T\r\n",
                             "OPTIONS"),
       400},
      {qm::test::get_request("/cors/403"), 403},
      {qm::test::get_request("/cors/nothing"), 404},
      {"GARBAGE\r\n\r\n", 400},
      // A page on a name that resolves here (DNS rebinding) names itself as Host.
      {"GET /status HTTP/1.1\r\nHost: rebind.example:11111\r\n\r\n", 403},
      {"GET /ws?client_id=x HTTP/1.1\r\nHost: rebind.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       403},
      {"GET /health HTTP/1.0\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const HttpReply reply = request(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8") << c.request;
    EXPECT_NE(reply.body.find("<h1>" + std::to_string(c.status) + ": "), std::string::npos) << c.request;
    expect_protective_headers(reply);
    // Even refusals must carry no CORS header. read_reply has lowered the names, so one lower-case
    // prefix test is enough.
    for (const auto& [name, value] : reply.headers) {
      EXPECT_NE(name.rfind("access-control-", 0), 0u) << c.request << " sent " << name;
    }
  }

  // The same failure turns from HTML into JSON when the client accepts JSON. The body is compared
  // whole, including its indentation.
  const HttpReply json = request(qm::test::get_request("/missing", "Accept: application/json\r\n"));
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.body,
            "{\n  \"error\": {\n    \"code\": 404,\n    \"reason\": \"Not Found\",\n"
            "    \"description\": \"The requested resource could not be found.\"\n  }\n}");
}

TEST_F(LocalServerTest, WebSocketRouteUpgradesAndHandsOverTheQuery) {
  struct Case {
    std::string target;
    std::string_view extra;
    QueryParams params;
  };
  // The first of two equal names wins, and a name without "=" gets an empty value. In "a+b%21%zz"
  // the plus becomes a space and %21 becomes "!", while the invalid %zz is kept as it stands,
  // giving "a b!%zz". A missing query is accepted with no parameters.
  const Case cases[] = {
      {"/ws", "", {}},
      {"/ws?client_id=abc&x=1", "", {{"client_id", "abc"}, {"x", "1"}}},
      {"/ws?client_id=first&client_id=second&flag", "", {{"client_id", "first"}, {"flag", ""}}},
      {"/ws?client_id=a+b%21%zz", "", {{"client_id", "a b!%zz"}}},
      // Extension and subprotocol offers are ignored.
      {"/ws?client_id=c", "Sec-WebSocket-Protocol: mcp\r\nSec-WebSocket-Extensions: permessage-deflate\r\n",
       {{"client_id", "c"}}},
  };
  for (const auto& c : cases) {
    RawWebSocket ws(port_);
    const auto reply = ws.open(c.target, c.extra);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 101) << c.target;
    // RFC 6455 derives this value from the client's key alone, and handshake_request sends the
    // same key each time, so it is the same for all cases.
    EXPECT_EQ(reply->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(reply->header("sec-websocket-version"), "13");
    EXPECT_FALSE(reply->header("sec-websocket-protocol"));
    EXPECT_FALSE(reply->header("sec-websocket-extensions"));
    expect_protective_headers(*reply);
    // The session runs: it echoes.
    ASSERT_TRUE(ws.send_text("ping"));
    // Must come before the snapshot: the 101 can arrive before the session has stored its
    // parameters, but the echo cannot.
    EXPECT_EQ(ws.read_text(), "ping") << c.target;
    EXPECT_EQ(sessions_->snapshot().back(), c.params) << c.target;
  }
  // One session per upgrade, with none started twice.
  EXPECT_EQ(sessions_->snapshot().size(), std::size(cases));
}

TEST_F(LocalServerTest, HandshakeHeadersInAnyCaseAndListAreAccepted) {
  qm::test::RawSocket socket(port_);
  // Spelled out because handshake_request writes a single Connection line. Here the upgrade token
  // stands in a second one, and both it and the protocol name differ in case from the usual form.
  ASSERT_TRUE(socket.send(
      "GET /ws?client_id=same HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nConnection: UPGRADE\r\n"
      "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  const auto reply = qm::test::read_reply(socket);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101);
}

TEST_F(LocalServerTest, RefusedHandshakesStartNoSession) {
  struct Case {
    std::string request;
    int status;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // get_request sends "Connection: close", so the first case is an ordinary GET on the route. The
  // handshake_request cases are complete upgrades, refused only for their origin or, in the last
  // one, for a query parameter with an empty name, which gives 422.
  const Case cases[] = {
      {qm::test::get_request("/ws?client_id=x"), 400},
      {qm::test::get_request("/ws", "Upgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key), 400},
      {qm::test::get_request("/ws", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), 400},
      {qm::test::handshake_request("/ws?client_id=x", "Origin: https://example.com\r\n"), 403},
      {qm::test::handshake_request("/ws?client_id=x", "Origin: null\r\n"), 403},
      {qm::test::handshake_request("/ws?client_id=x", "Origin: ::\r\n"), 400},
      {qm::test::handshake_request("/ws?=x"), 422},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(c.request).status, c.status) << c.request;
  }
  // Each refusal has been read in full by now, and no handler call may have left a record.
  EXPECT_TRUE(sessions_->snapshot().empty());
}

TEST_F(LocalServerTest, TwoHandshakesOfOneClientStartTwoSessions) {
  RawWebSocket first(port_), second(port_);
  ASSERT_EQ(first.open("/ws?client_id=same")->status, 101);
  ASSERT_EQ(second.open("/ws?client_id=same")->status, 101);
  // The second client sends first and the first is read first, so a mix-up of the two connections
  // would show as swapped echoes. Neither session replaces the other, although both use the same
  // client_id.
  ASSERT_TRUE(second.send_text("two"));
  ASSERT_TRUE(first.send_text("one"));
  EXPECT_EQ(first.read_text(), "one");
  EXPECT_EQ(second.read_text(), "two");
  EXPECT_EQ(sessions_->snapshot().size(), 2u);
}

TEST_F(LocalServerTest, SlowOrLargeRequestsAreCutOff) {
  // A header that never ends is dropped after the header time-out.
  qm::test::RawSocket slow(port_);
  // The blank line that would end the header is missing, so the server keeps waiting until its 300
  // ms run out, well before an answer is due.
  ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(slow.closed_within(qm::test::kDeadline));
  // An idle keep-alive connection goes the same way.
  qm::test::RawSocket idle(port_);
  // Nothing is sent on this socket, so the time-out has to cover the wait for the first byte too.
  EXPECT_TRUE(idle.closed_within(qm::test::kDeadline));

  // 4096 bytes exceed the body limit of 1024 set in SetUp, even on a route that ignores its body.
  const HttpReply large = request(qm::test::get_request("/health", "Content-Length: 4096\r\n") + std::string(4096, 'x'));
  EXPECT_EQ(large.status, 413);
  // SetUp does not set a header size, so the 20000-byte line runs into the limit the server has by
  // itself.
  const HttpReply header = request(qm::test::get_request("/health", "X-Filler: " + std::string(20000, 'y') + "\r\n"));
  EXPECT_EQ(header.status, 431);
}

TEST_F(LocalServerTest, APortInUseIsReportedWithTheReason) {
  // The port is held by the fixture's server. An empty handler will do, since a bind that fails
  // never starts a session.
  auto second = LocalServer::bind(runtime_.executor(), "127.0.0.1", port_, {});
  ASSERT_FALSE(second);
  // The error must name the address and port as well as the cause, so that a user can tell which
  // listener failed.
  EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << second.error();
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  // The first server still serves.
  EXPECT_EQ(request(qm::test::get_request("/health")).body, kHealthBody);
}

}  // namespace
}  // namespace qm::gateway::api
