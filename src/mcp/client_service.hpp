// The MCP client service: the initialize handshake, then a running client
// that sends requests (several may be in flight, matched to their answers by
// id), answers the server's own requests, and hands the server's
// notifications to a handler in the order they arrived.
//
// The message loop never waits for the handler: notifications go to a
// queue of their own, from which one task feeds the handler. While that
// queue is full and no request waits for an answer, the loop stops reading
// (back-pressure on the server); while a request waits, it goes on reading
// so that the answer always gets through, up to a hard bound beyond which
// notifications are dropped with a warning.
//
// Nor does anything wait for a write to the server: messages go to an
// outbound queue (mcp/outbound_queue.hpp), which one writer task writes in
// order, so that a server that writes more than a pipe holds before it reads
// is still read. Over a stdio pipe every message goes that way, requests
// too: a request's caller waits for its message to be written on a signal
// that its cancellation ends, never on the pipe. (A message that finds the
// queue empty and the pipe room for it whole is written in its sender's
// turn, without a wait.) A request given up before
// its turn is never written; one given up during its write is finished, and
// followed by "notifications/cancelled". Over Streamable HTTP a request is
// POSTed by its caller (the POST lasts until its answer), and a cancelled
// POST is followed by "notifications/cancelled" too.
//
// A server that reads nothing fails the connection: once more than the
// bound would wait behind the message being written, or once it has read
// nothing of that message for the transport's stall time, its requests in
// flight, and later ones, fail with an MCP error (-32603) that says so, and
// the transport is closed as on release. So does one whose input can be
// written no more (over a pipe, a write that fails: the server closed its
// input). A server that reads, however slowly, is written to until each
// message is out.
//
// An ended connection (released, cancelled, failed) ends its requests in
// flight and its writes at once; a message cut short is followed by nothing,
// as the server's input is closed.
//
// Behind each RunningClient: its session and the session's three tasks
// (mcp/client_session.hpp).
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mcp/error.hpp"
#include "mcp/model/capabilities.hpp"
#include "mcp/model/items.hpp"
#include "mcp/transport.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::mcp {

// The server's answer to initialize.
struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  json::Value server_info;  // the Implementation object (name, version, ...)
  std::optional<std::string> instructions;
  json::Value raw;  // the whole result as received

  static Expected<InitializeResult, std::string> from_json(json::Value value);
};

// The client's side of a connection: the initialize params and the reactions
// to the server's notifications. Each hook gets the notification's params as
// received. Hooks run one at a time, in arrival order; a hook that waits
// holds up later notifications, never requests or their answers.
class ClientHandler {
 public:
  virtual ~ClientHandler() = default;

  // The params of the initialize request.
  virtual json::Value client_info() const = 0;

  virtual async::Task<void> on_resource_updated(json::Value params);
  virtual async::Task<void> on_resource_list_changed();
  virtual async::Task<void> on_tool_list_changed();
  virtual async::Task<void> on_prompt_list_changed();
  virtual async::Task<void> on_cancelled(json::Value params);
  virtual async::Task<void> on_progress(json::Value params);
  virtual async::Task<void> on_logging_message(json::Value params);
};

struct ClientOptions {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  ClientOptions() = default;

  // The handshake fails when the initialize result has not come by then.
  std::chrono::milliseconds initialize_timeout{30000};
  // Notifications waiting for the handler: the loop stops reading at the
  // first bound when no request waits, and drops beyond the second.
  std::size_t notification_buffer = 256;
  std::size_t notification_buffer_max = 4096;
  // A listing of more pages than this fails.
  std::size_t max_list_pages = 1000;
  // Messages waiting to be written to the server behind the one being
  // written, requests included, in bytes: past this, the server is taken to
  // read nothing and the connection fails.
  std::size_t max_outbound_bytes = 16u << 20;
  // Names the server in the connection's log lines; empty: "a server".
  std::string server_name;
};

template <class Item>
struct Page {
  std::vector<Item> items;
  std::optional<std::string> next_cursor;
};

class RunningClient {
 public:
  struct Session;
  explicit RunningClient(std::shared_ptr<Session> session);
  // Ends the connection in the background: the transport is closed and the
  // handler released once the library's tasks have stopped.
  ~RunningClient();
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  // The server's initialize result.
  const InitializeResult* peer_info() const;
  const std::shared_ptr<ClientHandler>& handler() const;

  // One request; the result, or how it failed. No time limit of its own.
  async::Task<Expected<json::Value, ServiceError>> request(std::string method, std::optional<json::Value> params);
  async::Task<Expected<void, ServiceError>> notify(std::string method, std::optional<json::Value> params);

  // Typed calls. Results are kept whole, as the server sent them.
  async::Task<Expected<json::Value, ServiceError>> call_tool(std::string name, json::Value arguments);
  async::Task<Expected<json::Value, ServiceError>> get_prompt(std::string name, std::optional<json::Value> arguments);
  async::Task<Expected<json::Value, ServiceError>> read_resource(std::string uri);

  async::Task<Expected<Page<Tool>, ServiceError>> list_tools(std::optional<std::string> cursor);
  async::Task<Expected<Page<Prompt>, ServiceError>> list_prompts(std::optional<std::string> cursor);
  async::Task<Expected<Page<Resource>, ServiceError>> list_resources(std::optional<std::string> cursor);
  async::Task<Expected<Page<ResourceTemplate>, ServiceError>> list_resource_templates(
      std::optional<std::string> cursor);

  // Every page, in order, following nextCursor until a page has none. A
  // repeated cursor or more than max_list_pages pages fail the listing.
  async::Task<Expected<std::vector<Tool>, ServiceError>> list_all_tools();
  async::Task<Expected<std::vector<Prompt>, ServiceError>> list_all_prompts();
  async::Task<Expected<std::vector<Resource>, ServiceError>> list_all_resources();
  async::Task<Expected<std::vector<ResourceTemplate>, ServiceError>> list_all_resource_templates();

  // Ends the connection; waiting and later requests fail with
  // "task cancelled for reason {reason}".
  void cancel(std::optional<std::string> reason = std::nullopt);
  // True once the connection has ended (cancelled, or the transport closed).
  bool is_closed() const;

 private:
  std::shared_ptr<Session> session_;
};

// Runs the handshake over `transport`: initialize with handler->client_info(),
// then notifications/initialized. A ping from the server is answered at any
// time, also before the initialize result. On failure everything the attempt
// opened is closed before the error is returned.
async::Task<Expected<std::shared_ptr<RunningClient>, InitializeError>> serve_client(
    std::shared_ptr<ClientHandler> handler, std::unique_ptr<Transport> transport, ClientOptions options = {});

}  // namespace qm::mcp
