// The command envelope's exact text, the error codes and messages of every
// gateway error kind, and the key rule of validation maps.
#include "desktop/commands/response.hpp"

#include "core/json/reader.hpp"
#include "core/log_capture.hpp"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

using gateway::GatewayError;
using gateway::ValidationDetail;

// Takes an error through the same two steps as a command: map_command_error turns it into code,
// message and validation map, then the envelope is written. A failure carries no data, so Unit
// serves as the payload type.
std::string failure_text(GatewayError error) {
  return write_command_response(CommandResponse<Unit>::failure(map_command_error(std::move(error))));
}

TEST(CommandEnvelope, ExactText) {
  EXPECT_EQ(write_command_response(CommandResponse<Unit>::ok(Unit{})), R"({"success":true,"data":null})");
  auto list = CommandResponse<std::vector<int>>::ok({});
  // A payload can bring its own writer, which writes just the value of `data`; the envelope around
  // it stays the same. The empty vector must give [] and not null.
  EXPECT_EQ(write_command_response(list,
                                   [](json::Writer& w, const std::vector<int>& v) {
                                     w.begin_array();
                                     for (int i : v) w.i64(i);
                                     w.end_array();
                                   }),
            R"({"success":true,"data":[]})");
  EXPECT_EQ(failure_text(GatewayError::db_not_found("Server", "")),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Server with ID '' not found"}})");
  // Escaped as JSON requires and no further.
  EXPECT_EQ(failure_text(GatewayError::server("a \"q\" \\ \n\x01 \xC3\xA9")),
            "{\"success\":false,\"error\":{\"code\":\"SERVER_ERROR\",\"message\":\"a \\\"q\\\" \\\\ \\n\\u0001 \xC3\xA9\"}}");
  // The field name is converted on the way, from client_id to clientId, while the message is left
  // alone.
  EXPECT_EQ(failure_text(GatewayError::validation({ValidationDetail::for_field("client_id", "Cannot be empty")})),
            R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR",)"
            R"("validation":{"clientId":"Cannot be empty"}}})");
  // A validation error without findings still has its `validation` member, as an empty object. The
  // other kinds leave the member out.
  EXPECT_EQ(failure_text(GatewayError::validation()),
            R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR","validation":{}}})");
}

// Kinds that take a free text pass it on unchanged as the message. Those that take an id, a key or
// a field build a sentence from it, and a validation error repeats its code.
TEST(MapCommandError, EveryKindHasItsCodeAndMessage) {
  struct Case {
    GatewayError error;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {GatewayError::db_not_found("Server", "s1"), "DB_NOT_FOUND", "Server with ID 's1' not found"},
      {GatewayError::db_duplicate("Server", "name", "x"), "DB_DUPLICATE",
       "Duplicate Server found for field 'name' with value 'x'"},
      {GatewayError::db_connection("t"), "DB_CONNECTION_ERROR", "t"},
      {GatewayError::db_query("Failed to load"), "DB_QUERY_ERROR", "Failed to load"},
      {GatewayError::db_migration("t"), "DB_MIGRATION_ERROR", "t"},
      {GatewayError::db_transaction("t"), "DB_TRANSACTION_ERROR", "t"},
      {GatewayError::db_conversion("t"), "DB_CONVERSION_ERROR", "t"},
      {GatewayError::server("t"), "SERVER_ERROR", "t"},
      {GatewayError::configuration("t"), "CONFIG_ERROR", "t"},
      {GatewayError::client_not_found("c1"), "CLIENT_NOT_FOUND", "Client 'c1' not found"},
      {GatewayError::server_not_found("s1"), "SERVER_NOT_FOUND", "Server 's1' not found"},
      {GatewayError::template_not_found("k"), "TEMPLATE_NOT_FOUND", "Template 'k' not found"},
      {GatewayError::connector_operation("t"), "CONNECTOR_OP_FAILED", "t"},
      {GatewayError::discovery("t"), "DISCOVERY_ERROR", "t"},
      {GatewayError::auth("t"), "AUTH_ERROR", "t"},
      {GatewayError::authorization("t"), "AUTHZ_ERROR", "t"},
      {GatewayError::connection("t"), "CONNECTION_ERROR", "t"},
      {GatewayError::timeout("Discovery timed out after 30 seconds"), "TIMEOUT_ERROR",
       "Discovery timed out after 30 seconds"},
      {GatewayError::validation(), "VALIDATION_ERROR", "VALIDATION_ERROR"},
  };
  for (auto& c : cases) {
    // Validation is the one kind for which the mapping must fill the validation map; for the rest
    // it must be absent, not empty.
    const bool validation = c.error.kind() == GatewayError::Kind::Validation;
    // A new capture for each case, so that the count of one below belongs to this mapping alone.
    log::ScopedCapture logs;
    // Taken before the mapping, as the text that the warning must contain.
    const std::string debug = gateway::gateway_error_debug(c.error);
    auto info = map_command_error(c.error);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.message, c.message) << c.code;
    EXPECT_EQ(info.validation.has_value(), validation) << c.code;
    // One warning per mapping, with the error's debug form.
    const auto records = logs->for_target("system:command:error_map");
    // An ASSERT, because records[0] is read next.
    ASSERT_EQ(records.size(), 1u) << c.code;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "Mapping GatewayError: " + debug);
    EXPECT_EQ(records[0].module_path, "app_lib::commands::error_mapping");
  }
}

// `client_id` and `clientId` end up as the same key, and the later "second" replaces "first". A
// form finding is filed under `_form` as it stands, but a field of that name is converted to
// `Form`, so the two do not collide.
TEST(MapCommandError, ValidationMapKeysAndTheLaterFindingWins) {
  auto info = map_command_error(GatewayError::validation({
      ValidationDetail::for_field("client_id", "first"),
      ValidationDetail::for_field("clientId", "second"),
      ValidationDetail::for_form("whole form"),
      ValidationDetail::for_field("_form", "a field named _form"),
      ValidationDetail::for_field("env.my_var", "env"),
  }));
  ASSERT_TRUE(info.validation);
  // Compared as a map: the test fixes which keys exist and what they hold, not their order.
  EXPECT_EQ(*info.validation, (std::unordered_map<std::string, std::string>{{"clientId", "second"},
                                                                             {"_form", "whole form"},
                                                                             {"Form", "a field named _form"},
                                                                             {"env.myVar", "env"}}));
}

// An underscore is dropped and the ASCII letter after it raised, so client_id gives clientId and
// the run in a__b gives aB. Letters already upper case stay so, as in MY_VAR to MYVAR. Digits and
// non-ASCII bytes after an underscore are kept unchanged, and dots and brackets pass through.
TEST(ToCamelCaseKey, Rules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"client_id", "clientId"}, {"server_ids", "serverIds"},   {"env.my_var", "env.myVar"},
      {"env.MY_VAR", "env.MYVAR"}, {"items[0].sub_key", "items[0].subKey"}, {"a__b", "aB"},
      {"name_", "name"},         {"_name", "Name"},           {"x_1", "x1"},
      {"name", "name"},          {"a_\xC3\xA9", "a\xC3\xA9"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(to_camel_case_key(path), key) << path;
}

}  // namespace
}  // namespace qm::desktop
