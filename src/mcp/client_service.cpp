/*
 * Forwards a client's calls to the shared session and checks the shape of each answer before the
 * caller sees it. A connection starts in serve_client(), which creates the session, starts its
 * tasks and wraps it in a RunningClient only after a successful handshake. From then on typed
 * calls and listings build their params, go through Session::request() and reduce a malformed
 * result to an unexpected_response error, while errors of the request itself pass through as they
 * are. The tasks returned share ownership of the session instead of referring to the
 * RunningClient.
 */
#include "mcp/client_service.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp/client_session.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <set>
#include <vector>

#define QM_LOG_MODULE_PATH "qm_mcp::client_service"

namespace qm::mcp {

namespace {

using Session = RunningClient::Session;

// A missing member and one of another type both give nullopt. For InitializeResult this means that
// "instructions": 5 is read as no instructions, while a "name" or "version" that is not a string
// fails the result.
std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The default hooks do nothing, so a handler overrides just the notifications it cares about;
// client_info() is the one it must supply.
async::Task<void> ClientHandler::on_resource_updated(json::Value) { co_return; }
async::Task<void> ClientHandler::on_resource_list_changed() { co_return; }
async::Task<void> ClientHandler::on_tool_list_changed() { co_return; }
async::Task<void> ClientHandler::on_prompt_list_changed() { co_return; }
async::Task<void> ClientHandler::on_cancelled(json::Value) { co_return; }
async::Task<void> ClientHandler::on_progress(json::Value) { co_return; }
async::Task<void> ClientHandler::on_logging_message(json::Value) { co_return; }

// Stops at the first problem and returns its description, which the handshake puts into its
// unexpected_response error.
Expected<InitializeResult, std::string> InitializeResult::from_json(json::Value value) {
  if (!value.is_object()) return unexpected(std::string("the result is not an object"));
  InitializeResult out;
  auto version = value.find("protocolVersion");
  if (version == value.end() || !version->is_string()) {
    return unexpected(std::string("\"protocolVersion\" is missing or not a string"));
  }
  out.protocol_version = version->get<std::string>();
  auto capabilities = value.find("capabilities");
  if (capabilities == value.end() || !capabilities->is_object()) {
    return unexpected(std::string("\"capabilities\" is missing or not an object"));
  }
  auto declared = ServerCapabilities::from_json(*capabilities);
  if (!declared) return unexpected("\"capabilities\": " + declared.error());
  out.capabilities = std::move(*declared);
  auto info = value.find("serverInfo");
  // The test for an object comes before the lookups, as optional_text() expects an object to
  // search in.
  if (info == value.end() || !info->is_object() || !optional_text(*info, "name") || !optional_text(*info, "version")) {
    return unexpected(std::string("\"serverInfo\" needs a \"name\" and a \"version\""));
  }
  // Copied, not moved, because `raw` has to keep the whole result, serverInfo included.
  out.server_info = *info;
  out.instructions = optional_text(value, "instructions");
  // This move has to stay last: `version`, `capabilities` and `info` are iterators into `value`,
  // and `instructions` is read from it just above.
  out.raw = std::move(value);
  return out;
}

// `session` must not be null, as the methods and the destructor dereference it without a check.
RunningClient::RunningClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}

// Does not wait for the transport to close. Requests in flight and the session's tasks hold the
// session too, so dropping this pointer alone would not end the connection.
RunningClient::~RunningClient() { session_->release(); }

// The pointer refers into the session and is valid only as long as that lives. It is not null on a
// client from serve_client(), since a handshake succeeds only after storing the peer.
const InitializeResult* RunningClient::peer_info() const { return session_->peer ? &*session_->peer : nullptr; }

const std::shared_ptr<ClientHandler>& RunningClient::handler() const { return session_->handler; }

// Leaves the session's `initialize` flag at false, so a request made here is not recorded as the
// handshake's, and giving it up can be announced to the server.
async::Task<Expected<json::Value, ServiceError>> RunningClient::request(std::string method,
                                                                        std::optional<json::Value> params) {
  return Session::request(session_, std::move(method), std::move(params));
}

async::Task<Expected<void, ServiceError>> RunningClient::notify(std::string method, std::optional<json::Value> params) {
  return Session::notify(session_, std::move(method), std::move(params));
}

namespace {

// Fetches one page: `key` names the array in the result that holds the items. What is wrong with
// the array or its items goes to the debug log, while the caller gets a plain unexpected_response.
template <class Item>
async::Task<Expected<Page<Item>, ServiceError>> list_page(std::shared_ptr<Session> self, std::string method,
                                                         const char* key, std::optional<std::string> cursor) {
  std::optional<json::Value> params;
  if (cursor) params = json::Value{{"cursor", std::move(*cursor)}};
  // `method` is copied into the call, not moved, because the log lines below still use it.
  auto result = co_await Session::request(self, method, std::move(params));
  if (!result) co_return unexpected(std::move(result.error()));
  auto items = result->is_object() ? result->find(key) : result->end();
  if (!result->is_object() || items == result->end() || !items->is_array()) {
    QM_DEBUG(kClientTarget, "The {} result has no \"{}\" array", method, key);
    co_return unexpected(ServiceError::unexpected_response());
  }
  Page<Item> page;
  // Only the array is moved out of the result; the object around it stays intact, so nextCursor
  // can still be read afterwards.
  auto read = items_from_json<Item>(std::move(*items));
  if (!read) {
    QM_DEBUG(kClientTarget, "Unreadable {} result: {}", method, read.error());
    co_return unexpected(ServiceError::unexpected_response());
  }
  page.items = std::move(*read);
  // An absent nextCursor and a null one both mean the last page. Any other value that is not a
  // string fails the page, though its items were readable.
  if (auto next = result->find("nextCursor"); next != result->end() && !next->is_null()) {
    if (!next->is_string()) co_return unexpected(ServiceError::unexpected_response());
    page.next_cursor = next->template get<std::string>();
  }
  co_return page;
}

// Asks for the pages one after another, as each cursor comes from the page before. The listing is
// all or nothing: a failure on a later page discards the items gathered so far.
template <class Item>
async::Task<Expected<std::vector<Item>, ServiceError>> list_all(std::shared_ptr<Session> self, std::string method,
                                                                const char* key) {
  std::vector<Item> all;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (std::size_t pages = 0;; ++pages) {
    // Checked before the fetch, so the page over the limit is not requested. With max_list_pages =
    // 2 the rounds 0 and 1 fetch, and a second page that still has a cursor fails the listing in
    // round 2.
    if (pages == self->options.max_list_pages) {
      co_return unexpected(
          ServiceError::invalid_paging(fmt::format("more than {} pages", self->options.max_list_pages)));
    }
    auto page = co_await list_page<Item>(self, method, key, std::move(cursor));
    if (!page) co_return unexpected(std::move(page.error()));
    for (auto& item : page->items) all.push_back(std::move(item));
    if (!page->next_cursor) co_return all;
    // Compares with every cursor seen in this listing, not just the previous one, so longer cycles
    // end too: cursors "a", "b", "a" fail after the third page. The string is copied into the set
    // here, before the move below.
    if (!seen.insert(*page->next_cursor).second) {
      co_return unexpected(
          ServiceError::invalid_paging("the server repeated the cursor " + debug_quote(*page->next_cursor)));
    }
    cursor = std::move(page->next_cursor);
  }
}

// A result that must be an object holding `key` as an array.
async::Task<Expected<json::Value, ServiceError>> typed(async::Task<Expected<json::Value, ServiceError>> call,
                                                       const char* key) {
  auto result = co_await std::move(call);
  if (!result) co_return result;
  // A null `key` asks for an object and nothing more, as call_tool() does. contains() has to come
  // first, because operator[] on a mutable object would insert a missing member.
  if (!result->is_object() || (key && !(result->contains(key) && (*result)[key].is_array()))) {
    co_return unexpected(ServiceError::unexpected_response());
  }
  co_return result;
}

// {"name": name[, "arguments": arguments]}, the values moved in (an
// initializer list would copy them).
json::Value named_params(std::string_view key, std::string name, std::optional<json::Value> arguments) {
  // Created as an object explicitly, since get_ref below throws for a value of another type. `key`
  // need not be "name": read_resource() passes "uri" and no arguments, which gives {"uri": uri}.
  json::Value params(json::Value::value_t::object);
  auto& members = params.get_ref<json::Object&>();
  members.emplace(key, std::move(name));
  if (arguments) members.emplace("arguments", std::move(*arguments));
  return params;
}

}  // namespace

// "arguments" is sent on every call, because the parameter is a value and not an optional;
// get_prompt() leaves the member out when it has none.
async::Task<Expected<json::Value, ServiceError>> RunningClient::call_tool(std::string name, json::Value arguments) {
  return typed(Session::request(session_, "tools/call", named_params("name", std::move(name), std::move(arguments))),
               nullptr);
}

async::Task<Expected<json::Value, ServiceError>> RunningClient::get_prompt(std::string name,
                                                                           std::optional<json::Value> arguments) {
  return typed(Session::request(session_, "prompts/get", named_params("name", std::move(name), std::move(arguments))),
               "messages");
}

async::Task<Expected<json::Value, ServiceError>> RunningClient::read_resource(std::string uri) {
  return typed(Session::request(session_, "resources/read", named_params("uri", std::move(uri), std::nullopt)),
               "contents");
}

async::Task<Expected<Page<Tool>, ServiceError>> RunningClient::list_tools(std::optional<std::string> cursor) {
  return list_page<Tool>(session_, "tools/list", "tools", std::move(cursor));
}

async::Task<Expected<Page<Prompt>, ServiceError>> RunningClient::list_prompts(std::optional<std::string> cursor) {
  return list_page<Prompt>(session_, "prompts/list", "prompts", std::move(cursor));
}

async::Task<Expected<Page<Resource>, ServiceError>> RunningClient::list_resources(std::optional<std::string> cursor) {
  return list_page<Resource>(session_, "resources/list", "resources", std::move(cursor));
}

// The array's name cannot be derived from the method: "resources/templates/list" answers with
// "resourceTemplates". A wrong key would turn each good answer into unexpected_response.
async::Task<Expected<Page<ResourceTemplate>, ServiceError>> RunningClient::list_resource_templates(
    std::optional<std::string> cursor) {
  return list_page<ResourceTemplate>(session_, "resources/templates/list", "resourceTemplates", std::move(cursor));
}

async::Task<Expected<std::vector<Tool>, ServiceError>> RunningClient::list_all_tools() {
  return list_all<Tool>(session_, "tools/list", "tools");
}

async::Task<Expected<std::vector<Prompt>, ServiceError>> RunningClient::list_all_prompts() {
  return list_all<Prompt>(session_, "prompts/list", "prompts");
}

async::Task<Expected<std::vector<Resource>, ServiceError>> RunningClient::list_all_resources() {
  return list_all<Resource>(session_, "resources/list", "resources");
}

async::Task<Expected<std::vector<ResourceTemplate>, ServiceError>> RunningClient::list_all_resource_templates() {
  return list_all<ResourceTemplate>(session_, "resources/templates/list", "resourceTemplates");
}

// The reason is stored before the shutdown starts, because begin_shutdown() fills an empty `end`
// with transport_closed. A connection that has already ended keeps its first reason. The block
// releases the lock, which begin_shutdown() takes itself. Unlike release(), this does not abort
// the dispatcher.
void RunningClient::cancel(std::optional<std::string> reason) {
  {
    MutexLock lock(session_->mutex);
    if (!session_->end) session_->end = ServiceError::cancelled(std::move(reason));
  }
  session_->begin_shutdown();
}

// Looks at `end`, which is set before the transport is closed, so true does not mean that the
// closing has finished.
bool RunningClient::is_closed() const {
  MutexLock lock(session_->mutex);
  return session_->end.has_value();
}

async::Task<Expected<std::shared_ptr<RunningClient>, InitializeError>> serve_client(
    std::shared_ptr<ClientHandler> handler, std::unique_ptr<Transport> transport, ClientOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, std::move(handler), std::move(transport), options);
  session->start();
  // Abandoned part-way (the caller's task cancelled): whatever was started goes.
  struct Abandon {
    std::shared_ptr<Session> session;
    ~Abandon() {
      if (session) session->release();
    }
  } abandon{session};

  // If the caller's task is cancelled during this wait, leaving the coroutine destroys `abandon`,
  // whose copy of the pointer releases the session.
  auto done = co_await Session::handshake(session);
  // Disarms the guard before either outcome: on success the session must live on, and the
  // RunningClient's destructor takes over the duty to release it; on failure the next step
  // releases it and waits for the transport to close.
  abandon.session.reset();
  if (!done) {
    co_await Session::release_and_wait(session);
    co_return unexpected(std::move(done.error()));
  }
  co_return std::make_shared<RunningClient>(std::move(session));
}

}  // namespace qm::mcp
