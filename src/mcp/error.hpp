// Failures of the MCP client library, as values.
//
//  - TransportError: why a transport could not carry a message. It is one
//    link of a chain: each link may name the failure that caused it, so a
//    caller can look through the chain (for example for the HTTP 401 that
//    carries a server's WWW-Authenticate value).
//  - ServiceError: how one request of a running client failed.
//  - InitializeError: how the initialize handshake failed.
#pragma once

#include "core/json/value.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

// A JSON-RPC error object: code, message and optional data.
struct ErrorData {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;

  // "{code}: {message}", followed directly by "({data})" in compact JSON when there is data.
  std::string to_string() const;
  json::Value to_json() const;
  // nullopt unless `value` is an object with an integer "code" and a string "message".
  static std::optional<ErrorData> from_json(const json::Value& value);
};

// JSON-RPC error codes.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

class TransportError {
 public:
  enum class Kind {
    Spawn,                  // the child process could not be started
    Io,                     // reading or writing failed (pipes, sockets, name resolution)
    Tls,                    // TLS handshake or certificate check failed
    Http,                   // a malformed or unexpected HTTP exchange
    Status,                 // the server answered with an HTTP error status
    AuthRequired,           // HTTP 401: the server demands authorization
    AuthorizationRequired,  // the OAuth layer has no usable access token
    SessionExpired,         // HTTP 404 for a known session
    Limit,                  // the peer exceeded a size limit
    Protocol,               // the peer broke the transport's framing
    Closed,                 // the connection or the process has ended
    Unread,                 // the peer read nothing of a message for the transport's stall time
    Timeout,
  };

  TransportError(Kind kind, std::string message);

  // HTTP 401; `www_authenticate` is the header's value (absent when the answer had none).
  static TransportError auth_required(std::optional<std::string> www_authenticate);
  // The OAuth layer's refusal to send a request without an access token.
  static TransportError authorization_required();

  // This error as the cause of a new one.
  TransportError wrap(Kind kind, std::string message) const;

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The HTTP status of Status, AuthRequired and SessionExpired errors.
  std::optional<int> status() const { return status_; }
  void set_status(int status) { status_ = status; }
  // The WWW-Authenticate value carried by an AuthRequired error.
  const std::optional<std::string>& www_authenticate() const { return www_authenticate_; }
  const TransportError* source() const { return source_.get(); }

  // The messages of the whole chain joined by ": ".
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
  std::optional<int> status_;
  std::optional<std::string> www_authenticate_;
  std::shared_ptr<const TransportError> source_;
};

class ServiceError {
 public:
  enum class Kind {
    Mcp,                 // the server answered with a JSON-RPC error
    TransportSend,       // the request could not be sent
    TransportClosed,     // the connection ended before the answer
    UnexpectedResponse,  // the answer was not a result of the expected kind
    InvalidPaging,       // a listing repeated a cursor or paged without end
    Cancelled,           // the client was cancelled
  };

  static ServiceError mcp(ErrorData data);
  static ServiceError transport_send(TransportError error);
  static ServiceError transport_closed();
  static ServiceError unexpected_response();
  static ServiceError invalid_paging(std::string detail);
  static ServiceError cancelled(std::optional<std::string> reason);

  Kind kind() const { return kind_; }
  const ErrorData* error_data() const { return data_ ? &*data_ : nullptr; }
  const TransportError* transport_error() const { return transport_ ? &*transport_ : nullptr; }
  const std::optional<std::string>& reason() const { return text_; }

  // "Mcp error: {code}: {message}({data})", "Transport send error: {}", "Transport closed",
  // "Unexpected response type", "Invalid paging: {}", "task cancelled for reason {}" ("<unknown>").
  std::string to_string() const;

 private:
  explicit ServiceError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<ErrorData> data_;
  std::optional<TransportError> transport_;
  std::optional<std::string> text_;
};

class InitializeError {
 public:
  enum class Kind {
    TransportSend,       // a handshake message could not be sent
    ConnectionClosed,    // the connection ended before the initialize result
    Server,              // the server answered initialize with a JSON-RPC error
    UnexpectedResponse,  // the answer was not an initialize result
    UnsupportedVersion,  // the server chose a protocol revision this library does not speak
    Timeout,             // no answer within the handshake's time limit
    Cancelled,
  };
  enum class Step { SendInitialize, ReceiveInitialize, SendInitialized };

  static InitializeError transport_send(Step step, std::string transport, TransportError cause);
  static InitializeError connection_closed(std::string transport, std::optional<TransportError> cause);
  static InitializeError server(ErrorData data);
  static InitializeError unexpected_response(std::string detail);
  static InitializeError unsupported_version(std::string version);
  static InitializeError timeout(std::chrono::milliseconds limit);
  static InitializeError cancelled();

  Kind kind() const { return kind_; }
  Step step() const { return step_; }
  const std::string& transport() const { return transport_; }
  // The transport's failure (TransportSend; ConnectionClosed when the transport said why).
  const TransportError* transport_error() const { return cause_ ? &*cause_ : nullptr; }
  const ErrorData* error_data() const { return data_ ? &*data_ : nullptr; }

  std::string to_string() const;

 private:
  explicit InitializeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  Step step_ = Step::ReceiveInitialize;
  std::string transport_;
  std::optional<TransportError> cause_;
  std::optional<ErrorData> data_;
  std::string detail_;
};

}  // namespace qm::mcp
