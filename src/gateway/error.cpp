/*
 * Builds gateway errors and turns them into codes and texts. The static makers pair a kind with
 * the payload shape that belongs to it: an entity and id, a duplicate's field and value, a single
 * text or a list of validation details. One table indexed by kind supplies name, wording and code;
 * the display and debug functions ask which payload is held to choose the format. Validation
 * reports come in by their own path, where findings are flattened into details and wrapped as one
 * error.
 */
#include "gateway/error.hpp"

#include <ostream>

#include "core/text.hpp"

#include <fmt/format.h>

#include <array>

namespace qm::gateway {

GatewayError::GatewayError(const GatewayError& other) = default;
GatewayError::GatewayError(GatewayError&& other) noexcept = default;
GatewayError& GatewayError::operator=(const GatewayError& other) = default;
GatewayError& GatewayError::operator=(GatewayError&& other) noexcept = default;
GatewayError::~GatewayError() = default;

namespace {

using Kind = GatewayError::Kind;

// Each kind's name, display wording and the code the commands answer it with.
struct KindText {
  std::string_view name;
  std::string_view display;  // for the one-text variants: the wording with one {}
  std::string_view code;
};

// Indexed by the numeric value of Kind, so the rows must keep the enum's order: DbNotFound is 0
// and Validation is 18, hence 19 rows. A row out of place would give an error another kind's name
// and code, and a forgotten one would leave an empty row at the end. The first two wordings are
// empty because gateway_error_display writes those texts itself.
constexpr std::array<KindText, 19> kKinds = {{
    {"DbNotFound", "", "DB_NOT_FOUND"},
    {"DbDuplicate", "", "DB_DUPLICATE"},
    {"DbConnection", "Database: Connection error: {}", "DB_CONNECTION_ERROR"},
    {"DbQuery", "Database: Query execution error: {}", "DB_QUERY_ERROR"},
    {"DbMigration", "Database: Migration error: {}", "DB_MIGRATION_ERROR"},
    {"DbTransaction", "Database: Transaction error: {}", "DB_TRANSACTION_ERROR"},
    {"DbConversion", "Database: Data conversion error: {}", "DB_CONVERSION_ERROR"},
    {"Server", "Server error: {}", "SERVER_ERROR"},
    {"Configuration", "Configuration error: {}", "CONFIG_ERROR"},
    {"ClientNotFound", "Client not found: {}", "CLIENT_NOT_FOUND"},
    {"ServerNotFound", "Server not found: {}", "SERVER_NOT_FOUND"},
    {"TemplateNotFound", "Template not found: {}", "TEMPLATE_NOT_FOUND"},
    {"ConnectorOperation", "Connector operation failed: {}", "CONNECTOR_OP_FAILED"},
    {"Discovery", "Resource discovery error: {}", "DISCOVERY_ERROR"},
    {"Auth", "Authentication error: {}", "AUTH_ERROR"},
    {"Authorization", "Authorization error: {}", "AUTHZ_ERROR"},
    {"Connection", "Connection error: {}", "CONNECTION_ERROR"},
    {"Timeout", "Timeout error: {}", "TIMEOUT_ERROR"},
    {"Validation", "Validation error", "VALIDATION_ERROR"},
}};

// Requires one of the enumerators: the index is not checked against the table.
const KindText& kind_text(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

// The view points at a string literal in the table, so it stays valid for the whole run.
std::string_view gateway_error_code(GatewayError::Kind kind) { return kind_text(kind).code; }

ValidationDetail ValidationDetail::for_field(std::string field, std::string message) {
  return ValidationDetail{std::move(field), std::move(message)};
}

// The absent field is what marks a form detail; an empty string would still count as a field.
ValidationDetail ValidationDetail::for_form(std::string message) {
  return ValidationDetail{std::nullopt, std::move(message)};
}

// Repeats are kept, so two findings on one path later become two details.
void ValidationReport::add(std::vector<ValidationPathComponent> path, std::string message) {
  findings.push_back(ValidationFinding{std::move(path), std::move(message)});
}

// The payload type given here decides which accessor answers: not_found() is non-null for this
// error and the other accessors return null.
GatewayError GatewayError::db_not_found(std::string entity_type, std::string id) {
  return {Kind::DbNotFound, NotFound{std::move(entity_type), std::move(id)}};
}
GatewayError GatewayError::db_duplicate(std::string entity_type, std::string field, std::string value) {
  return {Kind::DbDuplicate, Duplicate{std::move(entity_type), std::move(field), std::move(value)}};
}
// From here to timeout() the payload is just the string, so only the kind tells these errors
// apart; the same text under two kinds compares unequal.
GatewayError GatewayError::db_connection(std::string message) { return {Kind::DbConnection, std::move(message)}; }
GatewayError GatewayError::db_query(std::string message) { return {Kind::DbQuery, std::move(message)}; }
GatewayError GatewayError::db_migration(std::string message) { return {Kind::DbMigration, std::move(message)}; }
GatewayError GatewayError::db_transaction(std::string message) { return {Kind::DbTransaction, std::move(message)}; }
GatewayError GatewayError::db_conversion(std::string message) { return {Kind::DbConversion, std::move(message)}; }
GatewayError GatewayError::server(std::string message) { return {Kind::Server, std::move(message)}; }
GatewayError GatewayError::configuration(std::string message) { return {Kind::Configuration, std::move(message)}; }
GatewayError GatewayError::client_not_found(std::string message) {
  return {Kind::ClientNotFound, std::move(message)};
}
GatewayError GatewayError::server_not_found(std::string message) {
  return {Kind::ServerNotFound, std::move(message)};
}
GatewayError GatewayError::template_not_found(std::string message) {
  return {Kind::TemplateNotFound, std::move(message)};
}
GatewayError GatewayError::connector_operation(std::string message) {
  return {Kind::ConnectorOperation, std::move(message)};
}
GatewayError GatewayError::discovery(std::string message) { return {Kind::Discovery, std::move(message)}; }
GatewayError GatewayError::auth(std::string message) { return {Kind::Auth, std::move(message)}; }
GatewayError GatewayError::authorization(std::string message) { return {Kind::Authorization, std::move(message)}; }
GatewayError GatewayError::connection(std::string message) { return {Kind::Connection, std::move(message)}; }
GatewayError GatewayError::timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
GatewayError GatewayError::validation(std::vector<ValidationDetail> details) {
  return {Kind::Validation, std::move(details)};
}

std::string_view gateway_error_kind_name(GatewayError::Kind kind) { return kind_text(kind).name; }

// The two structured payloads are handled first because their table rows have no wording to fall
// back on. For the rest, a Timeout with "5 s" takes "Timeout error: {}" and gives "Timeout error:
// 5 s".
std::string gateway_error_display(const GatewayError& error) {
  if (const auto* e = error.not_found())
    return fmt::format("Database: Entity not found: {} with id '{}'", e->entity_type, e->id);
  if (const auto* e = error.duplicate())
    return fmt::format("Database: Duplicate entity: {} with unique field '{}' having value '{}'", e->entity_type,
                       e->field, e->value);
  const std::string_view wording = kind_text(error.kind()).display;
  // The wording is chosen at run time, so fmt cannot check it while compiling and needs
  // fmt::runtime. The error's text is passed as an argument, so braces inside it are printed as
  // they are.
  if (const auto* text = error.text()) return fmt::format(fmt::runtime(wording), *text);
  // Only Validation gets here; its details do not appear in the display text, only in the debug
  // text.
  return std::string(wording);
}

std::string validation_detail_debug(const ValidationDetail& detail) {
  // Doubled braces print as single ones in fmt, here and in the debug texts below.
  if (detail.field)
    return fmt::format("Field {{ field: {}, message: {} }}", debug_quote(*detail.field), debug_quote(detail.message));
  return fmt::format("Form {{ message: {} }}", debug_quote(detail.message));
}

std::string gateway_error_debug(const GatewayError& error) {
  const std::string_view name = kind_text(error.kind()).name;
  if (const auto* e = error.not_found())
    return fmt::format("{} {{ entity_type: {}, id: {} }}", name, debug_quote(e->entity_type), debug_quote(e->id));
  if (const auto* e = error.duplicate())
    return fmt::format("{} {{ entity_type: {}, field: {}, value: {} }}", name, debug_quote(e->entity_type),
                       debug_quote(e->field), debug_quote(e->value));
  if (const auto* text = error.text()) return fmt::format("{}({})", name, debug_quote(*text));
  std::string out = fmt::format("{}([", name);
  bool first = true;
  // The three other payload shapes have returned by now, so details() is not null. An empty list
  // gives "Validation([])".
  for (const auto& detail : *error.details()) {
    if (!first) out += ", ";
    first = false;
    out += validation_detail_debug(detail);
  }
  out += "])";
  return out;
}

GatewayError validation_error_from_report(ValidationReport report) {
  std::vector<ValidationDetail> details;
  details.reserve(report.findings.size());
  // Taken by non-const reference so that the messages can be moved out of the report, which this
  // function owns.
  for (auto& finding : report.findings) {
    if (finding.path.empty()) {
      details.push_back(ValidationDetail::for_form(std::move(finding.message)));
      continue;
    }
    std::string path;
    bool first = true;
    // A key gets a dot before it unless it comes first, and an index never does. The path "a",
    // "b", 2, "c" grows as "a", "a.b", "a.b[2]", "a.b[2].c"; one that starts with index 0 and then
    // "name" gives "[0].name".
    for (const auto& component : finding.path) {
      if (const auto* key = std::get_if<std::string>(&component)) {
        if (!first) path += '.';
        path += *key;
      } else {
        path += fmt::format("[{}]", std::get<std::size_t>(component));
      }
      first = false;
    }
    details.push_back(ValidationDetail::for_field(std::move(path), std::move(finding.message)));
  }
  // An empty report also ends here, as a Validation error without details, so a caller that means
  // success by it must test report.empty() beforehand.
  return GatewayError::validation(std::move(details));
}

std::ostream& operator<<(std::ostream& out, const GatewayError& error) { return out << gateway_error_debug(error); }

}  // namespace qm::gateway
