#include "connector/ws_connection.hpp"

#include "core/peer_owner.hpp"
#include "core/text.hpp"
#include "core/url_port.hpp"
#include "core/websocket_write.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace qm::connector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A read buffer that grew past this is given back after its message.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;
// Time the gateway gets to answer our close frame.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

struct Endpoint {
  std::string host;         // for the resolver: no brackets, decoded
  std::uint16_t port = 80;  // unless the URL names one
  std::string host_header;  // the URL's host and port as written
  std::string target;       // path and query
};

// The port the URL names, if any: one a connection can be made to. Read from
// the text as written, never from the parsed URL's port (written_url_port),
// and whether or not the rest of the text is a URL: a port in other digits
// than ASCII, or with a space beside it, is a port that is none. A ":" with
// no port after it is refused too, as a port left out by mistake.
Expected<std::optional<std::uint16_t>, std::string> port_of(std::string_view url) {
  const auto written = written_url_port(url);
  if (!written) return std::optional<std::uint16_t>{};
  const auto port = read_url_port(*written);
  if (!port || !*port || **port == 0) {
    return unexpected(fmt::format("the port {} is not a port number from 1 to 65535", debug_quote(*written)));
  }
  return port;
}

Expected<Endpoint, std::string> endpoint_of(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return unexpected(fmt::format("invalid URL ({})", url.error().message()));
  const std::string scheme = ascii_lower(url->scheme());
  if (scheme == "wss") return unexpected(std::string("wss:// is not supported, only ws://"));
  if (scheme != "ws") return unexpected(fmt::format("unsupported URL scheme \"{}\", only ws:// is supported", scheme));
  if (!url->has_authority() || url->encoded_host().empty()) return unexpected(std::string("the URL has no host"));

  Endpoint endpoint;
  endpoint.host = url->host_address();
  auto port = port_of(text);
  if (!port) return unexpected(std::move(port.error()));
  if (*port) endpoint.port = **port;
  endpoint.host_header = std::string(url->encoded_host_and_port());
  endpoint.target = url->encoded_path().empty() ? std::string("/") : std::string(url->encoded_path());
  if (url->has_query()) {
    endpoint.target += '?';
    endpoint.target += url->encoded_query();
  }
  return endpoint;
}

// Opens `socket` anew, close-on-exec from the start: Asio opens its sockets
// without the flag, and a program started by this process would inherit one.
boost::system::error_code open_close_on_exec(tcp::socket& socket, const tcp& protocol) {
  boost::system::error_code ec;
  socket.close(ec);
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

Expected<void, std::string> check_ws_url(std::string_view url) {
  if (url.find('#') != std::string_view::npos) {
    return unexpected(std::string("a WebSocket URL has no fragment (the part from \"#\" on)"));
  }
  if (auto port = port_of(url); !port) return unexpected(std::move(port.error()));
  return {};
}

struct WsConnection::Impl {
  explicit Impl(const async::Executor& executor) : ws(executor) {}
  qm::ws::Stream ws;
  beast::flat_buffer buffer;
  qm::ws::MaskKeys keys;
  qm::ws::TextWriter writer{&keys};
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

async::Task<Expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    std::string url, async::Clock::duration limit) {
  auto endpoint = endpoint_of(url);
  auto fail = [&url](const std::string& why) {
    return Expected<std::shared_ptr<WsConnection>, std::string>(
        unexpected(fmt::format("Failed to connect to {}: {}", url, why)));
  };
  if (!endpoint) co_return fail(endpoint.error());

  const auto executor = co_await asio::this_coro::executor;
  // What the deadline needs to reach outlives this frame: the timer's handler
  // may already be queued when the frame goes.
  struct Attempt {
    explicit Attempt(const async::Executor& executor) : resolver(executor), impl(std::make_unique<Impl>(executor)) {}
    tcp::resolver resolver;
    std::unique_ptr<Impl> impl;
    bool timed_out = false;
  };
  auto attempt = std::make_shared<Attempt>(executor);
  asio::steady_timer deadline(executor, limit);
  deadline.async_wait([attempt](boost::system::error_code ec) {
    if (ec) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    if (attempt->impl) beast::get_lowest_layer(attempt->impl->ws).close();
  });
  struct CancelOnExit {
    asio::steady_timer& timer;
    ~CancelOnExit() { timer.cancel(); }
  } cancel_on_exit{deadline};

  auto& ws = attempt->impl->ws;
  boost::system::error_code ec;
  auto timed_out = [&] {
    return fail(fmt::format("no answer within {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  };

  // An address needs no resolver (whose lookups run on a thread of their own).
  tcp::resolver::results_type results;
  const auto address = asio::ip::make_address(endpoint->host, ec);
  const std::string port = std::to_string(endpoint->port);
  if (!ec) {
    results = tcp::resolver::results_type::create(tcp::endpoint(address, endpoint->port), endpoint->host, port);
  } else {
    // A number, so that the resolver looks up no service name.
    results = co_await attempt->resolver.async_resolve(endpoint->host, port, tcp::resolver::numeric_service,
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (attempt->timed_out) co_return timed_out();
    if (ec) co_return fail(ec.message());
  }

  // The first address that takes the connection.
  ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    ec = open_close_on_exec(socket, entry.endpoint().protocol());
    if (ec) continue;
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (attempt->timed_out) co_return timed_out();
    if (!ec) break;
  }
  if (ec) co_return fail(ec.message());
  // Not a byte goes to a listener of another user's: while the gateway is not
  // running, anyone may hold its port and would read the client's traffic.
  const auto owner = loopback_peer_uid(beast::get_lowest_layer(ws).socket().native_handle());
  if (!owner) co_return fail("the owner of the gateway's port cannot be found: " + owner.error());
  if (*owner != ::geteuid()) {
    co_return unexpected(fmt::format("the gateway's port is held by another user (uid {})", *owner));
  }
  // Every message is small and answered: without this, Nagle's algorithm and
  // delayed acknowledgements hold short frames back.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);

  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
  ws.read_message_max(qm::ws::kMaxMessageBytes);
  ws.auto_fragment(false);
  websocket::response_type response;
  co_await ws.async_handshake(response, endpoint->host_header, endpoint->target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (attempt->timed_out) co_return timed_out();
  if (ec == websocket::error::upgrade_declined) {
    co_return fail(fmt::format("the WebSocket handshake was declined with HTTP status {}", response.result_int()));
  }
  if (ec) co_return fail(ec.message());

  // No time-out of the TCP stream's was set, and from here on none is.
  ws.next_layer().read_emptying();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;  // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  co_return std::shared_ptr<WsConnection>(new WsConnection(std::move(attempt->impl)));
}

async::Task<WsConnection::ReadResult> WsConnection::read() {
  auto& buffer = impl_->buffer;
  buffer.consume(buffer.size());
  if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  boost::system::error_code ec;
  co_await impl_->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::closed) co_return ReadResult{Received::Close, {}};
  if (ec == asio::error::eof) co_return ReadResult{Received::End, {}};
  if (ec) co_return ReadResult{Received::Error, ec.message()};
  co_return ReadResult{impl_->ws.got_text() ? Received::Text : Received::Binary, {}};
}

std::string_view WsConnection::text() const {
  auto data = impl_->buffer.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

async::Task<bool> WsConnection::send_texts(std::span<std::string> texts) {
  const boost::system::error_code ec = co_await qm::ws::write_texts(impl_->ws, texts, impl_->writer);
  co_return !ec;
}

async::Task<void> WsConnection::close() {
  boost::system::error_code ec;
  co_await impl_->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
}

void WsConnection::abort() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

}  // namespace qm::connector
