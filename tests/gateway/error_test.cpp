/*
 * Pins the texts and payloads of gateway errors. Each factory fixes the kind of the error it
 * builds; the display text inserts the payload as it is, while the debug text names the variant
 * and quotes and escapes the payload. Validation differs: its display text omits the details,
 * which appear in the debug text. The last test builds such an error from a report of paths and
 * messages.
 */
#include "gateway/error.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

using Kind = GatewayError::Kind;

TEST(GatewayError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    GatewayError error;
    Kind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {GatewayError::db_not_found("Server", "s1"), Kind::DbNotFound, "Database: Entity not found: Server with id 's1'",
       R"(DbNotFound { entity_type: "Server", id: "s1" })"},
      {GatewayError::db_duplicate("Client", "config_path", "C:\\x"), Kind::DbDuplicate,
       "Database: Duplicate entity: Client with unique field 'config_path' having value 'C:\\x'",
       R"(DbDuplicate { entity_type: "Client", field: "config_path", value: "C:\\x" })"},
      {GatewayError::db_connection("c"), Kind::DbConnection, "Database: Connection error: c", R"(DbConnection("c"))"},
      {GatewayError::db_query("q"), Kind::DbQuery, "Database: Query execution error: q", R"(DbQuery("q"))"},
      {GatewayError::db_migration("m"), Kind::DbMigration, "Database: Migration error: m", R"(DbMigration("m"))"},
      {GatewayError::db_transaction("t"), Kind::DbTransaction, "Database: Transaction error: t",
       R"(DbTransaction("t"))"},
      {GatewayError::db_conversion("v"), Kind::DbConversion, "Database: Data conversion error: v",
       R"(DbConversion("v"))"},
      {GatewayError::server("s"), Kind::Server, "Server error: s", R"(Server("s"))"},
      {GatewayError::configuration("c"), Kind::Configuration, "Configuration error: c", R"(Configuration("c"))"},
      {GatewayError::client_not_found("c"), Kind::ClientNotFound, "Client not found: c", R"(ClientNotFound("c"))"},
      {GatewayError::server_not_found("s"), Kind::ServerNotFound, "Server not found: s", R"(ServerNotFound("s"))"},
      {GatewayError::template_not_found("t"), Kind::TemplateNotFound, "Template not found: t",
       R"(TemplateNotFound("t"))"},
      {GatewayError::connector_operation("o"), Kind::ConnectorOperation, "Connector operation failed: o",
       R"(ConnectorOperation("o"))"},
      {GatewayError::discovery("d"), Kind::Discovery, "Resource discovery error: d", R"(Discovery("d"))"},
      {GatewayError::auth("a"), Kind::Auth, "Authentication error: a", R"(Auth("a"))"},
      {GatewayError::authorization("a"), Kind::Authorization, "Authorization error: a", R"(Authorization("a"))"},
      {GatewayError::connection("c"), Kind::Connection, "Connection error: c", R"(Connection("c"))"},
      {GatewayError::timeout("t"), Kind::Timeout, "Timeout error: t", R"(Timeout("t"))"},
      {GatewayError::validation(), Kind::Validation, "Validation error", "Validation([])"},
      {GatewayError::validation({ValidationDetail::for_field("name", "length is lower than 2"),
                                 ValidationDetail::for_form("bad")}),
       Kind::Validation, "Validation error",
       R"(Validation([Field { field: "name", message: "length is lower than 2" }, Form { message: "bad" }]))"},
  };
  // The index labels a failure, since the two validation rows share both kind and display text.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.kind(), c.kind) << i;
    EXPECT_EQ(gateway_error_display(c.error), c.display) << i;
    EXPECT_EQ(gateway_error_debug(c.error), c.debug) << i;
  }
  // The kinds keep their fixed order.
  EXPECT_EQ(static_cast<int>(Kind::DbNotFound), 0);
  // Seven database kinds, 0 to 6, come before Server, and Validation ends the table at 18. Adding
  // or removing a kind ahead of either one shifts its number and fails here.
  EXPECT_EQ(static_cast<int>(Kind::Server), 7);
  EXPECT_EQ(static_cast<int>(Kind::Validation), 18);
}

TEST(GatewayError, PayloadRawInDisplayEscapedInDebug) {
  struct Case {
    // One sample is built with an explicit length of 5, because its NUL would otherwise end the
    // string after three characters.
    std::string text;
    std::string debug_quoted;
  } cases[] = {
      {"say \"hi\"\\ {}", R"("say \"hi\"\\ {}")"},
      {"line1\nline2\ttab\r", R"("line1\nline2\ttab\r")"},
      {std::string("nul\0\x01", 5), R"("nul\0\u{1}")"},
      {"e\xcc\x81 \xef\xbf\xbf 'q'", "\"e\\u{301} \\u{ffff} 'q'\""},  // U+0301 is Grapheme_Extend, U+FFFF unassigned
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    const auto error = GatewayError::db_query(c.text);
    EXPECT_EQ(gateway_error_display(error), "Database: Query execution error: " + c.text);
    EXPECT_EQ(gateway_error_debug(error), "DbQuery(" + c.debug_quoted + ")");
    // Validation details escape their message by the same rules as the error itself.
    EXPECT_EQ(validation_detail_debug(ValidationDetail::for_form(c.text)), "Form { message: " + c.debug_quoted + " }");
  }
  EXPECT_EQ(gateway_error_display(GatewayError::db_not_found("Server", "")),
            "Database: Entity not found: Server with id ''");
}

// Asking for a payload the error does not hold gives null, as with text on a not-found error, so
// the assertions check each pointer before following it.
TEST(GatewayError, PayloadAccessors) {
  const auto not_found = GatewayError::db_not_found("Server", "s1");
  ASSERT_NE(not_found.not_found(), nullptr);
  EXPECT_EQ(not_found.not_found()->id, "s1");
  EXPECT_EQ(not_found.text(), nullptr);
  const auto duplicate = GatewayError::db_duplicate("Client", "f", "v");
  ASSERT_NE(duplicate.duplicate(), nullptr);
  EXPECT_EQ(duplicate.duplicate()->field, "f");
  const auto query = GatewayError::db_query("boom");
  ASSERT_NE(query.text(), nullptr);
  EXPECT_EQ(*query.text(), "boom");
  EXPECT_EQ(query.details(), nullptr);
  // A validation error without findings still has a list, an empty one, whereas the query error
  // above gives null.
  EXPECT_EQ(GatewayError::validation().details()->size(), 0u);
}

// Names are joined by dots and indexes are put in brackets without a dot, so a, b, 2, c becomes
// a.b[2].c. A leading index starts the text directly, as in [0].x.
TEST(ValidationErrorFromReport, PathTextsAndOrder) {
  using P = std::vector<ValidationPathComponent>;
  ValidationReport report;
  report.add(P{std::string("a"), std::string("b"), std::size_t{2}, std::string("c")}, "deep");
  report.add(P{std::size_t{0}, std::string("x")}, "index first");
  // An empty path names no field, so it becomes a form detail.
  report.add(P{}, "whole form");
  report.add(P{std::string("name")}, "first");
  // A repeated path is neither merged nor overwritten; both messages are kept.
  report.add(P{std::string("name")}, "second");
  report.add(P{std::string("m"), std::size_t{1}, std::size_t{3}}, "nested lists");
  const auto error = validation_error_from_report(std::move(report));
  ASSERT_EQ(error.kind(), Kind::Validation);
  const std::vector<ValidationDetail> expected = {
      ValidationDetail::for_field("a.b[2].c", "deep"),  ValidationDetail::for_field("[0].x", "index first"),
      ValidationDetail::for_form("whole form"),          ValidationDetail::for_field("name", "first"),
      ValidationDetail::for_field("name", "second"),     ValidationDetail::for_field("m[1][3]", "nested lists"),
  };
  // Details keep the order in which they were added, without sorting by path.
  EXPECT_EQ(*error.details(), expected);
  EXPECT_EQ(gateway_error_display(error), "Validation error");

  // A report without entries still converts to a Validation error, with an empty list.
  const auto empty = validation_error_from_report({});
  EXPECT_EQ(gateway_error_debug(empty), "Validation([])");
}

}  // namespace
}  // namespace qm::gateway
