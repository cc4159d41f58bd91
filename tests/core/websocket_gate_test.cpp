// The read side of ws::GatedStream on a real loopback connection, on a
// runtime with one thread as the bridge and the gateway run it, with Asio's
// own reads and with reads that tell the reactor when they emptied the
// socket: no message (nor the end of the stream) that came while the
// previous one was handled is missed, and a close or a cancellation while a
// read waits ends that read alone.
#include "core/websocket_gate.hpp"

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "support/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback connection: our end as a GatedStream on `runtime`, the peer's a
// plain blocking socket for a thread.
struct Connection {
  Connection(async::Runtime& runtime, bool emptying) {
    asio::io_context setup;
    tcp::acceptor acceptor(setup, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(setup);
    peer.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    peer_fd = peer.release();
    ours = std::make_unique<GatedStream>(
        boost::beast::tcp_stream(tcp::socket(runtime.executor(), tcp::v4(), accepted.release())));
    if (emptying) ours->read_emptying();
  }
  ~Connection() {
    if (peer_fd >= 0) ::close(peer_fd);
  }
  void write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(peer_fd, text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_peer() { ::close(std::exchange(peer_fd, -1)); }

  int peer_fd = -1;
  std::unique_ptr<GatedStream> ours;
};

// Message `i`: lengths below, at and above the reader's chunk.
std::string message(int i) {
  const std::size_t sizes[] = {1, 7, 63, 64, 65, 300, 3};
  return std::string(sizes[i % 7], static_cast<char>('a' + i % 26)) + '\n';
}

// The peer writes each next message exactly while the previous one is being
// handled, and the handler lets the reactor poll (which takes that message's
// readiness event) before it reads again: a read that waited for the next
// event without trying would wait forever. The last message comes with the
// end of the stream, which must follow it.
class GatedStreamRead : public testing::TestWithParam<bool> {};

TEST_P(GatedStreamRead, NothingThatCameWhileThePreviousMessageWasHandledIsMissed) {
  async::Runtime runtime(1);
  Connection connection(runtime, GetParam());
  constexpr int kMessages = 1000;
  std::string expected;
  for (int i = 0; i < kMessages; ++i) expected += message(i);

  std::vector<std::promise<void>> taken(kMessages);
  std::vector<std::promise<void>> written(kMessages);
  std::thread peer([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (i > 0) taken[i - 1].get_future().wait();
      connection.write(message(i));
      if (i + 1 == kMessages) connection.close_peer();
      written[i].set_value();
    }
  });

  auto read_all = [&]() -> async::Task<std::pair<std::string, boost::system::error_code>> {
    const auto executor = co_await asio::this_coro::executor;
    std::string all;
    char chunk[64];
    int seen = 0;
    for (;;) {
      auto [ec, n] = co_await connection.ours->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::pair(all, ec);
      for (std::size_t i = 0; i < n; ++i) {
        all += chunk[i];
        if (chunk[i] != '\n') continue;
        const int at = seen++;
        taken[at].set_value();
        if (at + 1 < kMessages) written[at + 1].get_future().wait();
        co_await asio::post(executor, asio::use_awaitable);
        co_await asio::post(executor, asio::use_awaitable);
      }
    }
  };
  auto outcome = async::block_on(runtime.executor(), async::with_timeout(read_all(), qm::test::kDeadline));
  peer.join();
  ASSERT_TRUE(outcome) << "a read waited for a readiness event that had come and gone";
  EXPECT_EQ(outcome->first, expected);
  EXPECT_EQ(outcome->second, asio::error::eof);
}

// A read started at once, its outcome awaited later.
struct StartedRead {
  std::optional<std::pair<boost::system::error_code, std::string>> outcome;
  async::Notifier done;
  char chunk[16];
  async::Task<std::pair<boost::system::error_code, std::string>> result() {
    while (!outcome) co_await done.wait();
    co_return *outcome;
  }
};

std::shared_ptr<StartedRead> start_read(GatedStream& stream, asio::cancellation_slot slot = {}) {
  auto started = std::make_shared<StartedRead>();
  stream.async_read_some(asio::buffer(started->chunk),
                         asio::bind_cancellation_slot(slot, [started](boost::system::error_code ec, std::size_t n) {
                           started->outcome.emplace(ec, std::string(started->chunk, n));
                           started->done.notify_one();
                         }));
  return started;
}

// While a read waits: cancelled, it ends with operation_aborted and what
// comes next goes to the next read; the socket closed, it ends, and its
// handler may drop the stream at once.
TEST_P(GatedStreamRead, CancellationAndCloseEndTheWaitingRead) {
  async::Runtime runtime(1);
  Connection connection(runtime, GetParam());
  auto run = [&]() -> async::Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    connection.write("x");
    EXPECT_EQ(co_await start_read(*connection.ours)->result(), std::pair(boost::system::error_code(), std::string("x")));

    asio::cancellation_signal cancel;
    auto cancelled = start_read(*connection.ours, cancel.slot());
    co_await asio::post(executor, asio::use_awaitable);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_EQ((co_await cancelled->result()).first, asio::error::operation_aborted);

    connection.write("yz");  // before the next read starts
    EXPECT_EQ(co_await start_read(*connection.ours)->result(), std::pair(boost::system::error_code(), std::string("yz")));
    auto later = start_read(*connection.ours);
    co_await asio::post(executor, asio::use_awaitable);
    connection.write("w");  // while it waits
    EXPECT_EQ(co_await later->result(), std::pair(boost::system::error_code(), std::string("w")));

    auto dropped = std::make_shared<StartedRead>();
    connection.ours->async_read_some(asio::buffer(dropped->chunk), [&, dropped](boost::system::error_code ec, std::size_t) {
      connection.ours.reset();
      dropped->outcome.emplace(ec, "");
      dropped->done.notify_one();
    });
    co_await asio::post(executor, asio::use_awaitable);
    connection.ours->next_layer().socket().close();
    EXPECT_EQ((co_await dropped->result()).first, asio::error::operation_aborted);
    EXPECT_FALSE(connection.ours);
  };
  async::block_on(runtime.executor(), run());
}

INSTANTIATE_TEST_SUITE_P(Reads, GatedStreamRead, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Emptying" : "Asios"; });

}  // namespace
}  // namespace qm::ws
