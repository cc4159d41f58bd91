#include "connector/session.hpp"

#include "connector/log_message.hpp"
#include "connector/outbound.hpp"
#include "connector/output.hpp"
#include "connector/pending_replies.hpp"
#include "connector/stdin_forward.hpp"
#include "connector/ws_connection.hpp"
#include "core/async/task_set.hpp"
#include "core/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>


namespace qm::connector {

namespace {

// Of kEndLimit, what the closing handshake keeps; the replies still due get
// the rest.
constexpr auto kCloseShare = std::chrono::seconds(1);

struct Closing {
  bool started = false;
};

// Forwards standard input; once it has ended and the replies still due have
// come (or their time is over), ends the connection with a normal close.
async::Task<void> forward_then_close(LineReceiver lines, std::string client_id, OutboundSender sender,
                                     std::shared_ptr<PendingReplies> pending, std::shared_ptr<EndOfInput> end,
                                     std::shared_ptr<Closing> closing) {
  const InputEnd how = co_await stdin_forward_task(std::move(lines), client_id, sender, sender, pending);
  if (how != InputEnd::Disconnected) co_return;
  const auto replies_until = end->time().value_or(async::Clock::now()) + kEndLimit - kCloseShare;
  const auto reply_wait = replies_until - async::Clock::now();
  co_await pending->wait_all(reply_wait);
  send_log_message(sender, client_id, level::kInfo, "Connector shutting down.");
  closing->started = true;
  const bool queued = co_await sender.send(OutboundMessage::close_message());
  (void)queued;  // end_of_input_deadline covers a close that never goes out or is never answered
}

// Drops the connection kEndLimit after standard input ended, whatever the
// forwarder and the gateway are doing by then: lines that the gateway has
// not taken yet, a reply still due, a close not answered.
async::Task<void> end_of_input_deadline(std::shared_ptr<EndOfInput> end, std::shared_ptr<WsConnection> ws) {
  const auto ended = co_await end->wait();
  const auto left = ended + kEndLimit - async::Clock::now();
  if (left > async::Clock::duration::zero()) co_await async::sleep_for(left);
  ws->abort();
}

}  // namespace

std::string connection_url(const Args& args) {
  const std::string& base = args.ws_url;
  std::string_view joint = "?";
  if (base.find('?') != std::string::npos) joint = base.back() == '?' || base.back() == '&' ? "" : "&";
  return fmt::format("{}{}client_id={}", base, joint, percent_encode(args.client_id));
}

async::Task<Expected<void, std::string>> run_connector(Args args) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::string& id = args.client_id;
  const std::string url = connection_url(args);

  auto [sender, receiver] = make_outbound_channel();
  send_log_message(sender, id, level::kInfo, "Connector starting...");
  send_log_message(sender, id, level::kInfo, fmt::format("Connecting to {}", url));

  auto connected = co_await WsConnection::connect(url, kConnectTimeout);
  if (!connected) co_return unexpected(std::move(connected.error()));
  std::shared_ptr<WsConnection> ws = std::move(*connected);
  send_log_message(sender, id, level::kInfo, "WebSocket connection established.");

  async::TaskHandle writer = async::spawn(executor, outbound_writer_task(std::move(receiver), ws), "outbound writer");

  auto [line_sender, line_receiver] = make_line_channel();
  auto end = std::make_shared<EndOfInput>();
  async::TaskHandle reader =
      start_stdin_reader(executor, std::move(line_sender), end, std::make_shared<LineBudget>(kLineBudgetBytes));

  auto pending = std::make_shared<PendingReplies>();
  auto closing = std::make_shared<Closing>();
  async::TaskHandle forwarder =
      async::spawn(executor, forward_then_close(std::move(line_receiver), id, sender, pending, end, closing),
                   "stdin forwarder");
  async::TaskHandle deadline = async::spawn(executor, end_of_input_deadline(end, ws), "end of input deadline");

  Expected<void, std::string> outcome;
  LineOutput output(executor, STDOUT_FILENO);
  for (;;) {
    const auto item = co_await ws->read();
    if (item.kind == WsConnection::Received::Text) {
      send_log_message(sender, id, level::kDebug, "Received from WebSocket");
      auto written = co_await output.write_line(ws->text());
      if (!written) {
        outcome = unexpected(std::move(written.error()));
        break;
      }
      // After the write, so that the client never waits for this.
      pending->message_received(ws->text());
      continue;
    }
    if (item.kind == WsConnection::Received::Binary) continue;
    if (!closing->started) {
      if (item.kind == WsConnection::Received::Close) {
        send_log_message(sender, id, level::kInfo, "WebSocket closed by server.");
      } else if (item.kind == WsConnection::Received::Error) {
        send_log_message(sender, id, level::kError, fmt::format("WebSocket receive error: {}", item.error));
      }
    }
    break;
  }

  if (outcome && !closing->started) send_log_message(sender, id, level::kInfo, "Connector shutting down.");
  reader.abort();
  forwarder.abort();
  deadline.abort();
  writer.abort();
  // A reader thread may still hand over a line or mark the end of input:
  // with these tasks gone, neither reaches the runtime, which goes next.
  co_await reader.join();
  co_await forwarder.join();
  co_await deadline.join();
  co_return outcome;
}

}  // namespace qm::connector
