#include "gateway/proxy/proxy.hpp"

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "gateway/db/oauth_credentials_repository.hpp"
#include "gateway/proxy/notifications.hpp"
#include "gateway/proxy/registry.hpp"
#include "gateway/proxy/upstream_server.hpp"
#include "gateway/proxy/websocket_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

#include <utility>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::proxy"

namespace {

// Takes the servers' notifications in arrival order and handles each to its
// end before the next: a list change re-lists before later items go out.
async::Task<void> pass_notifications_on(async::Receiver<TaggedNotification> queue,
                                        std::shared_ptr<WebSocketClient> client,
                                        std::shared_ptr<ProxyRegistry> registry,
                                        std::shared_ptr<ConnectionTable> connections) {
  for (;;) {
    auto tagged = co_await queue.recv();
    if (!tagged) co_return;
    QM_INFO(log_target::kProxyRequest, "Received notification from server {}", tagged->server_id);
    auto handled = co_await handle_upstream_notification(std::move(tagged->notification), client, registry,
                                                         connections, std::move(tagged->server_id));
    if (!handled) QM_ERROR(log_target::kProxyRequest, "Error processing notification: {}", handled.error());
  }
}

// One server's connect within a run: the server and, once it has ended, how.
struct ConnectAttempt {
  std::shared_ptr<UpstreamServer> server;
  std::optional<Result<void>> outcome;
};

// The attempts are shared with the run, which may be gone before a cancelled
// connect has unwound. A connection that ended after the run spawned this
// and before it ran starts nothing: the server's process is started in the
// same turn as this check.
async::Task<void> connect_attempt(std::shared_ptr<std::vector<ConnectAttempt>> attempts, std::size_t index,
                                  std::shared_ptr<async::Mutex> browser_turn,
                                  std::shared_ptr<const WebSocketClient> client) {
  if (client->ended()) co_return;
  auto server = (*attempts)[index].server;
  auto connected = co_await connect_upstream_server(*server, std::move(browser_turn));
  (*attempts)[index].outcome = std::move(connected);
}

// Returns once the reactor has run: the completions of the I/O that was
// ready by then (a read that saw a connection's end) are queued ahead of this
// one's. A timer's completion comes from the reactor's run, after those.
async::Task<void> after_pending_io(async::Executor sequence) {
  boost::asio::steady_timer now(sequence, async::Clock::duration::zero());
  co_await now.async_wait(boost::asio::use_awaitable);
}

template <class Item>
json::Value list_result(const char* key, std::vector<Item> items) {
  json::Value result(json::Value::value_t::object);
  result[key] = mcp::items_to_json(std::move(items));
  return result;
}

// The proxy's sequence: the executor itself on a runtime of one thread, else
// a strand of its own beneath any strand of the caller.
async::Executor sequence_on(const async::Executor& executor) {
  if (async::runs_on_one_thread(executor)) return async::without_strand(executor);
  return boost::asio::make_strand(async::without_strand(executor));
}

// Whether the calling thread runs the proxy's sequence now.
[[maybe_unused]] bool running_on(const async::Executor& sequence) {
  if (const auto* strand = sequence.target<boost::asio::strand<async::Executor>>())
    return strand->running_in_this_thread();
  if (const auto* plain = sequence.target<boost::asio::io_context::executor_type>())
    return plain->running_in_this_thread();
  return true;
}

// A registry of the servers' stored discovery results, in list order. Moved
// out of the records, not copied: a server's discovery is needed once per proxy.
std::shared_ptr<ProxyRegistry> registry_of(std::vector<ServerRecord>& servers) {
  auto registry = std::make_shared<ProxyRegistry>();
  for (auto& record : servers) registry->add_server(record.id, std::exchange(record.discovered, std::nullopt));
  return registry;
}

}  // namespace

QuillMeshProxy::QuillMeshProxy(async::Executor sequence, std::vector<ServerRecord> servers,
                               std::shared_ptr<ProxyRegistry> registry,
                               std::shared_ptr<OAuthCredentialsRepository> credentials,
                               std::shared_ptr<WebSocketClient> client,
                               std::shared_ptr<const OAuthFlowSettings> oauth)
    : sequence_(std::move(sequence)),
      servers_(std::move(servers)),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      oauth_(std::move(oauth)),
      registry_(std::move(registry)),
      connections_(std::make_shared<ConnectionTable>()) {
  auto [sender, receiver] = async::channel<TaggedNotification>(kNotificationQueueCapacity);
  notification_sender_.emplace(std::move(sender));
  notification_receiver_.emplace(std::move(receiver));
}

std::shared_ptr<QuillMeshProxy> QuillMeshProxy::create(async::Executor executor, std::vector<ServerRecord> servers,
                                                       std::shared_ptr<OAuthCredentialsRepository> credentials,
                                                       std::shared_ptr<WebSocketClient> client,
                                                       std::shared_ptr<const OAuthFlowSettings> oauth) {
  auto registry = registry_of(servers);
  return std::shared_ptr<QuillMeshProxy>(new QuillMeshProxy(sequence_on(executor), std::move(servers),
                                                            std::move(registry), std::move(credentials),
                                                            std::move(client), std::move(oauth)));
}

QuillMeshProxy::~QuillMeshProxy() {
  QM_INFO(log_target::kProxyRequest, "Dropping QuillMeshProxy");
  notification_task_.abort();
}

async::Task<void> QuillMeshProxy::stop() {
  async::TaskHandle task = std::move(notification_task_);
  task.abort();
  co_await task.join();
}

async::Task<bool> QuillMeshProxy::connect_configured_servers() {
  assert(running_on(sequence_) && "a proxy's connect run belongs on its sequence");
  QM_INFO(log_target::kProxyRequest, "Loading {} configured servers", servers_.size());
  if (!notification_receiver_) co_return true;  // connected already

  // Every server connects at once, so the wait is the slowest one's rather
  // than the sum. The outcomes are taken in list order, each as soon as it
  // and those before it are in, so the proxy publishes its servers in the
  // order that connecting them one by one would.
  auto attempts = std::make_shared<std::vector<ConnectAttempt>>();
  attempts->reserve(servers_.size());
  for (const auto& record : servers_) {
    auto server = std::make_shared<UpstreamServer>(record, credentials_, oauth_);
    server->notifications = notification_sender_;
    attempts->push_back(ConnectAttempt{std::move(server)});
  }
  auto browser_turn = std::make_shared<async::Mutex>();  // one browser page at a time for this run
  std::vector<async::TaskHandle> connects;  // abandoned with this run when it is cancelled
  connects.reserve(attempts->size());
  // Each start waits for a round of the reactor after the last one: what the
  // system has told of the connection by then (a bridge that died, its
  // stream's end) is handled by the session before the next start. A mere
  // turn of the queue would not do: on a busy runtime the end waits behind
  // the queue, and the session would learn it only after more starts.
  for (std::size_t i = 0; i < attempts->size() && !client_->ended(); ++i) {
    co_await after_pending_io(sequence_);
    if (client_->ended()) break;
    connects.push_back(
        async::spawn(sequence_, connect_attempt(attempts, i, browser_turn, client_), "upstream connect"));
  }

  // The connection's end is seen while a server is still connecting (one
  // that never answers its initialize holds the run for the handshake's
  // whole bound), not only between two of them.
  for (std::size_t i = 0; i < connects.size() && !client_->ended(); ++i) {
    {
      // Whichever comes first; the other wait is cancelled.
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (connects[i].join() || client_->wait_ended());
    }
    if (client_->ended()) break;
    auto& attempt = (*attempts)[i];
    const ServerRecord& record = attempt.server->config;
    if (!attempt.outcome || !*attempt.outcome) {
      const std::string reason = attempt.outcome ? gateway_error_display(attempt.outcome->error())
                                                 : std::string("the connect did not finish");
      QM_ERROR(log_target::kProxyRequest, "Failed to connect server {}: {}", record.id, reason);
      attempt.server.reset();  // with whatever it had started
      continue;
    }
    const std::string id = record.id;
    (*connections_)[id] = std::move(attempt.server);
  }
  notification_sender_.reset();  // the servers' handlers alone keep the queue open
  auto queue = std::move(*notification_receiver_);
  notification_receiver_.reset();

  if (client_->ended()) {
    // Nothing of a start-up nobody waits for is kept: the connects still
    // under way are abandoned, and every server started goes, with its process.
    QM_INFO(log_target::kProxyRequest, "Connection {} ended while connecting: {} of {} servers started, none kept",
            client_->id, connects.size(), servers_.size());
    // Each unwinds at once, whatever step it is in: a process being started
    // or mid-initialize gets its hard stop, a started one its ordinary stop.
    for (auto& connect : connects) connect.abort();
    for (auto& connect : connects) co_await connect.join();
    attempts.reset();
    connections_->clear();
    co_return false;
  }
  attempts.reset();
  notification_task_ = async::spawn(
      sequence_, pass_notifications_on(std::move(queue), client_, registry_, connections_), "notifications");
  co_return true;
}

async::Task<Outcome> QuillMeshProxy::dispatch_message(json::Value message) {
  assert(running_on(sequence_) && "a proxy's messages belong on its sequence");
  const json::Value* method_value = nullptr;
  if (message.is_object())
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method_value = &*it;
  if (!method_value) co_return unexpected(GatewayError::server("Missing 'method' field in message"));

  auto id = convert_request_id(message);
  if (!id) co_return serialize_error_response(std::move(id.error()), std::nullopt);

  const auto& method = method_value->get_ref<const std::string&>();
  if (method == "ping") co_return serialize_proxy_response(std::move(*id), ResultKind::Object, json::Object{});
  if (method == "initialize") co_return handle_initialize(message, std::move(*id));
  if (method == "notifications/initialized") co_return std::nullopt;
  if (method == "tools/list")
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object, list_result("tools", registry_->list_tools()));
  if (method == "prompts/list")
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object,
                                       list_result("prompts", registry_->list_prompts()));
  if (method == "resources/list")
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object,
                                       list_result("resources", registry_->list_resources()));
  if (method == "resources/templates/list")
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object,
                                       list_result("resourceTemplates", registry_->list_resource_templates()));
  co_return co_await handle_routed_request(std::move(message), std::move(*id), registry_, connections_);
}

}  // namespace qm::gateway
