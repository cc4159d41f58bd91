#include "gateway/proxy/proxy.hpp"

#include "core/log.hpp"
#include "gateway/proxy/request_log.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/db/oauth_credentials_repository.hpp"
#include "gateway/proxy/connections.hpp"
#include "gateway/proxy/notifications.hpp"
#include "gateway/proxy/registry.hpp"
#include "gateway/proxy/upstream_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::proxy"

namespace {


async::Task<void> notification_forwarder_task(std::string server_id, std::shared_ptr<UpstreamServer> server,
                                              async::Sender<TaggedNotification> sender) {
  auto handler = server->client ? upstream_handler(*server->client) : nullptr;
  if (!handler) co_return;
  auto stream = handler->notification_stream();
  for (;;) {
    auto notification = co_await stream.next();
    if (!notification) co_return;
    TaggedNotification tagged{server_id, std::move(*notification)};
    const bool sent = co_await sender.send(std::move(tagged));
    if (!sent) {
      QM_ERROR(kProxyRequestTarget, "Failed to send notification to channel: {}", "channel closed");
      co_return;
    }
  }
}

async::Task<void> notification_receiver_task(async::Receiver<TaggedNotification> receiver,
                                             std::shared_ptr<WebSocketClient> client,
                                             std::shared_ptr<ProxyRegistry> registry,
                                             std::shared_ptr<ConnectionTable> connections) {
  for (;;) {
    auto tagged = co_await receiver.recv();
    if (!tagged) co_return;
    QM_INFO(kProxyRequestTarget, "Received notification from server {}", tagged->server_id);
    auto handled = co_await handle_upstream_notification(std::move(tagged->notification), client, registry,
                                                         connections, tagged->server_id);
    if (!handled) QM_ERROR(kProxyRequestTarget, "Error processing notification: {}", handled.error());
  }
}

// One server's connect within a run: the server and, once it has ended, how.
struct ConnectAttempt {
  std::shared_ptr<UpstreamServer> server;
  std::optional<Result<void>> outcome;
};

// The attempts are shared with the run, which may be gone before a cancelled
// connect has unwound.
async::Task<void> connect_attempt(std::shared_ptr<std::vector<ConnectAttempt>> attempts, std::size_t index,
                                  std::shared_ptr<async::Mutex> browser_turn) {
  auto server = (*attempts)[index].server;
  auto connected = co_await connect_upstream_server(*server, std::move(browser_turn));
  (*attempts)[index].outcome = std::move(connected);
}

template <class Item>
json::Value list_result(const char* key, std::vector<Item> items) {
  json::Value result(json::Value::value_t::object);
  result[key] = mcp::items_to_json(std::move(items));
  return result;
}

}  // namespace

QuillMeshProxy::QuillMeshProxy(std::vector<ServerRecord> servers, std::shared_ptr<ProxyRegistry> registry,
                               std::shared_ptr<OAuthCredentialsRepository> credentials,
                               std::shared_ptr<WebSocketClient> client,
                               std::shared_ptr<const OAuthFlowSettings> oauth)
    : servers_(std::move(servers)),
      registry_(std::move(registry)),
      connections_(std::make_shared<ConnectionTable>()),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      oauth_(std::move(oauth)) {}

async::Task<std::shared_ptr<QuillMeshProxy>> QuillMeshProxy::register_server_items(
    std::vector<ServerRecord> servers, std::shared_ptr<OAuthCredentialsRepository> credentials,
    std::shared_ptr<WebSocketClient> client,
    std::shared_ptr<const OAuthFlowSettings> oauth) {
  auto registry = std::make_shared<ProxyRegistry>();
  for (const auto& record : servers) co_await registry->add_server(record);
  co_return std::shared_ptr<QuillMeshProxy>(new QuillMeshProxy(std::move(servers), std::move(registry), std::move(credentials),
                                                               std::move(client), std::move(oauth)));
}

QuillMeshProxy::~QuillMeshProxy() {
  QM_INFO(kProxyRequestTarget, "Dropping QuillMeshProxy");
  for (auto& task : tasks_) task.abort();
}

async::Task<void> QuillMeshProxy::stop() {
  std::vector<async::TaskHandle> tasks;
  tasks.swap(tasks_);
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) co_await task.join();
}

async::Task<void> QuillMeshProxy::connect_configured_servers() {
  QM_INFO(kProxyRequestTarget, "Loading {} configured servers", servers_.size());
  auto [sender, receiver] = async::channel<TaggedNotification>(kProxyNotificationCapacity);
  notification_receiver_.reset();
  notification_receiver_.emplace(std::move(receiver));
  std::optional<async::Sender<TaggedNotification>> run_sender(std::move(sender));
  const async::Executor current = co_await boost::asio::this_coro::executor;
  // Tasks of the proxy run on the io_context itself, not on the strand of
  // the message that started them, so they never queue behind the connection.
  const auto executor = async::without_strand(current);

  // Every server connects at once, so the wait is the slowest one's rather
  // than the sum. The outcomes are taken in list order, each as soon as it
  // and those before it are in, so the proxy publishes its servers and starts
  // their forwarders in the order that connecting them one by one would.
  auto attempts = std::make_shared<std::vector<ConnectAttempt>>();
  attempts->reserve(servers_.size());
  for (const auto& record : servers_) attempts->push_back(ConnectAttempt{std::make_shared<UpstreamServer>(record, credentials_, oauth_)});
  auto browser_turn = std::make_shared<async::Mutex>();  // one browser page at a time for this run
  std::vector<async::TaskHandle> connects;  // abandoned with this run when it is cancelled
  connects.reserve(attempts->size());
  for (std::size_t i = 0; i < attempts->size(); ++i)
    connects.push_back(async::spawn(executor, connect_attempt(attempts, i, browser_turn), "upstream connect"));

  for (std::size_t i = 0; i < attempts->size(); ++i) {
    co_await connects[i].join();
    auto& attempt = (*attempts)[i];
    const ServerRecord& record = attempt.server->config;
    if (!attempt.outcome || !*attempt.outcome) {
      const std::string reason = attempt.outcome ? gateway_error_display(attempt.outcome->error())
                                                 : std::string("the connect did not finish");
      QM_ERROR(kProxyRequestTarget, "Failed to connect server {}: {}", record.id, reason);
      attempt.server.reset();  // with whatever it had started
      continue;
    }
    const std::string id = record.id;
    auto forwarder = async::spawn(executor, notification_forwarder_task(id, attempt.server, *run_sender),
                                  "notification forwarder");
    co_await connections_->insert_or_assign(id, std::move(attempt.server));
    tasks_.push_back(std::move(forwarder));
  }
  attempts.reset();
  run_sender.reset();  // the forwarders alone keep the queue open

  if (!notification_receiver_) co_return;
  auto receiver_end = std::move(*notification_receiver_);
  notification_receiver_.reset();
  tasks_.push_back(async::spawn(
      executor, notification_receiver_task(std::move(receiver_end), client_, registry_, connections_),
      "notification receiver"));
}

async::Task<Outcome> QuillMeshProxy::dispatch_message(json::Value message) {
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
  if (method == "tools/list") {
    auto tools = co_await registry_->list_tools();
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object, list_result("tools", std::move(tools)));
  }
  if (method == "prompts/list") {
    auto prompts = co_await registry_->list_prompts();
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object, list_result("prompts", std::move(prompts)));
  }
  if (method == "resources/list") {
    auto resources = co_await registry_->list_resources();
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object,
                                       list_result("resources", std::move(resources)));
  }
  if (method == "resources/templates/list") {
    auto templates = co_await registry_->list_resource_templates();
    co_return serialize_proxy_response(std::move(*id), ResultKind::Object,
                                       list_result("resourceTemplates", std::move(templates)));
  }
  co_return co_await handle_routed_request(std::move(message), registry_, connections_);
}

}  // namespace qm::gateway
