// The gateway's one error type, its display and debug texts, and the
// conversion of a validation report into a Validation error.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::gateway {

// One validation finding: about a single input (`field` holds its path text)
// or, with no field, about the form as a whole.
struct ValidationDetail {
  std::optional<std::string> field;
  std::string message;

  static ValidationDetail for_field(std::string field, std::string message);
  static ValidationDetail for_form(std::string message);
  bool is_field() const { return field.has_value(); }

  friend bool operator==(const ValidationDetail&, const ValidationDetail&) = default;
};

// A component of a finding's path: a key (field or map entry name) or an
// index into a list.
using ValidationPathComponent = std::variant<std::string, std::size_t>;

struct ValidationFinding {
  std::vector<ValidationPathComponent> path;  // outermost first; empty: the whole form
  std::string message;
};

// What declared validation rules hand over: findings in the order made.
struct ValidationReport {
  std::vector<ValidationFinding> findings;

  void add(std::vector<ValidationPathComponent> path, std::string message);
  bool empty() const { return findings.empty(); }
};

class GatewayError {
 public:
  // The variants, in their fixed order.
  enum class Kind : std::uint8_t {
    DbNotFound,
    DbDuplicate,
    DbConnection,
    DbQuery,
    DbMigration,
    DbTransaction,
    DbConversion,
    Server,
    Configuration,
    ClientNotFound,
    ServerNotFound,
    TemplateNotFound,
    ConnectorOperation,
    Discovery,
    Auth,
    Authorization,
    Connection,
    Timeout,
    Validation,
  };

  struct NotFound {
    std::string entity_type;
    std::string id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Duplicate {
    std::string entity_type;
    std::string field;
    std::string value;
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
  };

  static GatewayError db_not_found(std::string entity_type, std::string id);
  static GatewayError db_duplicate(std::string entity_type, std::string field, std::string value);
  static GatewayError db_connection(std::string message);
  static GatewayError db_query(std::string message);
  static GatewayError db_migration(std::string message);
  static GatewayError db_transaction(std::string message);
  static GatewayError db_conversion(std::string message);
  static GatewayError server(std::string message);
  static GatewayError configuration(std::string message);
  static GatewayError client_not_found(std::string message);
  static GatewayError server_not_found(std::string message);
  static GatewayError template_not_found(std::string message);
  static GatewayError connector_operation(std::string message);
  static GatewayError discovery(std::string message);
  static GatewayError auth(std::string message);
  static GatewayError authorization(std::string message);
  static GatewayError connection(std::string message);
  static GatewayError timeout(std::string message);
  static GatewayError validation(std::vector<ValidationDetail> details = {});

  // Out of line (error.cpp): inlined into every coroutine frame and expected
  // that carries an error, the payload's variant moves make GCC warn of
  // members that are always set as maybe used uninitialised.
  GatewayError(const GatewayError& other);
  GatewayError(GatewayError&& other) noexcept;
  GatewayError& operator=(const GatewayError& other);
  GatewayError& operator=(GatewayError&& other) noexcept;
  ~GatewayError();

  Kind kind() const { return kind_; }

  // The payload of the variant; null when the error is of another shape.
  const NotFound* not_found() const { return std::get_if<NotFound>(&payload_); }
  const Duplicate* duplicate() const { return std::get_if<Duplicate>(&payload_); }
  // The text of the one-text variants (DbConnection .. Timeout).
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  const std::vector<ValidationDetail>* details() const {
    return std::get_if<std::vector<ValidationDetail>>(&payload_);
  }

  friend bool operator==(const GatewayError&, const GatewayError&) = default;

 private:
  using Payload = std::variant<NotFound, Duplicate, std::string, std::vector<ValidationDetail>>;
  GatewayError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = qm::Expected<T, GatewayError>;

// The variant's name as written in debug texts, e.g. "DbNotFound".
std::string_view gateway_error_kind_name(GatewayError::Kind kind);
// The error code the commands answer the kind with, e.g. "DB_NOT_FOUND".
std::string_view gateway_error_code(GatewayError::Kind kind);

// "Database: Entity not found: Server with id 's1'"; payload texts unchanged.
std::string gateway_error_display(const GatewayError& error);
// DbNotFound { entity_type: "Server", id: "s1" }, DbQuery("..."), Validation([...]).
std::string gateway_error_debug(const GatewayError& error);
// The debug form, for tests and tools.
std::ostream& operator<<(std::ostream& out, const GatewayError& error);
// Field { field: "name", message: "..." } or Form { message: "..." }.
std::string validation_detail_debug(const ValidationDetail& detail);

// Always a Validation error: one detail per finding in report order, a Form
// detail for an empty path, else a Field detail with the path as a.b[2].c.
GatewayError validation_error_from_report(ValidationReport report);

}  // namespace qm::gateway
