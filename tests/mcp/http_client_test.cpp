/*
 * Drives the HTTP client over real loopback sockets against a Node peer that the network tests
 * start for themselves. fetch() collects a whole body up to a byte limit, while send() returns the
 * response with a body still to be read, which the reuse, read-timeout and streaming tests need.
 * The peer's /echo path answers with a JSON description of the request, so the tests can check
 * what arrived and, from the client's port, whether a connection was reused.
 */
#include "mcp/http_client.hpp"

#include "core/json/reader.hpp"
#include "mcp_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;

// The constructor waits until the peer has reported its port, so the result can be used at once.
// The process ends with the returned object, which therefore has to outlive the requests made to
// it.
test::HttpServerProcess peer(test::Env env = {}) {
  return test::HttpServerProcess({(test::source_dir() / "tests" / "mcp" / "http_peer.mjs").string()}, std::move(env));
}

// A self-signed certificate (its own trust anchor) for `name`, in `dir`.
void make_certificate(const test::TempDir& dir, const std::string& name) {
  // The name goes into subjectAltName as well as the CN, since host name checks look there first.
  // -nodes leaves the key unencrypted, so the peer can load it without a passphrase.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' -subj '/CN=" + name +
      "' -addext 'subjectAltName=DNS:" + name + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

class HttpClientTest : public test::AsyncTest {
 protected:
  // Sends credentials with every request, so that the redirect test can see whether they were
  // passed on. With the default of 0 redirects a 3xx response is returned as it is. The body limit
  // is 1 << 20, or 1048576 bytes.
  Expected<HttpResult, TransportError> get(HttpClient& client, std::string url, int redirects = 0) {
    HttpRequest request;
    request.url = std::move(url);
    request.max_redirects = redirects;
    request.headers.set("Authorization", "Bearer secret");
    return run(client.fetch(std::move(request), 1 << 20));
  }

};

TEST_F(HttpClientTest, SendsTheRequestAndReusesTheConnection) {
  auto server = peer();
  auto client = make_http_client(runtime_.executor());
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/echo?x=1");
  request.headers.set("Content-Type", "application/json");
  request.body = R"({"a":1})";
  // The request is passed as an lvalue because the same one is sent again below.
  auto first = run(client->fetch(request, 1 << 20));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->status, 200);
  auto echoed = *json::parse(first->body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["path"], "/echo?x=1");
  EXPECT_EQ(echoed["body"], R"({"a":1})");
  EXPECT_EQ(echoed["headers"]["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(echoed["headers"]["content-type"], "application/json");

  auto second = run(client->fetch(request, 1 << 20));
  ASSERT_TRUE(second);
  // remotePort is the client's end of the connection as the peer sees it, so the same number in
  // both replies means that the second request went over the first connection.
  EXPECT_EQ((*json::parse(second->body))["remotePort"], echoed["remotePort"]);
}

// A response dropped unread keeps its connection for the next request when
// the whole of it has arrived, and closes it when part of the body is still
// to come.
TEST_F(HttpClientTest, ADroppedBodyKeepsItsConnectionOnlyWhenItHasEnded) {
  struct Case {
    const char* path;
    int status;
    bool reused;
  };
  // Each case gets a new peer and client, so no idle connection from the case before can affect
  // the ports.
  for (const Case& c : {Case{"/accepted", 202, true}, Case{"/chunks", 200, false}}) {
    SCOPED_TRACE(c.path);
    auto server = peer();
    auto client = make_http_client(runtime_.executor());
    auto first = get(*client, server.url("/echo"));
    ASSERT_TRUE(first) << first.error().to_string();
    // The client and the URL are parameters, not captures: a coroutine copies its parameters into
    // its own frame, while captures stay in the lambda object.
    auto status = run([](std::shared_ptr<HttpClient> client, std::string url) -> async::Task<int> {
      HttpRequest request;
      request.method = "POST";
      request.url = std::move(url);
      auto response = co_await client->send(std::move(request));
      // Returning destroys the response and its unread body, which is the event under test. A
      // failed send gives -1, which matches neither expected status.
      co_return response ? response->status : -1;  // the body goes unread
    }(client, server.url(c.path)));
    EXPECT_EQ(status, c.status);
    auto after = get(*client, server.url("/echo"));
    ASSERT_TRUE(after) << after.error().to_string();
    const auto port_before = (*json::parse(first->body))["remotePort"];
    const auto port_after = (*json::parse(after->body))["remotePort"];
    // For /accepted the two ports must be equal; for /chunks, whose second piece is still to come,
    // they must differ.
    EXPECT_EQ(port_before == port_after, c.reused) << port_before << " " << port_after;
  }
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  auto server = peer();
  auto client = make_http_client(runtime_.executor());
  const std::string same_origin = server.url("/redirect?to=/echo");
  auto kept = get(*client, same_origin);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);

  // One redirect is just enough for the single hop, and the result carries the final URL instead
  // of the requested one.
  auto followed = get(*client, same_origin, 1);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, server.url("/echo"));
  EXPECT_EQ((*json::parse(followed->body))["headers"]["authorization"], "Bearer secret");

  // Another origin (another host name for the same server) does not get the credentials.
  const std::string elsewhere =
      server.url("/redirect?to=http://localhost:" + std::to_string(server.port()) + "/echo");
  auto crossed = get(*client, elsewhere, 1);
  ASSERT_TRUE(crossed) << crossed.error().to_string();
  EXPECT_FALSE((*json::parse(crossed->body))["headers"].contains("authorization"));
}

TEST_F(HttpClientTest, LimitsAndTimeouts) {
  auto server = peer();
  auto client = make_http_client(runtime_.executor());
  HttpRequest big;
  // The limit is inclusive: a body of 5000 bytes is refused with a limit of 4000 and accepted with
  // exactly 5000.
  big.url = server.url("/big?n=5000");
  auto refused = run(client->fetch(big, 4000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Limit);
  EXPECT_TRUE(run(client->fetch(big, 5000)));
  big.url = server.url("/big?n=300000");  // read in pieces that grow
  auto whole = run(client->fetch(big, 300000));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->body, std::string(300000, 'x'));

  HttpRequest hang;
  hang.url = server.url("/hang");
  hang.timeout = 200ms;
  auto waited = run(client->fetch(hang, 1000));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), TransportError::Kind::Timeout);

  HttpRequest injected;
  injected.url = server.url("/echo");
  // The CR LF would end this header and start another one on the wire, so the value has to be
  // refused as an error of kind Http.
  injected.headers.set("X-Test", "a\r\nX-Evil: 1");
  auto bad = run(client->fetch(injected, 1000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TransportError::Kind::Http);

  HttpRequest nowhere;
  // Nothing listens on this port, so the failure is one of connecting and has kind Io, not
  // Timeout.
  nowhere.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/";
  auto unreachable = run(client->fetch(nowhere, 1000));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), TransportError::Kind::Io);
}

TEST_F(HttpClientTest, ReadTimeoutBoundsEachWaitForData) {
  auto server = peer();
  auto client = make_http_client(runtime_.executor());
  // The body of /chunks pauses 200 ms between its two pieces.
  auto read_all = [](std::shared_ptr<HttpClient> client, std::string url,
                     std::chrono::milliseconds wait) -> async::Task<Expected<std::string, TransportError>> {
    HttpRequest request;
    request.url = std::move(url);
    // This bounds each single wait for data, not the exchange as a whole.
    request.read_timeout = wait;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return unexpected(std::move(response.error()));
    co_return co_await read_body(std::move(response->body), 1000);
  };
  // 2000 ms outlasts the 200 ms pause, so both pieces arrive and are joined.
  auto patient = run(read_all(client, server.url("/chunks"), 2000ms));
  ASSERT_TRUE(patient) << patient.error().to_string();
  EXPECT_EQ(*patient, "firstsecond");

  // 50 ms is shorter than the pause. The head and the first piece have come by then, so the error
  // arises in read_body, as its text shows.
  auto hasty = run(read_all(client, server.url("/chunks"), 50ms));
  ASSERT_FALSE(hasty);
  EXPECT_EQ(hasty.error().kind(), TransportError::Kind::Timeout);
  EXPECT_EQ(hasty.error().to_string(), "reading the response body: timed out");

  // No head at all.
  auto silent = run(read_all(client, server.url("/hang"), 100ms));
  // The same limit covers the wait for the head, so here send() itself fails and the coroutine
  // returns before reading a body.
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), TransportError::Kind::Timeout);
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainUrls) {
  auto server = peer();
  HttpClientOptions options;
  // The peer is running and speaks plain HTTP, so a refusal can only come from this option and not
  // from a failed connection.
  options.https_only = true;
  auto client = make_http_client(runtime_.executor(), options);
  auto refused = get(*client, server.url("/echo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Http);
  EXPECT_EQ(refused.error().to_string(), "refusing a URL that is not https: \"" + server.url("/echo") + "\"");
}

// A port over 65535 would reach the port it wraps to, and one with more
// after its digits the port of those digits: the peer's, here.
TEST_F(HttpClientTest, APortThatIsNoPortIsRefusedBeforeAnyConnection) {
  auto server = peer();
  auto client = make_http_client(runtime_.executor());
  // Adding 65536 leaves the low 16 bits unchanged: for a peer on port 40000 this gives 105536,
  // which cut to 16 bits is 40000 again.
  const std::string wrapped = std::to_string(server.port() + 65536);
  const std::string port = std::to_string(server.port());
  // Covers an overflowing port with a numeric host and with a name, port zero, and digits followed
  // by other characters. The e3 form would pass a parser that accepts exponents.
  for (const std::string& url : {"http://127.0.0.1:" + wrapped + "/echo", "http://localhost:" + wrapped + "/echo",
                                 std::string("http://127.0.0.1:0/echo"), "http://127.0.0.1:" + port + "junk/echo",
                                 "http://127.0.0.1:" + port + "e3/echo"}) {
    auto refused = get(*client, url);
    ASSERT_FALSE(refused) << url << " reached status " << refused->status;
    EXPECT_EQ(refused.error().kind(), TransportError::Kind::Http) << url;
    EXPECT_EQ(refused.error().to_string(), "invalid port in the URL \"" + url + "\"");
  }
}

TEST(HttpStatusTest, StandardReasons) {
  EXPECT_EQ(standard_reason(404), "Not Found");
  EXPECT_EQ(standard_reason(302), "Found");
  // A code without a standard reason, even a negative one, gives an empty text and not an error.
  EXPECT_EQ(standard_reason(299), "");
  EXPECT_EQ(standard_reason(-1), "");
}

TEST_F(HttpClientTest, StreamsTheBody) {
  auto server = peer();
  auto client = make_http_client(runtime_.executor());
  auto pieces = run([](std::shared_ptr<HttpClient> client, std::string url) -> async::Task<std::vector<std::string>> {
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    std::vector<std::string> out;
    if (!response) co_return out;
    for (;;) {
      auto piece = co_await response->body->read_some();
      // The outer check is for a read error and the inner one for the end of the body. Both end
      // the loop, so a stream that breaks off early shows as missing pieces in the comparison.
      if (!piece || !*piece) break;
      out.push_back(std::move(**piece));
    }
    co_return out;
  }(client, server.url("/chunks")));
  // The peer's pause between its writes keeps the two pieces apart; the client must hand over the
  // first without waiting for the second.
  EXPECT_EQ(pieces, (std::vector<std::string>{"first", "second"}));
}

TEST_F(HttpClientTest, TlsChecksTheChainAndTheName) {
  test::TempDir trusted;
  make_certificate(trusted, "localhost");
  auto server = peer({{"TLS_KEY", (trusted / "key.pem").string()}, {"TLS_CERT", (trusted / "cert.pem").string()}});
  // Built by hand because url() gives an http URL with a numeric host, while this test needs https
  // and the name in the certificate.
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/echo";

  // Without an extra CA file the self-signed certificate has no trusted issuer, so the chain check
  // fails.
  auto system_only = make_http_client(runtime_.executor());
  auto untrusted = get(*system_only, url);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), TransportError::Kind::Tls);
  EXPECT_NE(untrusted.error().to_string().find("certificate verify failed"), std::string::npos);

  HttpClientOptions with_ca;
  // The certificate is its own issuer, so the same file serves as the CA.
  with_ca.extra_ca_file = (trusted / "cert.pem").string();
  auto trusting = make_http_client(runtime_.executor(), with_ca);
  auto ok = get(*trusting, url);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ((*json::parse(ok->body))["servername"], "localhost");  // SNI

  // Trusted, but issued for another name.
  test::TempDir other;
  make_certificate(other, "other.example");
  auto impostor = peer({{"TLS_KEY", (other / "key.pem").string()}, {"TLS_CERT", (other / "cert.pem").string()}});
  HttpClientOptions trusting_other;
  // With this certificate trusted the chain check passes, which leaves the name as the sole reason
  // to fail: it was issued for other.example and the URL says localhost.
  trusting_other.extra_ca_file = (other / "cert.pem").string();
  auto checker = make_http_client(runtime_.executor(), trusting_other);
  auto mismatch = get(*checker, "https://localhost:" + std::to_string(impostor.port()) + "/echo");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), TransportError::Kind::Tls);
  EXPECT_NE(mismatch.error().to_string().find("hostname mismatch"), std::string::npos)
      << mismatch.error().to_string();
}

}  // namespace
}  // namespace qm::mcp
