#include "gateway/api/local_server.hpp"

#include "core/async/task_set.hpp"
#include "core/async/use_tuple.hpp"
#include "core/close_on_exec.hpp"
#include "core/log.hpp"
#include "core/local_endpoint.hpp"
#include "core/log_targets.hpp"
#include "core/mutex.hpp"
#include "gateway/api/host_filter.hpp"
#include "core/http_answer.hpp"
#include "gateway/api/origin_filter.hpp"
#include "core/peer_owner.hpp"
#include "gateway/api/routes.hpp"
#include "gateway/api/ws_handshake.hpp"
#include "gateway/api/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <set>

namespace qm::gateway::api {

#define QM_LOG_MODULE_PATH "qm_gateway::server"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using async::kUseTuple;
// Beast's own handshake check accepts no longer key (RFC 6455 keys are 24
// characters of base64).
constexpr std::size_t kMaxKeyBytes = 24;
constexpr auto kUpgradeWriteTimeout = std::chrono::seconds(10);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The connections being served, so that a stop can end each one's I/O.
// A stop's cancellation reaches only the operation a connection waits on at
// that moment: one that comes while a read is served from what was read
// ahead reaches nothing, and the library's read of a fragmented message that
// never ends, or a session that turned the throw on cancellation off for its
// clean-up, would go on reading a client that keeps sending. Ending the
// socket's I/O ends every read and write of it, whatever the client is in the
// middle of (a request, an upgrade, a frame, fragments).
class OpenConnections {
  // Reads of `fd` come to its end (what the client sent and was not read yet
  // is dropped, not read through first), writes fail, and its close resets
  // the connection: a client still sending into a full window learns at once
  // that nothing more is read.
  static void end_io(int fd) {
    const linger reset_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    ::shutdown(fd, SHUT_RDWR);
    // A TCP socket's MSG_TRUNC discards instead of copying.
    static thread_local char scratch[64 * 1024];
    while (::recv(fd, scratch, sizeof scratch, MSG_TRUNC | MSG_DONTWAIT) > 0) {
    }
  }

 public:
  // One connection's socket, by its descriptor. `open` is touched on the
  // connection's executor only, which also closes the socket.
  struct Entry {
    async::Executor executor;
    int fd = -1;
    bool open = true;
  };

  // REQUIRES: on the connection's executor, its socket open.
  std::shared_ptr<Entry> add(async::Executor executor, int fd) EXCLUDES(mutex_) {
    auto entry = std::make_shared<Entry>(Entry{std::move(executor), fd, true});
    MutexLock lock(mutex_);
    if (stopping_) return nullptr;
    entries_.insert(entry);
    return entry;
  }
  // REQUIRES: on the connection's executor, before its socket is closed.
  void remove(const std::shared_ptr<Entry>& entry) EXCLUDES(mutex_) {
    entry->open = false;
    MutexLock lock(mutex_);
    entries_.erase(entry);
  }

  bool stopping() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return stopping_;
  }
  // Refuses every connection to come and ends the I/O of every open one, on
  // its own executor (the descriptor is the connection's as long as it is
  // open there).
  void stop_all() EXCLUDES(mutex_) {
    std::set<std::shared_ptr<Entry>> entries;
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      entries = entries_;
    }
    for (const auto& entry : entries) {
      asio::post(entry->executor, [entry] {
        if (entry->open) end_io(entry->fd);
      });
    }
  }

 private:
  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::set<std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

struct Shared {
  WsHandler ws_handler;
  LocalServerLimits limits;
  std::shared_ptr<OpenConnections> connections = std::make_shared<OpenConnections>();
};

// A connection's place among the open ones, for as long as its socket is the
// connection's. Lives on the connection's executor.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<OpenConnections> all, std::shared_ptr<OpenConnections::Entry> entry)
      : all_(std::move(all)), entry_(std::move(entry)) {}
  ~OpenConnection() {
    if (entry_) all_->remove(entry_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  // False when the server was already stopping: serve nothing.
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  std::shared_ptr<OpenConnections> all_;
  std::shared_ptr<OpenConnections::Entry> entry_;
};

std::optional<std::string_view> first_value(const Request& request, http::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::vector<std::string_view> all_values(const Request& request, http::field field) {
  std::vector<std::string_view> values;
  for (auto [it, end] = request.equal_range(field); it != end; ++it) {
    values.emplace_back(it->value().data(), it->value().size());
  }
  return values;
}

void set_common_headers(http::fields& fields) {
  fields.set(http::field::server, kServerName);
  for (const auto& [name, value] : kProtectiveHeaders) {
    if (fields.find(name) == fields.end()) fields.set(name, value);
  }
}

Response make_response(const HttpAnswer& answer, const Request& request, bool keep_alive) {
  Response response(static_cast<http::status>(answer.status), request.version());
  set_common_headers(response);
  response.set(http::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();  // the length stays
  response.keep_alive(keep_alive);
  return response;
}

// What a request asks for, decided from its header alone.
struct Decision {
  enum class Kind { Answer, Upgrade } kind = Kind::Answer;
  HttpAnswer answer;
  QueryParams params;  // for Upgrade
};

Decision answer(HttpAnswer answer) { return {Decision::Kind::Answer, std::move(answer), {}}; }

std::optional<unsigned> cors_status(std::string_view path) {
  constexpr std::string_view kBase = "/cors/";
  if (path.substr(0, kBase.size()) != kBase) return std::nullopt;
  const std::string_view digits = path.substr(kBase.size());
  unsigned status = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc{} || end != digits.data() + digits.size() || status < 400 || status > 599) return std::nullopt;
  return status;
}

Decision decide(const Request& request) {
  const std::string_view accept = first_value(request, http::field::accept).value_or("");

  // The cross-origin filter comes before routing, for every method and path.
  const bool is_options = request.method() == http::verb::options;
  switch (check_origin(first_value(request, http::field::origin), is_options,
                       first_value(request, http::field::access_control_request_method))) {
    case OriginVerdict::Pass:
      break;
    case OriginVerdict::BadRequest:
      return answer(error_answer(400, accept));
    case OriginVerdict::Forbidden:
      return answer(error_answer(403, accept));
  }

  // Then the Host: only this computer's own names (no DNS rebinding).
  switch (check_host(first_value(request, http::field::host), request.count(http::field::host))) {
    case HostVerdict::Pass:
      break;
    case HostVerdict::BadRequest:
      return answer(error_answer(400, accept));
    case HostVerdict::Forbidden:
      return answer(error_answer(403, accept));
  }

  const std::string_view target(request.target().data(), request.target().size());
  if (target.empty() || target.front() != '/') return answer(error_answer(400, accept));
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  // Every route serves GET, and HEAD like GET without the body.
  const bool is_get = request.method() == http::verb::get;
  if (!is_get && request.method() != http::verb::head) return answer(error_answer(404, accept));
  if (path == "/health") return answer(health_answer());
  if (path == "/status") return answer(status_answer());
  if (auto status = cors_status(path)) return answer(error_answer(*status, accept));
  if (path != kWebSocketPath) return answer(error_answer(404, accept));

  const HandshakeHeaders handshake{all_values(request, http::field::connection),
                                   all_values(request, http::field::upgrade),
                                   first_value(request, http::field::sec_websocket_version),
                                   first_value(request, http::field::sec_websocket_key)};
  // Beast's upgrade also needs HTTP/1.1 and a key of RFC 6455's length.
  if (!is_get || !is_websocket_handshake(handshake) || request.version() != 11 ||
      handshake.key->size() > kMaxKeyBytes) {
    return answer(error_answer(400, accept));
  }
  auto params = parse_query_params(query);
  if (!params) return answer(error_answer(422, accept));
  return {Decision::Kind::Upgrade, {}, std::move(*params)};
}

// The answer to a request that could not be read; nullopt: just close.
std::optional<unsigned> read_failure_status(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return std::nullopt;
  }
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Why the peer of `fd` may not open a session, or nullopt when it may.
std::optional<std::string> check_peer_owner(int fd) {
  const auto owner = qm::loopback_peer_uid(fd);
  if (!owner) return "the owner of the peer's socket cannot be found: " + owner.error();
  const uid_t ours = ::geteuid();
  if (*owner != ours) return fmt::format("the peer's socket belongs to user {}, not to user {}", *owner, ours);
  return std::nullopt;
}

async::Task<void> write_and_close(beast::tcp_stream& stream, Response response, std::chrono::milliseconds timeout) {
  response.keep_alive(false);
  stream.expires_after(timeout);
  co_await http::async_write(stream, response, kUseTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

async::Task<void> upgrade(std::shared_ptr<const Shared> shared, beast::tcp_stream stream, Request request,
                          QueryParams params) {
  stream.expires_never();
  // Our own checks passed; hand Beast the one token it looks for.
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");

  auto ws = std::make_shared<WsStream>(std::move(stream));
  ws->ws.read_message_max(qm::ws::kMaxMessageBytes);
  ws->ws.auto_fragment(false);  // the session's writer frames messages itself
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kUpgradeWriteTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->ws.set_option(timeouts);
  ws->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::sec_websocket_version, "13");
    set_common_headers(response);
  }));
  const auto [ec] = co_await ws->ws.async_accept(request, kUseTuple);
  if (ec) co_return;  // the peer went before the hand-over: no session
  // Held here too: the socket stays open, and the connection's, until the
  // session has ended.
  co_await shared->ws_handler(ws, std::move(params));
}

async::Task<void> serve_connection(std::shared_ptr<const Shared> shared, tcp::socket accepted) {
  // The connection's socket and timers live on this task's strand.
  boost::system::error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (ec) co_return;
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  socket.assign(protocol, accepted.release(ec), ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);

  beast::tcp_stream stream(std::move(socket));
  // Declared after the stream, so that it goes first: the descriptor is
  // never shut down once it may be another's.
  const OpenConnection open(shared->connections,
                            shared->connections->add(executor, stream.socket().native_handle()));
  if (!open) co_return;  // the server is stopping
  beast::flat_buffer buffer;
  const LocalServerLimits& limits = shared->limits;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.body_limit);
    stream.expires_after(limits.header_timeout);
    auto [read_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (read_ec) {
      if (auto status = read_failure_status(read_ec)) {
        Response response = make_response(error_answer(*status, ""), Request{}, false);
        co_await write_and_close(stream, std::move(response), limits.header_timeout);
      }
      co_return;
    }
    Decision decision = decide(parser.get());
    const std::string accept(first_value(parser.get(), http::field::accept).value_or(""));
    if (!parser.is_done()) {
      stream.expires_after(limits.body_timeout);
      auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (body_ec) {
        if (auto status = read_failure_status(body_ec)) {
          Response response = make_response(error_answer(*status, accept), parser.get(), false);
          co_await write_and_close(stream, std::move(response), limits.header_timeout);
        }
        co_return;
      }
    }
    Request request = parser.release();
    if (decision.kind == Decision::Kind::Upgrade) {
      // A session runs the stored servers with the user's keys and files:
      // only the gateway's own user may open one.
      if (auto refusal = check_peer_owner(stream.socket().native_handle())) {
        QM_WARN(log_target::kRestServer, "Refused a WebSocket connection: {}", *refusal);
        Response response = make_response(error_answer(403, accept), request, false);
        co_await write_and_close(stream, std::move(response), limits.header_timeout);
        co_return;
      }
      co_await upgrade(shared, std::move(stream), std::move(request), std::move(decision.params));
      co_return;
    }
    const bool keep_alive = request.keep_alive();
    Response response = make_response(decision.answer, request, keep_alive);
    stream.expires_after(limits.header_timeout);
    auto [write_ec, written] = co_await http::async_write(stream, response, kUseTuple);
    if (write_ec) co_return;
    if (!keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, write_ec);
      co_return;
    }
  }
}

}  // namespace

// The listener's state, shared with its accept loop, which may still be
// unwinding after the server object has gone.
struct LocalServer::Impl {
  Impl(async::Executor executor, std::shared_ptr<const Shared> shared)
      : acceptor(executor), shared(std::move(shared)), tasks(executor) {}

  // Ends every connection's I/O and aborts every task: each connection ends
  // at once, whatever its client is sending, and accepts no more.
  void stop();

  tcp::acceptor acceptor;  // the accept loop's, which closes it as it ends
  tcp::endpoint bound;     // where it listens; constant once bound
  std::shared_ptr<const Shared> shared;
  async::TaskSet tasks;  // the accept loop and every connection
};

namespace {

async::Task<void> accept_loop(std::shared_ptr<LocalServer::Impl> impl) {
  // However the loop ends, the port stops listening with it: a connection the
  // system took but the loop never accepted is refused, not left open.
  struct CloseAcceptor {
    tcp::acceptor& acceptor;
    ~CloseAcceptor() {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  } close_acceptor{impl->acceptor};
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(kUseTuple);
    // The stop's cancellation may come while an accepted connection's
    // completion is on its way: the stop is seen here.
    if (ec == asio::error::operation_aborted || impl->shared->connections->stopping()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      QM_WARN(log_target::kRestServer, "Failed to accept a connection: {}", ec.message());
      co_await async::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    set_close_on_exec(socket.native_handle());
    impl->tasks.spawn(serve_connection(impl->shared, std::move(socket)), "local server connection");
  }
}

}  // namespace

LocalServer::LocalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->tasks.spawn(accept_loop(impl_), "local server");
}

void LocalServer::Impl::stop() {
  shared->connections->stop_all();
  tasks.abort_all();
}

LocalServer::~LocalServer() { impl_->stop(); }

async::Task<void> LocalServer::shutdown() {
  auto impl = impl_;
  impl->stop();
  co_await impl->tasks.join_all();
}

Expected<std::unique_ptr<LocalServer>, std::string> LocalServer::bind(async::Executor executor,
                                                                     const std::string& address, unsigned short port,
                                                                     WsHandler ws_handler, LocalServerLimits limits) {
  const std::string where = fmt::format("{}:{}", address, port);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return unexpected(fmt::format("invalid listen address {}: {}", address, ec.message()));
  auto impl = std::make_shared<Impl>(executor, std::make_shared<const Shared>(Shared{std::move(ws_handler), limits}));
  const tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return unexpected(fmt::format("failed to open a socket for {}: {}", where, ec.message()));
  }
  set_close_on_exec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return unexpected(fmt::format("failed to bind {}: {}", where, ec.message()));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return unexpected(fmt::format("failed to listen on {}: {}", where, ec.message()));
  }
  impl->bound = acceptor.local_endpoint(ec);
  if (ec) return unexpected(fmt::format("failed to read where {} listens: {}", where, ec.message()));
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

unsigned short LocalServer::port() const { return impl_->bound.port(); }

std::string LocalServer::local_address() const {
  return fmt::format("{}:{}", impl_->bound.address().to_string(), impl_->bound.port());
}

}  // namespace qm::gateway::api
