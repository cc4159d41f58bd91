/*
 * Builds, links and prints the failure values that the client library returns. Static factory
 * functions set the kind and only the optional fields that belong to it, and the to_string methods
 * then switch on that kind and dereference those fields unchecked, so factory and switch case have
 * to change together. Transport failures nest: one can be wrapped as the cause of another, or
 * stored inside a service or initialize error, and its whole chain is printed there. JSON-RPC
 * error objects convert to and from JSON here too, with parsing strict about types and ranges.
 */
#include "mcp/error.hpp"

#include "core/json/writer.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace qm::mcp {

std::string ErrorData::to_string() const {
  std::string out = fmt::format("{}: {}", code, message);
  if (data) {
    out += '(';
    json::write_compact(*data, out);
    out += ')';
  }
  return out;
}

json::Value ErrorData::to_json() const {
  json::Value out = json::Value::object();
  out["code"] = code;
  out["message"] = message;
  // The member is left out entirely when there is no data, rather than written as null.
  if (data) out["data"] = *data;
  return out;
}

std::optional<ErrorData> ErrorData::from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = value.find("code");
  auto message = value.find("message");
  if (code == value.end() || message == value.end() || !message->is_string()) return std::nullopt;
  if (!code->is_number_integer()) return std::nullopt;
  // Read in 64 bits first, so that a code outside the 32-bit range is refused instead of
  // truncated: 4294967296 would otherwise become 0.
  const auto wide = code->get<std::int64_t>();
  if (wide < INT32_MIN || wide > INT32_MAX) return std::nullopt;
  ErrorData out;
  out.code = static_cast<std::int32_t>(wide);
  out.message = message->get<std::string>();
  // A "data" member that is present but null is kept as a JSON null, so to_json writes it out
  // again; only a missing one leaves the optional empty.
  if (auto data = value.find("data"); data != value.end()) out.data = *data;
  return out;
}

TransportError::TransportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

TransportError TransportError::auth_required(std::optional<std::string> www_authenticate) {
  TransportError out(Kind::AuthRequired, "Auth required: the server answered HTTP 401 Unauthorized");
  out.status_ = 401;
  out.www_authenticate_ = std::move(www_authenticate);
  return out;
}

TransportError TransportError::authorization_required() {
  return TransportError(Kind::AuthorizationRequired, "Authorization required: no usable access token");
}

// Copies this error into a shared, constant link, so the original stays usable and copies of the
// new error share the chain. Status and WWW-Authenticate value are not carried outward: a caller
// finds them by walking source().
TransportError TransportError::wrap(Kind kind, std::string message) const {
  TransportError out(kind, std::move(message));
  out.source_ = std::make_shared<const TransportError>(*this);
  return out;
}

std::string TransportError::to_string() const {
  std::string out = message_;
  // Runs from the outermost error to the root cause, so an error "a" wrapping "b" wrapping "c"
  // prints as "a: b: c".
  for (const TransportError* link = source(); link; link = link->source()) {
    out += ": ";
    out += link->message();
  }
  return out;
}

ServiceError ServiceError::mcp(ErrorData data) {
  ServiceError out(Kind::Mcp);
  out.data_ = std::move(data);
  return out;
}

ServiceError ServiceError::transport_send(TransportError error) {
  ServiceError out(Kind::TransportSend);
  out.transport_ = std::move(error);
  return out;
}

ServiceError ServiceError::transport_closed() { return ServiceError(Kind::TransportClosed); }

ServiceError ServiceError::unexpected_response() { return ServiceError(Kind::UnexpectedResponse); }

ServiceError ServiceError::invalid_paging(std::string detail) {
  ServiceError out(Kind::InvalidPaging);
  out.text_ = std::move(detail);
  return out;
}

ServiceError ServiceError::cancelled(std::optional<std::string> reason) {
  ServiceError out(Kind::Cancelled);
  out.text_ = std::move(reason);
  return out;
}

std::string ServiceError::to_string() const {
  switch (kind_) {
    // The dereferences here and in the next case rely on mcp() and transport_send() having filled
    // the matching optional; the private constructor leaves these factories as the way to make
    // such a kind.
    case Kind::Mcp: return "Mcp error: " + data_->to_string();
    case Kind::TransportSend: return "Transport send error: " + transport_->to_string();
    case Kind::TransportClosed: return "Transport closed";
    case Kind::UnexpectedResponse: return "Unexpected response type";
    case Kind::InvalidPaging: return "Invalid paging: " + text_.value_or("");
    case Kind::Cancelled: return "task cancelled for reason " + text_.value_or("<unknown>");
  }
  return "Unknown error";
}

InitializeError InitializeError::transport_send(Step step, std::string transport, TransportError cause) {
  InitializeError out(Kind::TransportSend);
  out.step_ = step;
  out.transport_ = std::move(transport);
  out.cause_ = std::move(cause);
  return out;
}

// Sets no step, so step() keeps its default, ReceiveInitialize, and the printed text says "waiting
// for the initialize result".
InitializeError InitializeError::connection_closed(std::string transport, std::optional<TransportError> cause) {
  InitializeError out(Kind::ConnectionClosed);
  out.transport_ = std::move(transport);
  out.cause_ = std::move(cause);
  return out;
}

InitializeError InitializeError::server(ErrorData data) {
  InitializeError out(Kind::Server);
  out.data_ = std::move(data);
  return out;
}

InitializeError InitializeError::unexpected_response(std::string detail) {
  InitializeError out(Kind::UnexpectedResponse);
  out.detail_ = std::move(detail);
  return out;
}

InitializeError InitializeError::unsupported_version(std::string version) {
  InitializeError out(Kind::UnsupportedVersion);
  out.detail_ = std::move(version);
  return out;
}

InitializeError InitializeError::timeout(std::chrono::milliseconds limit) {
  InitializeError out(Kind::Timeout);
  // Whole seconds print as seconds, the rest as milliseconds: 30000 ms gives "30 s", 1500 ms gives
  // "1500 ms".
  out.detail_ = limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                          : fmt::format("{} ms", limit.count());
  return out;
}

InitializeError InitializeError::cancelled() { return InitializeError(Kind::Cancelled); }

namespace {
// The phrases are worded to follow "while" in InitializeError::to_string.
std::string_view step_text(InitializeError::Step step) {
  switch (step) {
    case InitializeError::Step::SendInitialize: return "sending the initialize request";
    case InitializeError::Step::ReceiveInitialize: return "waiting for the initialize result";
    case InitializeError::Step::SendInitialized: return "sending the initialized notification";
  }
  return "initializing";
}
}  // namespace

std::string InitializeError::to_string() const {
  switch (kind_) {
    case Kind::TransportSend:
      return fmt::format("Transport send error ({}) while {}: {}", transport_, step_text(step_),
                         cause_->to_string());
    case Kind::ConnectionClosed:
      if (cause_) {
        return fmt::format("Connection closed ({}) while {}: {}", transport_, step_text(step_), cause_->to_string());
      }
      return fmt::format("Connection closed ({}) while {}", transport_, step_text(step_));
    case Kind::Server: return "The server refused to initialize: Mcp error: " + data_->to_string();
    case Kind::UnexpectedResponse: return "Unexpected response to initialize: " + detail_;
    case Kind::UnsupportedVersion:
      return "The server chose an unsupported protocol version " + debug_quote(detail_);
    case Kind::Timeout: return "No initialize result within " + detail_;
    case Kind::Cancelled: return "Initialization cancelled";
  }
  return "Initialization failed";
}

}  // namespace qm::mcp
