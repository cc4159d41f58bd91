// The local server's request rules that need no socket: the origin and host filters,
// the WebSocket handshake checks, the query decoding and the error documents.
#include "core/http_answer.hpp"
#include "gateway/api/host_filter.hpp"
#include "gateway/api/origin_filter.hpp"
#include "gateway/api/query_params.hpp"
#include "gateway/api/ws_handshake.hpp"

#include <gtest/gtest.h>

namespace qm::gateway::api {
namespace {

// With no origin given the verdict is Pass, even for a preflight whose method is malformed. Any
// well-formed origin is Forbidden, a loopback address and the literal "null" included, so no
// listed origin is let through. BadRequest is kept for text that does not parse as an origin:
// empty, without a scheme, without a host, or with a space in it.
TEST(OriginFilter, RefusesEveryOriginAndTellsMalformedOnesApart) {
  struct Case {
    std::optional<std::string_view> origin;
    bool options;
    // Only counts when options is true: "PO ST" turns the verdict into BadRequest on a preflight,
    // while the same text on another request leaves it at Forbidden.
    std::optional<std::string_view> request_method;
    OriginVerdict expected;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, OriginVerdict::Pass},
      {std::nullopt, true, "not a method", OriginVerdict::Pass},
      {"https://example.com", false, std::nullopt, OriginVerdict::Forbidden},
      {"http://127.0.0.1:11111", false, std::nullopt, OriginVerdict::Forbidden},
      {"null", false, std::nullopt, OriginVerdict::Forbidden},
      {"chrome-extension://abcdef", false, std::nullopt, OriginVerdict::Forbidden},
      {"file:///home/user/page.html", false, std::nullopt, OriginVerdict::Forbidden},
      {"https://example.com", true, "POST", OriginVerdict::Forbidden},
      {"https://example.com", true, "PO ST", OriginVerdict::BadRequest},
      {"https://example.com", false, "PO ST", OriginVerdict::Forbidden},
      {"", false, std::nullopt, OriginVerdict::BadRequest},
      {"example.com", false, std::nullopt, OriginVerdict::BadRequest},
      {"https://", false, std::nullopt, OriginVerdict::BadRequest},
      {"http://exa mple.com", false, std::nullopt, OriginVerdict::BadRequest},
      {"NULL ", false, std::nullopt, OriginVerdict::BadRequest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_origin(c.origin, c.options, c.request_method), c.expected)
        << c.origin.value_or("(none)") << " / " << c.request_method.value_or("(none)");
  }
}

// BadRequest covers a host that is missing or given more than once; a single host that is not a
// loopback name, the empty string included, is Forbidden.
TEST(HostFilter, OnlyThisComputersLoopbackNames) {
  struct Case {
    std::optional<std::string_view> host;
    std::size_t count;
    HostVerdict expected;
  };
  const Case cases[] = {
      {"127.0.0.1:11111", 1, HostVerdict::Pass},
      {"127.0.0.1", 1, HostVerdict::Pass},
      {"127.1.2.3:80", 1, HostVerdict::Pass},
      {"localhost", 1, HostVerdict::Pass},
      {"LocalHost:11111", 1, HostVerdict::Pass},
      {"[::1]:11111", 1, HostVerdict::Pass},
      {"[::1]", 1, HostVerdict::Pass},
      {std::nullopt, 0, HostVerdict::BadRequest},
      {"127.0.0.1", 2, HostVerdict::BadRequest},
      {"rebind.example:11111", 1, HostVerdict::Forbidden},
      {"localhost.example", 1, HostVerdict::Forbidden},
      {"127.0.0.1.example", 1, HostVerdict::Forbidden},
      {"10.0.0.1:11111", 1, HostVerdict::Forbidden},
      {"0.0.0.0", 1, HostVerdict::Forbidden},
      {"127.0.0.256", 1, HostVerdict::Forbidden},
      {"127.0.0.1:", 1, HostVerdict::Forbidden},
      {"127.0.0.1:65536", 1, HostVerdict::Forbidden},
      {"127.0.0.1:11111:1", 1, HostVerdict::Forbidden},
      {"[::2]:11111", 1, HostVerdict::Forbidden},
      {"[::1", 1, HostVerdict::Forbidden},
      {"", 1, HostVerdict::Forbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(check_host(c.host, c.count), c.expected) << c.host.value_or("(none)");
}

TEST(WsHandshake, ChecksTheFourHeaders) {
  // The baseline that the cases below alter. Connection and upgrade hold a list of header values,
  // while version and key are optional single values.
  const HandshakeHeaders good{{"Upgrade"}, {"websocket"}, "13", "dGhlIHNhbXBsZSBub25jZQ=="};
  EXPECT_TRUE(is_websocket_handshake(good));

  // Works on a fresh copy of the good headers, so each case differs from a valid handshake in one
  // header and a false result can only come from that change.
  auto with = [&](auto change) {
    HandshakeHeaders h = good;
    change(h);
    return is_websocket_handshake(h);
  };
  EXPECT_TRUE(with([](auto& h) { h.connection = {"keep-alive, Upgrade"}; }));
  // The token may sit in any of the header's values; surrounding spaces and letter case do not
  // matter.
  EXPECT_TRUE(with([](auto& h) { h.connection = {"keep-alive", " uPgRaDe "}; }));
  EXPECT_TRUE(with([](auto& h) { h.upgrade = {"h2c, WebSocket"}; }));
  // The key only has to be present; its form is not checked here.
  EXPECT_TRUE(with([](auto& h) { h.key = "not base64 at all"; }));
  EXPECT_FALSE(with([](auto& h) { h.connection = {"keep-alive"}; }));
  // Tokens are compared whole, so a longer word that starts with "upgrade" does not count.
  EXPECT_FALSE(with([](auto& h) { h.connection = {"upgraded"}; }));
  EXPECT_FALSE(with([](auto& h) { h.connection.clear(); }));
  EXPECT_FALSE(with([](auto& h) { h.upgrade = {"h2c"}; }));
  EXPECT_FALSE(with([](auto& h) { h.version = "8"; }));
  // Unlike the two token lists, the version is compared exactly, without trimming.
  EXPECT_FALSE(with([](auto& h) { h.version = " 13"; }));
  EXPECT_FALSE(with([](auto& h) { h.version.reset(); }));
  EXPECT_FALSE(with([](auto& h) { h.key.reset(); }));
}

// The query is cut at "&" before anything is decoded, then each piece at its first "=". That order
// is why "%26" can put an ampersand inside a value, and why "a=b" survives as the value of
// client_id.
TEST(QueryParams, DecodesLenientlyAndKeepsTheFirstValue) {
  struct Case {
    std::string_view query;
    QueryParams expected;
  };
  // Decoding never fails on a value: a broken escape stays as written, so "100%zz%4" comes back
  // unchanged, and a byte that is not UTF-8 becomes U+FFFD, the three bytes EF BF BD. Names are
  // decoded too, then end at the first "." or "[", so "c[d]=2" is stored under "c". In "x%20y%2Bz"
  // the escaped plus stays a plus, since only a literal one means a space.
  const Case cases[] = {
      {"", {}},
      {"client_id=abc", {{"client_id", "abc"}}},
      {"client_id=abc&x=1", {{"client_id", "abc"}, {"x", "1"}}},
      {"client_id=first&client_id=second", {{"client_id", "first"}}},
      {"client_id", {{"client_id", ""}}},
      {"client_id=a=b", {{"client_id", "a=b"}}},
      {"v=a+b%21", {{"v", "a b!"}}},
      {"v=100%zz%4", {{"v", "100%zz%4"}}},
      {"v=%FF", {{"v", "\xEF\xBF\xBD"}}},
      {"v=%C3%A9", {{"v", "\xC3\xA9"}}},
      {"a.b=1&c[d]=2", {{"a", "1"}, {"c", "2"}}},
      {"client%5Fid=x", {{"client_id", "x"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"id=x%20y%2Bz%26w", {{"id", "x y+z&w"}}},
  };
  for (const auto& c : cases) {
    const auto params = parse_query_params(c.query);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(params) << c.query;
    EXPECT_EQ(*params, c.expected) << c.query;
  }
  // A piece with an empty name fails the whole query, even after a good pair as in "ok=1&=2".
  // Empty pieces, as in "&&a=1&", are merely skipped.
  for (std::string_view unreadable : {"=x", ".a=1", "[a]=1", "ok=1&=2"}) {
    EXPECT_FALSE(parse_query_params(unreadable)) << unreadable;
  }
}

TEST(ErrorAnswer, JsonWhenPreferredElseHtml) {
  const auto json = error_answer(404, "application/json");
  EXPECT_EQ(json.status, 404u);
  EXPECT_EQ(json.content_type, "application/json");
  // Compared byte for byte, so indentation, key order and the lack of a final newline are all
  // fixed.
  EXPECT_EQ(json.body,
            "{\n  \"error\": {\n    \"code\": 404,\n    \"reason\": \"Not Found\",\n"
            "    \"description\": \"The requested resource could not be found.\"\n  }\n}");

  // An empty Accept value states no preference and gets HTML. Only fragments of the page are
  // checked, which leaves its other markup free to change.
  const auto html = error_answer(403, "");
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<title>403 Forbidden</title>"), std::string::npos);
  EXPECT_NE(html.body.find("<h1>403: Forbidden</h1>"), std::string::npos);
  EXPECT_NE(html.body.find("<p>The server refused to authorize the request.</p>"), std::string::npos);
  EXPECT_NE(html.body.find("<hr />"), std::string::npos);

  struct Text {
    unsigned status;
    std::string_view reason, description;
  };
  const Text texts[] = {
      {400, "Bad Request", "The request could not be understood by the server due to malformed syntax."},
      {403, "Forbidden", "The server refused to authorize the request."},
      {404, "Not Found", "The requested resource could not be found."},
      {422, "Unprocessable Entity", "The request was well-formed but was unable to be followed due to semantic errors."},
      {500, "Internal Server Error", "The server encountered an internal error while processing this request."},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(status_reason(t.status), t.reason);
    EXPECT_EQ(status_description(t.status), t.description);
  }

  // A status without texts of its own still gets a complete document, with generic wording, and
  // keeps the same shape.
  const auto unknown = error_answer(599, "application/json");
  EXPECT_NE(unknown.body.find("\"reason\": \"Unknown Error\""), std::string::npos);
  EXPECT_NE(unknown.body.find("\"description\": \"An unknown error has occurred.\""), std::string::npos);

  struct Case {
    std::string_view accept;
    bool json;
  };
  // JSON has to outweigh HTML. With equal weights and HTML listed first the answer is HTML, while
  // "text/html;q=0.5, application/json" is 1 against 0.5 and gives JSON. A wildcard counts for
  // HTML, so 0.8 beats JSON's 0.2, and a weight of 0 rules JSON out. An unreadable weight does not
  // count as full: "q=bogus" loses even to 0.1.
  const Case accepts[] = {
      {"", false},
      {"application/json", true},
      {"Application/JSON", true},
      {"text/html, application/json", false},
      {"text/html;q=0.5, application/json", true},
      {"application/json;q=0.2, */*;q=0.8", false},
      {"*/*", false},
      {"application/json;q=0", false},
      {"text/html;q=bogus, application/json;q=0.1", true},
  };
  for (const auto& c : accepts) EXPECT_EQ(prefers_json(c.accept), c.json) << c.accept;
}

}  // namespace
}  // namespace qm::gateway::api
