// Reads that tell the reactor they emptied their descriptor, on a real
// loopback connection and a real pipe, on a runtime with one thread as the
// bridge and the gateway run them. The hazard is an end (a FIN, a reset, the
// pipe's last writer gone) that arrives together with the last bytes, after
// a read already said the descriptor was empty: the reactor then takes one
// readiness for both, and a read that waited for another would wait forever.
// Each case makes that happen for certain: the peer acts while the reader's
// one thread is held, with its next read already queued.
#include "core/asio/emptying_read.hpp"

#include "core/async/runtime.hpp"
#include "support/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace qm::asio_reads {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the peer does while the reader's thread is held.
enum class End {
  None,   // nothing: "later" comes after the hold, then a FIN
  Close,  // the peer closes: a FIN, or the pipe's last writer gone
  Reset,  // TCP only: the peer closes with a reset
};

struct Case {
  std::string name;
  bool tcp;
  std::string held;  // written while the reader is held, before its end
  End end;
  boost::system::error_code last;  // how the reads end
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The reader's end and the peer's, the peer's a plain blocking descriptor.
struct Ends {
  Ends(async::Runtime& runtime, bool tcp_case) {
    if (tcp_case) {
      asio::io_context setup;
      tcp::acceptor acceptor(setup, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket peer_socket(setup);
      peer_socket.connect(acceptor.local_endpoint());
      socket = std::make_unique<tcp::socket>(runtime.executor(), tcp::v4(), acceptor.accept().release());
      socket_reads = std::make_unique<SocketReads>(*socket);
      peer = peer_socket.release();
    } else {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      pipe = std::make_unique<PipeReader>(runtime.executor(), fds[0]);
      peer = fds[1];
    }
  }
  ~Ends() {
    if (peer >= 0) ::close(peer);
  }

  async::Task<std::tuple<boost::system::error_code, std::size_t>> read(asio::mutable_buffer into) {
    if (socket_reads) co_return co_await socket_reads->async_read_some(into, asio::as_tuple(asio::use_awaitable));
    co_return co_await pipe->async_read_some(into, asio::as_tuple(asio::use_awaitable));
  }

  void write(const std::string& text) const {
    std::string_view rest(text);
    while (!rest.empty()) {
      const ssize_t n = ::write(peer, rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void end(End how) {
    if (how == End::None) return;
    if (how == End::Reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    ::close(std::exchange(peer, -1));
  }

  std::unique_ptr<tcp::socket> socket;
  std::unique_ptr<SocketReads> socket_reads;
  std::unique_ptr<PipeReader> pipe;
  int peer = -1;
};

class EmptyingReads : public testing::TestWithParam<Case> {};

TEST_P(EmptyingReads, AnEndThatCameWithTheLastBytesIsSeen) {
  const Case& c = GetParam();
  async::Runtime runtime(1);
  Ends ends(runtime, c.tcp);
  std::promise<void> first_read, holding, released;
  auto release = released.get_future().share();

  auto read_all = [&]() -> async::Task<std::pair<std::string, boost::system::error_code>> {
    std::string all;
    char chunk[512];  // smaller than the longest payload
    for (;;) {
      auto [ec, n] = co_await ends.read(asio::buffer(chunk));
      all.append(chunk, n);
      if (ec) co_return std::pair(all, ec);
      // The loop's next read is queued before the hold below can run.
      if (all == "first") first_read.set_value();
    }
  };
  std::thread peer([&] {
    // Mostly after the first read is queued, so that a readiness of its own
    // serves it, as in a running session.
    std::this_thread::sleep_for(50ms);
    ends.write("first");
    first_read.get_future().wait();
    asio::post(runtime.executor(), [&] {
      holding.set_value();
      release.wait();
    });
    holding.get_future().wait();
    ends.write(c.held);
    ends.end(c.end);
    released.set_value();
    if (c.end == End::None) {
      std::this_thread::sleep_for(20ms);  // the reader waits again meanwhile
      ends.write("later");
      ends.end(End::Close);
    }
  });
  auto outcome = async::block_on(runtime.executor(), async::with_timeout(read_all(), qm::test::kDeadline));
  peer.join();
  ASSERT_TRUE(outcome) << "a read waited for a readiness that had been taken with the last bytes";
  EXPECT_EQ(outcome->first, "first" + c.held + (c.end == End::None ? "later" : ""));
  EXPECT_EQ(outcome->second, c.last);
}

const std::string kLong(5000, 'x');  // ten reads' worth

INSTANTIATE_TEST_SUITE_P(
    Ends, EmptyingReads,
    testing::Values(Case{"TcpBytesThenLater", true, "second", End::None, asio::error::eof},
                    Case{"TcpBytesAndFin", true, "second", End::Close, asio::error::eof},
                    Case{"TcpFinAlone", true, "", End::Close, asio::error::eof},
                    Case{"TcpLongAndFin", true, kLong, End::Close, asio::error::eof},
                    Case{"TcpBytesAndReset", true, "second", End::Reset, asio::error::connection_reset},
                    Case{"TcpResetAlone", true, "", End::Reset, asio::error::connection_reset},
                    Case{"PipeBytesThenLater", false, "second", End::None, asio::error::eof},
                    Case{"PipeBytesAndClose", false, "second", End::Close, asio::error::eof},
                    Case{"PipeCloseAlone", false, "", End::Close, asio::error::eof},
                    Case{"PipeLongAndClose", false, kLong, End::Close, asio::error::eof}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Closing a pipe reader ends the read under way, and the reader's later reads fail.
TEST(PipeReaderClose, EndsTheWaitingReadAndLaterOnes) {
  async::Runtime runtime(1);
  Ends ends(runtime, false);
  auto run = [&]() -> async::Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    char chunk[16];
    auto waiting = std::make_shared<std::promise<boost::system::error_code>>();
    ends.pipe->async_read_some(asio::buffer(chunk), [waiting](boost::system::error_code ec, std::size_t) {
      waiting->set_value(ec);
    });
    co_await asio::post(executor, asio::use_awaitable);
    ends.pipe->close();
    EXPECT_FALSE(ends.pipe->is_open());
    co_await asio::post(executor, asio::use_awaitable);
    auto ended = waiting->get_future();
    EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
    if (ended.valid() && ended.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(ended.get(), asio::error::operation_aborted);
    }
    auto [ec, n] = co_await ends.pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::bad_descriptor);
    EXPECT_EQ(n, 0u);
  };
  async::block_on(runtime.executor(), run());
}

}  // namespace
}  // namespace qm::asio_reads
