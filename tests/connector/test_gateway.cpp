/*
 * Runs a WebSocket server on a loopback port in one I/O thread, driven by a blocking test thread.
 * The accept loop hands a connection to serve(), which answers the handshake and reads frames;
 * what it sees goes through two locked inboxes that the test empties with a time-out. Commands
 * travel the other way: post() queues them on the I/O thread, and one write loop carries them out
 * in order on the latest upgraded connection. The destructor stops the context and joins the
 * thread.
 */
#include "test_gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Items handed from the I/O thread to the test thread.
template <class T>
class Inbox {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting too, so an item pushed earlier is returned at once,
    // and a spurious wake-up does not end the wait.
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace

struct TestGateway::Impl : std::enable_shared_from_this<Impl> {
  using Ws = websocket::stream<beast::tcp_stream>;
  struct Outgoing {
    enum Kind { Text, Binary, Ping, Close, Drop } kind;
    std::string data;
    int code = 0;
  };

  // Port 0 lets the system pick a free port, which port() reads back; the acceptor already listens
  // here, before the I/O thread starts.
  explicit Impl(Options o) : options(o), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  Options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor;
  std::thread thread;
  Inbox<Request> handshakes;
  Inbox<Frame> frames;
  // Touched on the I/O thread only.
  std::shared_ptr<Ws> ws;
  // Kept so that the sockets stay open: destroying one would close the connection, and the client
  // would see an end instead of silence.
  std::vector<tcp::socket> silent;
  std::deque<Outgoing> outgoing;
  bool writing = false;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (options.answer == Answer::Silent) {
        silent.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Request seen{std::string(request.target()), {}};
    for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());

    if (options.answer == Answer::Refuse) {
      handshakes.push(std::move(seen));
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.body() = "Forbidden";
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }

    auto socket_ws = std::make_shared<Ws>(std::move(stream));
    socket_ws->read_message_max(128 * 1024 * 1024);
    co_await socket_ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws = socket_ws;
    // Only now, so that whatever a test sends next has a connection to go to.
    handshakes.push(std::move(seen));
    // Beast handles incoming pings and close frames while a read runs, so without the loop below a
    // client's ping gets no reply.
    if (!options.read_frames) co_return;  // the stream stays open through `ws`
    beast::flat_buffer message;
    for (;;) {
      co_await socket_ws->async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed) {
        frames.push(Frame{Frame::Close, {}, static_cast<int>(socket_ws->reason().code)});
        co_return;
      }
      if (ec) {
        frames.push(Frame{Frame::End, {}, 0});
        co_return;
      }
      frames.push(Frame{socket_ws->got_text() ? Frame::Text : Frame::Binary, beast::buffers_to_string(message.data()), 0});
      // async_read appends to the buffer, so without this a message "b" after "a" would be
      // reported as "ab".
      message.consume(message.size());
    }
  }

  void post(Outgoing item) {
    asio::post(io, [self = shared_from_this(), item = std::move(item)]() mutable {
      self->outgoing.push_back(std::move(item));
      // Beast allows one outstanding write per stream, so a second loop must not start: items
      // posted while a write is pending only join the queue, and the running loop sends them in
      // turn.
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->io, self->write_loop(), asio::detached);
      }
    });
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!outgoing.empty()) {
      Outgoing item = std::move(outgoing.front());
      outgoing.pop_front();
      // The local copy keeps the stream alive across the awaits even if a new connection replaces
      // `ws`. With no connection yet the item is discarded, not held, so a test should take a
      // handshake() before it sends.
      auto target = ws;
      if (!target) continue;
      boost::system::error_code ec;
      switch (item.kind) {
        case Outgoing::Text:
        case Outgoing::Binary:
          target->text(item.kind == Outgoing::Text);
          co_await target->async_write(asio::buffer(item.data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Ping:
          co_await target->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Close:
          co_await target->async_close(websocket::close_reason(static_cast<std::uint16_t>(item.code)),
                                       asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Drop:
          // Closing the socket beneath the WebSocket layer also fails a read pending in serve(),
          // which then pushes End.
          beast::get_lowest_layer(*target).socket().close(ec);
          break;
      }
    }
    // Nothing suspends between the empty check and this line, so no posted item can slip in
    // between, see `writing` still true and be left in the queue.
    writing = false;
  }
};

TestGateway::TestGateway() : TestGateway(Options{}) {}

TestGateway::TestGateway(Options options) : impl_(std::make_shared<Impl>(options)) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestGateway::~TestGateway() {
  // Posted because the sockets belong to the I/O thread. stop() makes run() return even with
  // coroutines still suspended, so the join below does not wait for a client to finish.
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    if (impl->ws) beast::get_lowest_layer(*impl->ws).socket().close(ec);
    impl->silent.clear();
    impl->work.reset();
    impl->io.stop();
  });
  impl_->thread.join();
}

unsigned short TestGateway::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestGateway::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

std::optional<TestGateway::Request> TestGateway::handshake(std::chrono::milliseconds timeout) {
  return impl_->handshakes.pop(timeout);
}

std::optional<TestGateway::Frame> TestGateway::next(std::chrono::milliseconds timeout) {
  return impl_->frames.pop(timeout);
}

void TestGateway::send_text(std::string text) { impl_->post({Impl::Outgoing::Text, std::move(text)}); }
void TestGateway::send_binary(std::string data) { impl_->post({Impl::Outgoing::Binary, std::move(data)}); }
void TestGateway::send_ping() { impl_->post({Impl::Outgoing::Ping, {}}); }
void TestGateway::close(int code) { impl_->post({Impl::Outgoing::Close, {}, code}); }
void TestGateway::drop() { impl_->post({Impl::Outgoing::Drop, {}}); }

// The arguments go in unescaped, so the result is valid JSON only for text that needs no escapes,
// such as "info"; a quote in `message` would end the string early.
std::string log_frame(const std::string& client_id, const std::string& level, const std::string& message) {
  return R"({"jsonrpc":"2.0","method":"log/message","params":{"clientId":")" + client_id + R"(","level":")" + level +
         R"(","message":")" + message + R"("}})";
}

}  // namespace qm::test
