// The transport interface: how a client service exchanges JSON-RPC messages
// with one server. Implementations: the child-process transport
// (transport/child_process_transport.hpp) and Streamable HTTP
// (transport/streamable_http.hpp).
//
// Contract: one task calls receive() at a time; send() may be called by
// several tasks at once; close() may run while send() or receive() wait, which
// then end (with an error or the end of the stream). How the client service
// calls send() follows delivery().
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mcp/error.hpp"
#include "mcp/jsonrpc.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

// The log target of what the transports record.
inline constexpr std::string_view kTransportTarget = "mcp:transport";

// What a peer may send at most.
struct Limits {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  Limits() = default;

  // One message: a line on a pipe, an HTTP body, one server-sent event. A
  // longer one is read past, not kept (transport/incoming_message.hpp). The
  // default is the largest message the gateway passes on to a bridge.
  std::size_t max_message_bytes = 64u << 20;
  // Nesting of arrays and objects in one message.
  std::size_t max_json_depth = 127;
};

struct Outgoing {
  // A constructor, so that this is no aggregate (see Limits).
  explicit Outgoing(std::string text, std::optional<RequestId> request_id = std::nullopt)
      : text(std::move(text)), request_id(std::move(request_id)) {}

  std::string text;                     // one compact JSON-RPC message
  std::optional<RequestId> request_id;  // set when the message is a request
};

// How a transport's messages reach the peer.
enum class Delivery {
  // One ordered stream of bytes (a pipe), on which a message once begun must
  // be finished before the next: the client service writes every message in
  // order, one at a time (its writer task; a message that goes at once,
  // send_at_once(), in its sender's turn). A send that is cancelled
  // part-way, or whose message the peer reads nothing of for the transport's
  // stall time (TransportError::Kind::Unread), closes the peer's input: a
  // line cut short is followed by nothing, so nothing after it is misread.
  // Any other failed send (the peer closed its input: Kind::Closed) leaves
  // the stream unusable, and the client service ends the connection.
  Stream,
  // Each message an exchange of its own (an HTTP POST): a request's send
  // lasts until its answer, and several run at once.
  Exchanges,
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual Delivery delivery() const = 0;

  // "child process", "Streamable HTTP": names the transport in failure texts.
  virtual std::string_view kind() const = 0;

  // Sends one message. Over Streamable HTTP a request's send ends once the
  // answer to it has been read (the answer itself arrives through receive()).
  virtual async::Task<Expected<void, TransportError>> send(Outgoing message) = 0;

  // Sends `message` only if that takes no wait: how it went, or nullopt with
  // nothing of it sent and `message` as it was, for send() to take. Never
  // waits. The default sends nothing this way.
  virtual std::optional<Expected<void, TransportError>> send_at_once(Outgoing& message) {
    (void)message;
    return std::nullopt;
  }

  // The next message from the peer, parsed; nullopt once the stream has ended
  // cleanly; an error when it ended for a reason worth telling. A text that
  // could not be read but answered a request comes as a JSON-RPC error
  // response to that request (transport/incoming_message.hpp).
  virtual async::Task<Expected<std::optional<json::Value>, TransportError>> receive() = 0;

  // Told once the handshake has settled on a protocol revision.
  virtual void on_initialized(std::string_view protocol_version) { (void)protocol_version; }

  // Ends the connection and waits until the peer is gone (a child process
  // ended and reaped, an HTTP session deleted). Safe to call more than once.
  virtual async::Task<void> close() = 0;
};

}  // namespace qm::mcp
