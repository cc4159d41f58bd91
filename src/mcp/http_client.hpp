// A pluggable HTTP client: the Streamable HTTP transport sends through this
// interface, so another client (one that adds authorization, say) can take
// the plain one's place or wrap it.
//
// The plain client (make_http_client) speaks HTTP/1.1 over TCP or TLS. TLS
// checks the server's certificate chain against the system's trust store and
// its name against the URL's host, and sends the host name (SNI). Idle
// connections are kept for reuse. Redirects are followed only when a request
// asks for it.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "mcp/error.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Adds a field (a name may occur more than once).
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name (names compare without letter case).
  const std::string* find(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  HttpRequest() = default;

  std::string method = "GET";
  std::string url;  // http:// or https://
  HttpHeaders headers;
  std::string body;
  // Bounds the wait for the response head (connecting included); none when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds each wait for data from the server: sending the request and
  // reading the head, then every read of the body. A server that stalls for
  // longer fails the wait with a Timeout error. None when absent.
  std::optional<std::chrono::milliseconds> read_timeout;
  // Redirects (301, 302, 303, 307, 308) followed before the answer is returned.
  int max_redirects = 0;
};

// The body of a response, read piece by piece.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // The next piece, or nullopt at the end of the body.
  virtual async::Task<Expected<std::optional<std::string>, TransportError>> read_some() = 0;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string url;  // the URL that answered (after redirects)
  std::unique_ptr<HttpBody> body;
};

struct HttpResult {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string url;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and returns once the response head has arrived; the
  // body is read from the response. Cancelling the wait or dropping the body
  // before its end closes the connection; a body that has ended (an empty
  // one, as a 202's) leaves it for reuse whether it was read or not.
  virtual async::Task<Expected<HttpResponse, TransportError>> send(HttpRequest request) = 0;

  // send() and the whole body, at most `max_body_bytes` of it (more is a Limit
  // error). The request's timeout then bounds the body as well.
  async::Task<Expected<HttpResult, TransportError>> fetch(HttpRequest request, std::size_t max_body_bytes);
};

// Reads the rest of a body, at most `max_bytes` (more is a Limit error).
async::Task<Expected<std::string, TransportError>> read_body(std::unique_ptr<HttpBody> body, std::size_t max_bytes);

struct HttpClientOptions {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  HttpClientOptions() = default;

  std::chrono::milliseconds connect_timeout{30000};
  std::size_t max_header_bytes = 64 * 1024;
  // Trusted certificates in addition to the system's (a PEM file), for tests
  // and private servers.
  std::optional<std::string> extra_ca_file;
  std::string user_agent = "qm-mcp/0.1";
  // Refuses every URL but https (redirect targets included) with an Http error.
  bool https_only = false;
  // Idle connections kept per host and how long they may idle.
  std::size_t max_idle_per_host = 4;
  std::chrono::milliseconds idle_timeout{60000};
};

std::shared_ptr<HttpClient> make_http_client(async::Executor executor, HttpClientOptions options = {});

// The standard reason phrase of a status ("Not Found" for 404); empty for a
// number that has none.
std::string_view standard_reason(int status);

}  // namespace qm::mcp
