/*
 * Keeps a header list that matches names without regard to letter case, and turns a streamed
 * response into one held in memory. Fetching sends the request, drains the body under a byte
 * limit, then moves status, headers and text into one result. An error from either step ends the
 * exchange and is handed on as it came.
 */
#include "mcp/http_client.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

namespace qm::mcp {

void HttpHeaders::add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void HttpHeaders::set(std::string name, std::string value) {
  // Must run before the move below, while name still holds its text. The new field goes to the end
  // of the list.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals_ascii(field.name, name); });
}

const std::string* HttpHeaders::find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (iequals_ascii(field.name, name)) return &field.value;
  }
  return nullptr;
}

async::Task<Expected<std::string, TransportError>> read_body(std::unique_ptr<HttpBody> body, std::size_t max_bytes) {
  std::string out;
  for (;;) {
    auto piece = co_await body->read_some();
    if (!piece) co_return unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    // Tested before appending, so out never grows past the limit: with max_bytes 10 and 8 held, a
    // piece of 2 passes and a piece of 3 fails.
    if (out.size() + (*piece)->size() > max_bytes) {
      co_return unexpected(
          TransportError(TransportError::Kind::Limit, fmt::format("the response body exceeds {} bytes", max_bytes)));
    }
    out += **piece;
  }
}

async::Task<Expected<HttpResult, TransportError>> HttpClient::fetch(HttpRequest request, std::size_t max_body_bytes) {
  const auto timeout = request.timeout;
  // Captures nothing: client, request and limit are parameters, which the coroutine frame keeps
  // across suspensions.
  auto exchange = [](HttpClient* client, HttpRequest request,
                     std::size_t limit) -> async::Task<Expected<HttpResult, TransportError>> {
    auto response = co_await client->send(std::move(request));
    if (!response) co_return unexpected(std::move(response.error()));
    auto body = co_await read_body(std::move(response->body), limit);
    if (!body) co_return unexpected(std::move(body.error()));
    co_return HttpResult{response->status, std::move(response->reason), std::move(response->headers),
                         std::move(response->url), std::move(*body)};
  };
  if (!timeout) co_return co_await exchange(this, std::move(request), max_body_bytes);
  // One bound for the whole exchange, body included.
  request.timeout.reset();
  auto done = co_await async::with_timeout(exchange(this, std::move(request), max_body_bytes), *timeout);
  // An empty outer result means the time ran out; otherwise the inner one holds the exchange's own
  // value or error.
  if (!done) {
    co_return unexpected(
        TransportError(TransportError::Kind::Timeout, fmt::format("no complete response within {} ms", timeout->count())));
  }
  co_return std::move(*done);
}

}  // namespace qm::mcp
