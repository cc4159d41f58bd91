// Reading a server's end through ws::GatedStream's buffer, as the gateway
// does, against the library reading the socket itself: for every run of
// frames a client may send (whole text messages, control frames between them,
// fragments, binary messages, frames the library refuses, the end of the
// stream anywhere), both see the same messages in the same order, end with
// the same error, and send the client the same bytes (pongs, closing frames).
// Each run is written at once and in pieces of a few bytes.
#include "core/websocket_write.hpp"

#include "core/async/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kMaxMessage = 200'000;

// One frame as a client writes it: masked unless `masked` is false.
std::string frame(unsigned char first, std::string payload, bool masked = true, int length_bytes = -1) {
  std::string wire(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  const unsigned char mask_bit = masked ? 0x80 : 0;
  const int extra = length_bytes >= 0 ? length_bytes : n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  if (extra == 0) wire += static_cast<char>(mask_bit | n);
  if (extra == 2) wire += static_cast<char>(mask_bit | 126);
  if (extra == 8) wire += static_cast<char>(mask_bit | 127);
  for (int i = extra - 1; i >= 0; --i) wire += static_cast<char>(n >> (8 * i));
  if (masked) {
    const MaskKey key{0x12, 0x9a, 0x00, 0xff};
    wire.append(reinterpret_cast<const char*>(key.data()), key.size());
    apply_mask(payload.data(), payload.size(), key);
  }
  return wire + payload;
}

std::string text(std::string payload) { return frame(0x81, std::move(payload)); }

struct Outcome {
  std::vector<std::string> messages;  // "text:..." or "binary:..."
  std::string error;
  std::string sent;  // what the client received after the handshake
  int taken_in_place = 0;  // messages taken from the buffer, not read by the library
  bool operator==(const Outcome& other) const {
    return messages == other.messages && error == other.error && sent == other.sent;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << outcome.messages.size() << " messages [";
  for (const auto& m : outcome.messages) out << m.substr(0, 40) << "(" << m.size() << ") ";
  return out << "] error \"" << outcome.error << "\", " << outcome.sent.size() << " bytes sent";
}

// Upgrades a loopback connection, lets the client write `wire` in pieces of
// `piece` bytes (0: at once), then closes its sending side; our end reads
// every message, through the buffer or not, until the first error.
Outcome read_run(const std::string& wire, std::size_t piece, bool buffered) {
  async::Runtime runtime(1);
  asio::io_context setup;
  tcp::acceptor acceptor(setup, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(setup);
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  tcp::socket accepted = acceptor.accept();
  auto ours = std::make_unique<Stream>(beast::tcp_stream(tcp::socket(runtime.executor(), tcp::v4(), accepted.release())));
  ours->read_message_max(kMaxMessage);
  ours->auto_fragment(false);

  Outcome outcome;
  std::thread peer([&] {
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(client, asio::buffer(upgrade));
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && client.read_some(asio::buffer(&c, 1)) == 1) answer += c;
    boost::system::error_code ec;
    for (std::size_t at = 0; at < wire.size() && !ec;) {
      const std::size_t n = piece == 0 ? wire.size() - at : std::min(piece, wire.size() - at);
      asio::write(client, asio::buffer(wire.data() + at, n), ec);
      at += n;
    }
    client.shutdown(tcp::socket::shutdown_send, ec);
    char chunk[4096];
    for (;;) {
      const std::size_t n = client.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      outcome.sent.append(chunk, n);
    }
  });

  auto run = [&]() -> async::Task<void> {
    auto [accept_ec] = co_await ours->async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(accept_ec) << accept_ec.message();
    GatedStream& frames = ours->next_layer();
    if (buffered) frames.read_through_buffer(true, kMaxMessage);
    beast::flat_buffer buffer;
    for (;;) {
      if (buffered) {
        std::string_view taken;
        const auto head = frames.next_message(taken);
        if (head == GatedStream::Head::More) {
          co_await frames.fill();
          continue;
        }
        if (head == GatedStream::Head::Text) {
          outcome.messages.push_back("text:" + std::string(taken));
          ++outcome.taken_in_place;
          continue;
        }
      }
      buffer.clear();
      auto [ec, n] = co_await ours->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        outcome.error = ec.message();
        break;
      }
      outcome.messages.push_back((ours->got_binary() ? "binary:" : "text:") +
                                 std::string(static_cast<const char*>(buffer.data().data()), n));
    }
    ours.reset();
  };
  async::block_on(runtime.executor(), run());
  peer.join();
  return outcome;
}

TEST(GatedStreamBufferedRead, EveryRunOfFramesReadsAsTheLibraryReadsIt) {
  const std::string big(100'000, 'b');
  const std::string close_normal = frame(0x88, std::string("\x03\xe8", 2));
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"texts of every length encoding, then a close",
       text("") + text("a") + text(std::string(125, 'x')) + text(std::string(126, 'y')) +
           text(std::string(65'535, 'z')) + text(std::string(65'536, 'w')) + text(big) + text("{\"id\":1}") +
           close_normal},
      {"a ping and a pong between texts", text("one") + frame(0x89, "hi") + text("two") + frame(0x8A, "") + text("three")},
      {"a fragmented text with a ping inside it",
       text("before") + frame(0x01, "frag") + frame(0x89, "p") + frame(0x00, "ment") + frame(0x80, "ed") +
           text("after")},
      {"binary messages", text("t") + frame(0x82, std::string("\x00\xff", 2)) + text("u")},
      {"text that is not UTF-8", text("good") + text("bad \xc3\x28 text") + text("never")},
      {"UTF-8 cut at a frame's end", text("ok") + frame(0x01, "\xc3") + frame(0x80, "\xa9")},
      {"an unmasked frame", text("x") + frame(0x81, "plain", false) + text("y")},
      {"a length not in its shortest encoding", text("x") + frame(0x81, "short", true, 2) + text("y")},
      {"a 64-bit length for a small frame", text("x") + frame(0x81, std::string(300, 's'), true, 8)},
      {"a message over the limit", text("x") + text(std::string(kMaxMessage + 1, 'o')) + text("y")},
      {"reserved bits", text("x") + frame(0xC1, "rsv") + text("y")},
      {"a reserved opcode", text("x") + frame(0x83, "op")},
      {"a continuation without a message", text("x") + frame(0x80, "cont")},
      {"the end of the stream after whole messages", text("x") + text("y")},
      {"the end inside a header", text("x") + text(std::string(300, 'h')).substr(0, 3)},
      {"the end inside a payload", text("x") + text(std::string(300, 'p')).substr(0, 100)},
      {"the end after one byte", text("x") + "\x81"},
      {"a close with a reason, then more", text("x") + frame(0x88, std::string("\x03\xe9", 2) + "bye") + text("y")},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", written " << (piece == 0 ? "at once" : "in pieces of ")
                                      << (piece == 0 ? "" : std::to_string(piece)));
      const Outcome library = read_run(c.wire, piece, false);
      const Outcome through_buffer = read_run(c.wire, piece, true);
      EXPECT_EQ(through_buffer, library);
      EXPECT_FALSE(library.error.empty());
      EXPECT_GT(through_buffer.taken_in_place, 0);
    }
  }
}

}  // namespace
}  // namespace qm::ws
