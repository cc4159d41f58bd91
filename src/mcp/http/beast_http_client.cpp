// The plain HTTP client on Beast: HTTP/1.1 over TCP or TLS (OpenSSL), with a
// small pool of idle connections per host.
#include "mcp/http_client.hpp"

#include "core/close_on_exec.hpp"
#include "mcp/transport/child_process.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url_port.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <tuple>
#include <variant>

#define QM_LOG_MODULE_PATH "qm_mcp::http::beast_http_client"

namespace qm::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

// A body is read into a buffer of its own that starts small and doubles, up
// to the largest, each time a read fills it: a stream that waits for its next
// event (every session's GET) holds a few KiB, a large answer soon reads in
// large pieces.
constexpr std::size_t kFirstBodyChunk = 4 * 1024;
constexpr std::size_t kLargestBodyChunk = 64 * 1024;

// A cancelled wait unwinds the task (so that a time-out around it is seen as one).
void rethrow_cancellation(const boost::system::error_code& error) {
  // Other codes, success included, pass through, so callers still have to look at the error after
  // this call.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

// A tcp_stream reports beast::error::timeout when the deadline set with expires_after passes. That
// becomes Kind::Timeout, so callers can tell it from the other failures, which become Kind::Io
// with the system's text.
TransportError io_error(std::string_view what, const boost::system::error_code& error) {
  if (error == beast::error::timeout) {
    return TransportError(TransportError::Kind::Timeout, fmt::format("{}: timed out", what));
  }
  return TransportError(TransportError::Kind::Io, fmt::format("{}: {}", what, error.message()));
}

// Where a URL points.
struct Target {
  bool tls = false;
  bool ip_literal = false;
  std::string host;         // for resolving and certificate checks (IPv6 without brackets)
  std::string port;
  std::string host_header;  // Host: host[:port], IPv6 in brackets
  std::string path;         // origin form: path and query
  std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

Expected<Target, TransportError> parse_target(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return unexpected(TransportError(TransportError::Kind::Http, "invalid URL " + debug_quote(text)));
  }
  const urls::url_view& url = *parsed;
  Target out;
  if (url.scheme_id() == urls::scheme::https) {
    out.tls = true;
  } else if (url.scheme_id() != urls::scheme::http) {
    return unexpected(TransportError(TransportError::Kind::Http, "unsupported URL scheme " + debug_quote(url.scheme())));
  }
  if (!url.has_authority() || url.host_type() == urls::host_type::none || url.encoded_host().empty()) {
    return unexpected(TransportError(TransportError::Kind::Http, "URL without a host " + debug_quote(text)));
  }
  out.host = url.host_address();
  out.ip_literal = url.host_type() == urls::host_type::ipv4 || url.host_type() == urls::host_type::ipv6;
  const std::string default_port = out.tls ? "443" : "80";
  // As a number, as written: the resolver would take "76647" as 11111, and
  // Boost.URL takes "80junk" as 80 (written_url_port).
  const auto port = read_url_port(written_url_port(text).value_or(std::string_view()));
  // Two layers of optional: an empty outer one means the port could not be read, an empty inner
  // one means the URL names none and the scheme's default applies. Port 0 is refused because
  // nothing can be connected to there.
  if (!port || *port == 0) {
    return unexpected(TransportError(TransportError::Kind::Http, "invalid port in the URL " + debug_quote(text)));
  }
  out.port = *port ? std::to_string(**port) : default_port;
  const std::string host_text = url.host_type() == urls::host_type::ipv6 ? "[" + out.host + "]" : out.host;
  // The port is left out of the header when it is the scheme's default, even if the URL spells it
  // out.
  out.host_header = out.port == default_port ? host_text : host_text + ":" + out.port;
  out.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    out.path += '?';
    out.path += url.encoded_query();
  }
  return out;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 may have.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_field(const HttpHeaders::Field& field) {
  if (field.name.empty()) return false;
  for (unsigned char c : field.name) {
    if (!is_token_char(c)) return false;
  }
  // The length is given explicitly because a view made from the bare literal would stop before the
  // NUL. A CR or LF inside a value would end the field early and turn the rest into another header
  // line.
  return field.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection to one host, used by one request at a time.
struct Connection {
  std::string key;
  std::variant<beast::tcp_stream, TlsStream> stream;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;

  // Deadlines and the raw socket belong to the TCP stream, which for https lies beneath the TLS
  // layer, so both kinds of connection are handled alike through this.
  beast::tcp_stream& lowest() {
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) return *plain;
    return beast::get_lowest_layer(std::get<TlsStream>(stream));
  }

  // True when the peer has not closed an idle connection (nothing may be waiting on it).
  bool looks_alive() {
    char byte;
    // Peeks one byte without waiting or consuming it. Only "would block" means open and quiet: 0
    // means the peer has closed, and unread bytes mean something arrived that belongs to no
    // request, so both count as unusable.
    const auto received = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

using Parser = http::response_parser<http::buffer_body>;

// Writes the whole request, then parses only the response head. The arguments are pointers into
// the caller's objects, which have to outlive the task. Bytes that arrive behind the head stay in
// the buffer, so the body has to be read with the same buffer and parser.
template <class Stream>
async::Task<boost::system::error_code> write_then_read_head(Stream* stream, const http::request<http::string_body>* message,
                                                            beast::flat_buffer* buffer, Parser* parser) {
  auto [write_error, written] = co_await http::async_write(*stream, *message, asio::as_tuple(asio::use_awaitable));
  rethrow_cancellation(write_error);
  if (write_error) co_return write_error;
  auto [read_error, read] =
      co_await http::async_read_header(*stream, *buffer, *parser, asio::as_tuple(asio::use_awaitable));
  rethrow_cancellation(read_error);
  co_return read_error;
}

// Makes one parsing step of the body into the space the parser's buffer_body points at. The caller
// has to set that space before each call and to expect need_buffer when it is full.
template <class Stream>
async::Task<boost::system::error_code> read_some_of(Stream* stream, beast::flat_buffer* buffer, Parser* parser) {
  auto [error, read] = co_await http::async_read_some(*stream, *buffer, *parser, asio::as_tuple(asio::use_awaitable));
  rethrow_cancellation(error);
  co_return error;
}

async::Task<boost::system::error_code> send_and_read_head(Connection* connection,
                                                          const http::request<http::string_body>* message,
                                                          Parser* parser) {
  if (auto* plain = std::get_if<beast::tcp_stream>(&connection->stream)) {
    co_return co_await write_then_read_head(plain, message, &connection->buffer, parser);
  }
  co_return co_await write_then_read_head(&std::get<TlsStream>(connection->stream), message, &connection->buffer,
                                          parser);
}

async::Task<boost::system::error_code> read_body_piece(Connection* connection, Parser* parser) {
  if (auto* plain = std::get_if<beast::tcp_stream>(&connection->stream)) {
    co_return co_await read_some_of(plain, &connection->buffer, parser);
  }
  co_return co_await read_some_of(&std::get<TlsStream>(connection->stream), &connection->buffer, parser);
}

class BeastHttpClient;

class BeastBody final : public HttpBody {
 public:
  BeastBody(std::weak_ptr<BeastHttpClient> client, std::unique_ptr<Connection> connection,
            std::unique_ptr<Parser> parser, bool reusable, std::optional<std::chrono::milliseconds> read_timeout)
      : client_(std::move(client)),
        connection_(std::move(connection)),
        parser_(std::move(parser)),
        reusable_(reusable),
        read_timeout_(read_timeout) {}

  // A body that has all arrived (one that is empty, as a 202's is) leaves
  // its connection for the next request, read or not; one dropped part-way
  // closes it.
  ~BeastBody() override {
    // Tries to complete the body without any I/O, as a destructor cannot wait. After a full read
    // or a failure connection_ is already null and nothing is left to do.
    if (connection_ && ended_with_what_arrived()) finish();
  }
  BeastBody(const BeastBody&) = delete;
  BeastBody& operator=(const BeastBody&) = delete;

  async::Task<Expected<std::optional<std::string>, TransportError>> read_some() override;

 private:
  void finish();
  // Whether the body has ended, once what arrived with the head is parsed
  // (the last chunk of an empty chunked body, say); no read, no wait.
  bool ended_with_what_arrived();

  // Weak, so that a body still being read does not keep the client alive; finish() closes the
  // connection when the client has gone.
  std::weak_ptr<BeastHttpClient> client_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Parser> parser_;
  bool reusable_;
  // Limits each single read, not the whole body, so a long stream may go on as long as data keeps
  // coming in time.
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::unique_ptr<char[]> scratch_;  // what each read fills
  std::size_t scratch_size_ = 0;
};

// The TLS client context of every client that trusts the same extra
// certificates: loading the system's trust store is costly in time and
// memory, so it happens once, on the first https connection, and the context
// lives until the process ends. An SSL_CTX may serve connections on several
// threads at once.
asio::ssl::context& shared_tls_context(const std::optional<std::string>& extra_ca_file) {
  static std::mutex mutex;
  // Never destroyed: a connection may still use its context while statics go.
  static auto* contexts = new std::map<std::string, std::unique_ptr<asio::ssl::context>>();
  // The "+" keeps the entry of a given file apart from the one for the system store alone. Only
  // the path is the key, so a file changed later on disk is not loaded again.
  const std::string key = extra_ca_file ? "+" + *extra_ca_file : std::string();
  // Held while a context is being loaded, so several first connections at once wait for one load
  // instead of each doing their own.
  std::lock_guard lock(mutex);
  auto& slot = (*contexts)[key];
  if (!slot) {
    slot = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ignored;
    slot->set_default_verify_paths(ignored);
    if (extra_ca_file) slot->load_verify_file(*extra_ca_file, ignored);
    slot->set_verify_mode(asio::ssl::verify_peer);
    // The tls_client method negotiates the version with the server; this sets the floor, so TLS
    // 1.0 and 1.1 are not accepted.
    SSL_CTX_set_min_proto_version(slot->native_handle(), TLS1_2_VERSION);
  }
  return *slot;
}

class BeastHttpClient final : public HttpClient, public std::enable_shared_from_this<BeastHttpClient> {
 public:
  BeastHttpClient(async::Executor executor, HttpClientOptions options)
      : executor_(std::move(executor)), options_(std::move(options)) {
    ignore_sigpipe();
  }

  async::Task<Expected<HttpResponse, TransportError>> send(HttpRequest request) override {
    // Keeps the client alive across the awaits below, even if the caller lets go of it. This
    // requires the client to be owned by a shared_ptr, as make_http_client arranges.
    auto self = shared_from_this();
    for (int redirects = 0;; ++redirects) {
      auto target = parse_target(request.url);
      if (!target) co_return unexpected(std::move(target.error()));
      // Checked on every round of the loop, so a redirect from https to http is refused as well.
      if (options_.https_only && !target->tls) {
        co_return unexpected(
            TransportError(TransportError::Kind::Http, "refusing a URL that is not https: " + debug_quote(request.url)));
      }
      for (const auto& field : request.headers.fields()) {
        if (!valid_field(field)) {
          co_return unexpected(TransportError(TransportError::Kind::Http,
                                              "invalid header field " + debug_quote(field.name)));
        }
      }
      auto response = co_await exchange(*target, request);
      if (!response) co_return response;
      const int status = response->status;
      const std::string* location = response->headers.find("Location");
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      // Once the limit is used up the redirect itself is returned as the response, not an error.
      // With max_redirects 2, two hops are followed and a third 3xx answer goes to the caller;
      // with 0 the first one does.
      if (!redirect || !location || redirects >= request.max_redirects) {
        response->url = request.url;
        co_return response;
      }
      // Follow: resolve the location against the URL that answered.
      auto base = urls::parse_uri(request.url);
      auto reference = urls::parse_uri_reference(*location);
      if (!base || !reference) {
        co_return unexpected(TransportError(TransportError::Kind::Http, "invalid redirect location " +
                                                                            debug_quote(*location)));
      }
      urls::url next;
      if (!urls::resolve(*base, *reference, next)) {
        co_return unexpected(TransportError(TransportError::Kind::Http, "invalid redirect location " +
                                                                            debug_quote(*location)));
      }
      next.remove_fragment();
      auto next_target = parse_target(next.buffer());
      // Parsed here, before the next round does it again, because the origins have to be compared
      // while the old target is still known.
      if (!next_target) co_return unexpected(std::move(next_target.error()));
      // Credentials stay with the origin they were meant for.
      if (next_target->key() != target->key()) {
        request.headers.remove("Authorization");
        request.headers.remove("Cookie");
      }
      // A 303 turns any method into GET, while 301 and 302 do so only for POST. A 307 or 308
      // repeats the same method and body at the new place. Content-Type goes together with the
      // body it described.
      if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
        request.headers.remove("Content-Type");
      }
      request.url = std::string(next.buffer());
      response->body.reset();  // the connection goes with it
    }
  }

  // Called by a body that has ended, when no part of its response is left on the wire; otherwise
  // the next request would read the remains as its own answer. Bodies may end on other threads,
  // hence the lock.
  void release(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[connection->key];
    // Returning here destroys the connection and so closes it. A limit of 0 turns pooling off.
    if (idle.size() >= options_.max_idle_per_host) return;
    connection->idle_since = std::chrono::steady_clock::now();
    idle.push_back(std::move(connection));
  }

 private:
  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    // Takes the most recently used connection first, as it is the least likely to have timed out.
    // Those too old or closed by the peer are destroyed on the way, and nullptr tells the caller
    // to connect anew.
    while (!it->second.empty()) {
      auto connection = std::move(it->second.back());
      it->second.pop_back();
      if (now - connection->idle_since < options_.idle_timeout && connection->looks_alive()) return connection;
    }
    return nullptr;
  }

  // Resolves the name, tries the addresses in order until one connects and, for https, does the
  // handshake. The connection it returns is ready for a request but not in the pool; it gets there
  // through release() once a response has been read.
  async::Task<Expected<std::unique_ptr<Connection>, TransportError>> connect(const Target& target,
                                                                             std::chrono::milliseconds limit) {
    tcp::resolver resolver(executor_);
    boost::system::error_code resolve_error;
    tcp::resolver::results_type endpoints;
    if (target.ip_literal) {
      // An address as written needs no lookup: converted in place, without a
      // hand-over to the resolver's thread and back.
      endpoints = resolver.resolve(target.host, target.port,
                                   tcp::resolver::numeric_host | tcp::resolver::numeric_service, resolve_error);
    } else {
      std::tie(resolve_error, endpoints) =
          co_await resolver.async_resolve(target.host, target.port, tcp::resolver::numeric_service,
                                          asio::as_tuple(asio::use_awaitable));
      rethrow_cancellation(resolve_error);
    }
    if (resolve_error) co_return unexpected(io_error("resolving " + debug_quote(target.host), resolve_error));

    beast::tcp_stream socket(executor_);
    // Set once before the loop, so all the addresses share one limit instead of getting a full one
    // each.
    socket.expires_after(limit);
    // Each address in turn, on a socket opened close-on-exec first (a
    // connect on an unopened socket would open it without the mark).
    boost::system::error_code connect_error = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      boost::system::error_code ignored;
      // A failed attempt leaves its socket open, and the next address may be of another family
      // (IPv4 after IPv6), so each attempt starts with a new one.
      socket.socket().close(ignored);
      socket.socket().open(entry.endpoint().protocol(), connect_error);
      if (connect_error) continue;
      set_close_on_exec(socket.socket().native_handle());
      auto [error] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
      connect_error = error;
      rethrow_cancellation(connect_error);
      // A time-out ends the loop because the shared deadline has passed for the remaining
      // addresses too. After other errors the next address is tried, and the last error is the one
      // reported.
      if (!connect_error || connect_error == beast::error::timeout) break;
    }
    if (connect_error) co_return unexpected(io_error("connecting to " + target.host_header, connect_error));
    // Turns off Nagle's algorithm, which could hold back a small write until earlier data is
    // acknowledged.
    socket.socket().set_option(tcp::no_delay(true));

    // The variant needs some stream to start with, so an unconnected one stands in until the real
    // one is emplaced. As the connection lives on the heap, the references to its stream stay
    // valid when its unique_ptr is moved.
    auto connection = std::make_unique<Connection>(Connection{target.key(), beast::tcp_stream(executor_), {}, {}});
    if (!target.tls) {
      connection->stream.emplace<beast::tcp_stream>(std::move(socket));
      co_return connection;
    }
    auto& tls = connection->stream.emplace<TlsStream>(std::move(socket), shared_tls_context(options_.extra_ca_file));
    SSL* ssl = tls.native_handle();
    // Certificates list IP addresses separately from DNS names, so a literal is checked with the
    // IP call. Server name indication is sent for names only, as TLS does not allow an address
    // there. Without these calls the chain would be verified but not that it belongs to this host.
    if (target.ip_literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      SSL_set1_host(ssl, target.host.c_str());
    }
    auto [handshake_error] =
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    rethrow_cancellation(handshake_error);
    if (handshake_error) {
      // When the certificate was the reason, OpenSSL's verify result says why (expired, wrong
      // host), which is more precise than the general handshake error.
      const long verified = SSL_get_verify_result(ssl);
      if (verified != X509_V_OK) {
        co_return unexpected(TransportError(
            TransportError::Kind::Tls, fmt::format("TLS handshake with {} failed: certificate verify failed: {}",
                                                   target.host_header, X509_verify_cert_error_string(verified))));
      }
      co_return unexpected(TransportError(TransportError::Kind::Tls, fmt::format("TLS handshake with {} failed: {}",
                                                                                 target.host_header,
                                                                                 handshake_error.message())));
    }
    co_return connection;
  }

  http::request<http::string_body> build(const Target& target, const HttpRequest& request) {
    http::request<http::string_body> out;
    const auto verb = http::string_to_verb(request.method);
    // A method Beast does not know is sent by its text; passing verb::unknown to method() would
    // throw.
    if (verb == http::verb::unknown) {
      out.method_string(request.method);
    } else {
      out.method(verb);
    }
    out.target(target.path);
    out.version(11);
    out.set(http::field::host, target.host_header);
    if (!options_.user_agent.empty()) out.set(http::field::user_agent, options_.user_agent);
    for (const auto& field : request.headers.fields()) {
      // The Host header comes from the target, so a caller's own is ignored and cannot go stale
      // after a redirect to another host.
      if (iequals_ascii(field.name, "Host")) continue;
      // Uses insert rather than set, so that a field given several times is sent several times.
      out.insert(field.name, field.value);
    }
    out.body() = request.body;
    // prepare_payload sets the length header. An empty POST thereby says Content-Length: 0, which
    // servers may insist on, while a GET without a body gets no such header.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      out.prepare_payload();
    }
    return out;
  }

  // One request on one connection: a pooled one when there is one (tried
  // again on a new connection when the server had closed it), else a new one.
  async::Task<Expected<HttpResponse, TransportError>> exchange(Target target, const HttpRequest& request) {
    const auto limit = request.timeout.value_or(std::chrono::milliseconds(0));
    const auto message = build(target, request);
    // Runs at most twice: only attempt 0 may take a pooled connection, and only a reused
    // connection can be found stale, so a failure on the new one is returned.
    for (int attempt = 0;; ++attempt) {
      auto connection = attempt == 0 ? take_idle(target.key()) : nullptr;
      const bool reused = connection != nullptr;
      if (!connection) {
        auto connect_limit = options_.connect_timeout;
        // The shorter limit wins: a connect_timeout of 10 s with a request timeout of 3 s allows 3
        // s for connecting.
        if (request.timeout && *request.timeout < connect_limit) connect_limit = *request.timeout;
        auto made = co_await connect(target, connect_limit);
        if (!made) co_return unexpected(std::move(made.error()));
        connection = std::move(*made);
      }
      auto& lowest = connection->lowest();
      // Replaces the deadline left over from connecting, which would otherwise strike in the
      // middle of the exchange. The request's timeout starts anew here and covers sending the
      // request and receiving the head.
      if (request.timeout) {
        lowest.expires_after(limit);
      } else {
        lowest.expires_never();
      }
      auto parser = std::make_unique<Parser>();
      parser->header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
      // Beast's default limit would break off long bodies and endless event streams. The body is
      // handed on piece by piece, so its total size does not have to fit in memory.
      parser->body_limit(boost::none);
      boost::system::error_code error;
      auto head_read = send_and_read_head(connection.get(), &message, parser.get());
      if (request.read_timeout) {
        // Cancelled on time-out; the connection goes with it.
        auto finished = co_await async::with_timeout(std::move(head_read), *request.read_timeout);
        if (!finished) {
          co_return unexpected(TransportError(TransportError::Kind::Timeout,
                                              fmt::format("{} {}: timed out", request.method, target.host_header)));
        }
        error = *finished;
      } else {
        error = co_await std::move(head_read);
      }
      if (error) {
        // The server may close an idle connection just after looks_alive() has passed it. These
        // codes on a reused connection are taken as that case, and the request goes out again on a
        // new one.
        const bool stale = reused && (error == http::error::end_of_stream || error == asio::error::eof ||
                                      error == asio::error::connection_reset || error == asio::error::broken_pipe);
        if (stale) continue;
        if (error == http::error::header_limit) {
          co_return unexpected(TransportError(TransportError::Kind::Limit,
                                              fmt::format("the response head exceeds {} bytes", options_.max_header_bytes)));
        }
        co_return unexpected(io_error(fmt::format("{} {}", request.method, target.host_header), error));
      }
      // The deadline is lifted before the body is read, so that a long-lived stream is not cut off
      // by it; read_timeout alone limits the body's reads.
      lowest.expires_never();

      HttpResponse response;
      const auto& head = parser->get();
      response.status = static_cast<int>(head.result_int());
      response.reason = std::string(head.reason());
      // Names and values are copied, as the head belongs to the parser, which moves into the body
      // below.
      for (const auto& field : head) response.headers.add(std::string(field.name_string()), std::string(field.value()));
      // An answer to HEAD may announce a length for a body that never comes, so its connection is
      // not kept.
      const bool reusable = head.keep_alive() && request.method != "HEAD";
      response.body = std::make_unique<BeastBody>(weak_from_this(), std::move(connection), std::move(parser), reusable,
                                                  request.read_timeout);
      co_return response;
    }
  }

  async::Executor executor_;
  HttpClientOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

// Gives one piece per call and an empty optional at the end. Once the body has ended or failed
// connection_ is null, and further calls return the empty optional at once.
async::Task<Expected<std::optional<std::string>, TransportError>> BeastBody::read_some() {
  while (connection_) {
    // Checked before reading, so a body that was completed by the previous piece ends here without
    // waiting on the socket.
    if (parser_->is_done()) {
      finish();
      break;
    }
    // Read into one buffer of the body's own, neither allocated nor cleared
    // per read; only what came is copied out.
    if (!scratch_) {
      scratch_size_ = kFirstBodyChunk;
      scratch_ = std::make_unique_for_overwrite<char[]>(scratch_size_);
    }
    // Beast writes at data and lowers size to the space left, so both have to be set again before
    // each read. With 4096 bytes offered and 3996 left over, 100 were received.
    auto& body = parser_->get().body();
    body.data = scratch_.get();
    body.size = scratch_size_;
    boost::system::error_code error;
    auto read = read_body_piece(connection_.get(), parser_.get());
    if (read_timeout_) {
      // Cancelled on time-out; the connection goes with it.
      auto finished = co_await async::with_timeout(std::move(read), *read_timeout_);
      if (!finished) {
        connection_.reset();
        co_return unexpected(TransportError(TransportError::Kind::Timeout, "reading the response body: timed out"));
      }
      error = *finished;
    } else {
      error = co_await std::move(read);
    }
    const std::size_t received = scratch_size_ - body.size;
    // need_buffer only says that the space is full while more of the body is to come, so it counts
    // as success.
    if (error && error != http::error::need_buffer) {
      connection_.reset();
      if (error == http::error::partial_message || error == http::error::end_of_stream) {
        co_return unexpected(TransportError(TransportError::Kind::Closed, "the connection closed inside the response body"));
      }
      co_return unexpected(io_error("reading the response body", error));
    }
    // A step may parse only framing, such as a chunk's size line or the end of the message. An
    // empty piece would tell the caller nothing, so the loop checks for the end and reads on.
    if (received == 0) continue;
    std::optional<std::string> piece(std::in_place, scratch_.get(), received);
    // Has to come after the piece is copied out, as the old buffer is freed here. Reads that keep
    // filling it go from 4 to 8, 16, 32 and 64 KiB; one that does not fill it leaves the size
    // alone.
    if (received == scratch_size_ && scratch_size_ < kLargestBodyChunk) {
      scratch_size_ *= 2;
      scratch_ = std::make_unique_for_overwrite<char[]>(scratch_size_);
    }
    co_return piece;
  }
  co_return std::optional<std::string>();
}

bool BeastBody::ended_with_what_arrived() {
  auto& buffer = connection_->buffer;
  // Lets put() go on into the body; a parser that has just read a head stops before it. An empty
  // chunked body's "0\r\n\r\n" that came with the head is consumed here, and the connection can be
  // kept.
  parser_->eager(true);
  // No place for body bytes: a body with content is not ended here.
  auto& body = parser_->get().body();
  body.data = nullptr;
  body.size = 0;
  while (!parser_->is_done() && buffer.size() > 0) {
    boost::system::error_code error;
    const std::size_t used = parser_->put(buffer.data(), error);
    buffer.consume(used);
    // With no place to store content the parser reports need_buffer, which ends the loop. No
    // progress ends it too, since an incomplete chunk line would otherwise be offered forever.
    if (error || used == 0) break;
  }
  return parser_->is_done();
}

void BeastBody::finish() {
  // Moved out first, so that connection_ is null from here on and neither read_some() nor the
  // destructor ends the body a second time. If it is not handed to a living client, the local
  // closes the connection on return.
  auto connection = std::move(connection_);
  if (!reusable_) return;
  if (auto client = client_.lock()) client->release(std::move(connection));
}

}  // namespace

std::shared_ptr<HttpClient> make_http_client(async::Executor executor, HttpClientOptions options) {
  // It has to be make_shared, since send() and exchange() use shared_from_this and weak_from_this.
  return std::make_shared<BeastHttpClient>(std::move(executor), std::move(options));
}

std::string_view standard_reason(int status) {
  // A negative number would turn into a huge one in the cast below, so it gets the same empty
  // answer as an unknown status.
  if (status < 0) return {};
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return {};
  return http::obsolete_reason(known);
}

}  // namespace qm::mcp
