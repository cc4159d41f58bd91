#include "gateway/oauth/callback_server.hpp"

#include "core/async/use_tuple.hpp"
#include "core/close_on_exec.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/http_answer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <map>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::oauth"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
using async::kUseTuple;
constexpr auto kConnectionGrace = std::chrono::seconds(1);
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
}  // namespace

// --- Outcome ----------------------------------------------------------------

async::Task<void> complete_callback(std::shared_ptr<CallbackState> state, CallbackOutcome outcome) {
  auto guard = co_await state->result_mutex.lock();
  if (state->result) co_return;  // the first outcome stays
  state->result = std::move(outcome);
  state->notify.notify_one();
}

CallbackAnswer callback_answer(std::string_view query, const std::string& redirect_uri) {
  // A parameter given more than once counts as absent.
  std::map<std::string, std::pair<std::string, int>> seen;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      auto& entry = seen[percent_decode(piece.substr(0, eq), true)];
      entry.first = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
      ++entry.second;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  auto param = [&](const std::string& name) -> const std::string* {
    auto it = seen.find(name);
    return it != seen.end() && it->second.second == 1 ? &it->second.first : nullptr;
  };

  if (const auto* error = param("error")) {
    const auto* description = param("error_description");
    return {unexpected("Authorization was rejected: " + (description ? *description : *error)), false};
  }
  if (auto checked = check_absolute_url(redirect_uri); !checked) {
    return {unexpected("Invalid OAuth callback URL: " + checked.error()), false};
  }
  std::string url = redirect_uri.substr(0, redirect_uri.find('#'));
  const bool had_query = url.find('?') != std::string::npos;
  if (!had_query) url += '?';
  FormPairs pairs;
  for (const char* name : {"code", "state", "iss"}) {
    if (const auto* value = param(name)) pairs.emplace_back(name, *value);
  }
  if (had_query && !pairs.empty() && url.back() != '?' && url.back() != '&') url += '&';
  url += form_urlencode(pairs);
  return {std::move(url), true};
}

// --- Port -------------------------------------------------------------------

struct CallbackPort::Impl {
  explicit Impl(async::Executor executor) : acceptor(std::move(executor)) {}
  tcp::acceptor acceptor;
};

CallbackPort::CallbackPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  boost::system::error_code ec;
  if (impl_) port_ = impl_->acceptor.local_endpoint(ec).port();
}
CallbackPort::CallbackPort(CallbackPort&&) noexcept = default;
CallbackPort& CallbackPort::operator=(CallbackPort&&) noexcept = default;
CallbackPort::~CallbackPort() = default;
std::unique_ptr<CallbackPort::Impl> CallbackPort::release() { return std::move(impl_); }

Result<CallbackPort> reserve_callback_port(async::Executor executor) {
  auto impl = std::make_unique<CallbackPort::Impl>(std::move(executor));
  auto& acceptor = impl->acceptor;
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  acceptor.open(any_port.protocol(), ec);
  if (!ec) set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(any_port, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(GatewayError::auth(fmt::format("Could not reserve an OAuth callback port: {}", ec.message())));
  acceptor.local_endpoint(ec);
  if (ec) return unexpected(GatewayError::auth(fmt::format("Could not resolve the OAuth callback port: {}", ec.message())));
  return CallbackPort(std::move(impl));
}

// --- Server -----------------------------------------------------------------

struct CallbackServer::Control {
  async::Notifier stop;
};

CallbackServer::CallbackServer(std::shared_ptr<Control> control, async::TaskHandle task)
    : control_(std::move(control)), task_(std::move(task)) {}
CallbackServer::CallbackServer(CallbackServer&&) noexcept = default;
CallbackServer& CallbackServer::operator=(CallbackServer&&) noexcept = default;
CallbackServer::~CallbackServer() = default;  // the task handle aborts the server

void CallbackServer::shutdown() {
  if (control_) control_->stop.notify_one();
}

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response page(const Request& request, unsigned status, std::string_view content_type, std::string_view body) {
  Response response(static_cast<http::status>(status), request.version());
  response.set(http::field::server, kServerName);
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::string(body);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();  // the length stays
  response.keep_alive(false);
  return response;
}

async::Task<void> serve_callback_connection(std::shared_ptr<CallbackState> state, CallbackServerLimits limits,
                                            tcp::socket accepted) {
  beast::tcp_stream stream(std::move(accepted));
  beast::flat_buffer buffer(kMaxRequestBytes);
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestBytes);
  parser.body_limit(kMaxRequestBytes);
  stream.expires_after(limits.read_timeout);
  auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (read_ec) co_return;  // nothing readable arrived in time: just close
  const Request& request = parser.get();

  const std::string_view target(request.target().data(), request.target().size());
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  const bool readable = request.method() == http::verb::get || request.method() == http::verb::head;

  Response response;
  if (readable && path == "/oauth/callback") {
    auto answer = callback_answer(query, state->redirect_uri);
    co_await complete_callback(state, std::move(answer.outcome));
    response = page(request, 200, "text/html; charset=utf-8",
                    answer.success ? kCallbackSuccessPage : kCallbackFailurePage);
  } else {
    const auto accept = request.find(http::field::accept);
    const auto not_found = error_answer(
        404, accept == request.end() ? std::string_view{} : std::string_view(accept->value().data(), accept->value().size()));
    response = page(request, not_found.status, not_found.content_type, not_found.body);
  }
  stream.expires_after(limits.write_timeout);
  co_await http::async_write(stream, response, kUseTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The listening side of one server: shared by its task and its accept loop.
struct Listener {
  Listener(std::unique_ptr<CallbackPort::Impl> port, std::shared_ptr<CallbackState> state, CallbackServerLimits limits,
           async::Executor executor)
      : port(std::move(port)), state(std::move(state)), limits(limits), connections(std::move(executor)) {}

  std::unique_ptr<CallbackPort::Impl> port;
  std::shared_ptr<CallbackState> state;
  CallbackServerLimits limits;
  async::TaskSet connections;  // aborted with the listener
};

async::Task<void> accept_callbacks(std::shared_ptr<Listener> listener) {
  for (;;) {
    auto [ec, socket] = co_await listener->port->acceptor.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      const std::string message = fmt::format("OAuth callback server stopped: {}", ec.message());
      QM_ERROR("system:oauth", "{}", message);
      CallbackOutcome failure = unexpected(message);
      co_await complete_callback(listener->state, std::move(failure));
      co_return;
    }
    set_close_on_exec(socket.native_handle());
    listener->connections.spawn(serve_callback_connection(listener->state, listener->limits, std::move(socket)),
                                "oauth callback connection");
  }
}

async::Task<void> wait_for_stop(std::shared_ptr<CallbackServer::Control> control) { co_await control->stop.wait(); }

async::Task<void> run_oauth_callback_server(std::unique_ptr<CallbackPort::Impl> port,
                                            std::shared_ptr<CallbackState> state, CallbackServerLimits limits,
                                            std::shared_ptr<CallbackServer::Control> control) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(std::move(port), std::move(state), limits, executor);
  // Serve until the trigger fires; the loop is cancelled on this task's own strand.
  co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, accept_callbacks(listener), asio::deferred),
                                                   asio::co_spawn(executor, wait_for_stop(control), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  boost::system::error_code ignored;
  listener->port->acceptor.close(ignored);
  // Open connections get a moment to finish their answer.
  co_await async::with_timeout(listener->connections.join_all(), kConnectionGrace);
  listener->connections.abort_all();
}

}  // namespace

Result<CallbackServer> start_callback_server(async::Executor executor, CallbackPort port,
                                             std::shared_ptr<CallbackState> state, CallbackServerLimits limits) {
  auto impl = port.release();
  if (!impl || !impl->acceptor.is_open()) {
    return unexpected(GatewayError::auth("Could not start the OAuth callback server: the callback port is not open"));
  }
  auto control = std::make_shared<CallbackServer::Control>();
  auto task = async::spawn(std::move(executor),
                           run_oauth_callback_server(std::move(impl), std::move(state), limits, control),
                           "oauth callback server");
  return CallbackServer(std::move(control), std::move(task));
}

async::Task<void> stop_callback_server(CallbackServer server, std::chrono::milliseconds grace) {
  server.shutdown();
  const bool ended = co_await async::with_timeout(server.task().join(), grace);
  if (!ended) {
    server.task().abort();
    QM_WARN("system:oauth", "OAuth callback server did not stop cleanly");
  }
}

}  // namespace qm::gateway
