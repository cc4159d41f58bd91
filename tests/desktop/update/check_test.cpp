// The check_for_updates command against a release server: the answer for
// each kind of manifest and endpoint, and what the requests carry.
#include "desktop/commands/update_commands.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "desktop/update/update_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace qm::desktop::update {
namespace {

using namespace std::chrono_literals;

// Compares the whole JSON text the command answers with, so field order, the fixed texts for an
// absent date or notes and the error wording are all part of what is held. Small helpers build the
// served manifests and the expected answers. A test copies the fixture's settings, puts routes on
// the shared server_, points the endpoints at them and calls check(), which runs the command to
// its end. Routes have to be set before that call, and the requests the server recorded are read
// after it.
std::string no_update(std::string_view current = "0.0.39") {
  return fmt::format(R"({{"success":true,"data":{{"currentVersion":"{0}","availableVersion":"{0}","releaseDate":"",)"
                     R"("releaseNotes":"","hasUpdate":false}}}})",
                     current);
}

// The arguments go into the text in the order current, available, date, notes, which differs from
// the parameter order. They are inserted as they are, without JSON escaping, so a quote or
// backslash in notes would give text that is not the expected JSON.
std::string has_update(std::string_view available, std::string_view date, std::string_view notes,
                       std::string_view current = "0.0.39") {
  return fmt::format(R"({{"success":true,"data":{{"currentVersion":"{}","availableVersion":"{}","releaseDate":"{}",)"
                     R"("releaseNotes":"{}","hasUpdate":true}}}})",
                     current, available, date, notes);
}

using test::updater_failed;

// A manifest for `version` with the package for this platform, plus `members`.
std::string manifest(std::string_view version, std::string_view members = "",
                     std::string_view platform = "linux-x86_64-tgz") {
  // `members` is raw JSON without a trailing comma; the comma is added here, and only when there
  // are members, so both forms stay valid. For example version 0.0.39 with "notes":"Same" gives
  // {"version":"0.0.39","notes":"Same","platforms":{...}}. Doubled braces are literal ones for
  // fmt, so the six at the end close three objects.
  return fmt::format(R"({{"version":"{}",{}"platforms":{{"{}":{{"url":"https://127.0.0.1:1/p.tar.gz","signature":"c2ln"}}}}}})",
                     version, members.empty() ? "" : std::string(members) + ",", platform);
}

// A route that replies with this text as it stands, valid JSON or not.
json::Value body(std::string text) { return {{"body", std::move(text)}}; }
json::Value status(int code) { return {{"status", code}}; }

class CheckForUpdates : public test::ReleaseTest {
 protected:
  // The settings are taken by value, so a test that passes an lvalue can change its own copy and
  // check again.
  std::string check(UpdaterSettings settings) { return run(check_for_updates(std::move(settings))); }
};

// Some expected values are derived. 23:30:00+02:00 is answered in UTC as 21:30:00Z, and
// 23:30:00.75Z loses its fraction without rounding up. 1.2.0-beta.1 is older than a running 1.2.0,
// but 1.2.0+2 counts as newer than 1.2.0, so the build part takes part in the comparison. A
// manifest without this platform is an error even when its version is older than the running one.
TEST_F(CheckForUpdates, AnswersForEachManifest) {
  struct Case {
    const char* name;
    // Asked in this order until one settles the answer: a good manifest or a 204 does. When none
    // does, an unreadable manifest's error is reported over a 404, whichever came first; the
    // general "Could not fetch" text is for 404 alone.
    std::vector<json::Value> endpoints;  // one route each
    std::string current;
    std::string expected;
  } cases[] = {
      {"204", {status(204)}, "0.0.39", no_update()},
      {"newer", {body(manifest("v0.0.40", R"("notes":"Fixes","pub_date":"2025-03-01T23:30:00+02:00")"))}, "0.0.39",
       has_update("0.0.40", "2025-03-01T21:30:00Z", "Fixes")},
      {"newer, fraction of a second", {body(manifest("0.0.40", R"("notes":"","pub_date":"2025-03-01T23:30:00.75Z")"))},
       "0.0.39", has_update("0.0.40", "2025-03-01T23:30:00Z", "")},
      {"newer, no date or notes", {body(manifest("0.1.0"))}, "0.0.39",
       has_update("0.1.0", "Unknown release date", "No release notes available")},
      {"equal", {body(manifest("0.0.39", R"("notes":"Same")"))}, "0.0.39", no_update()},
      {"older", {body(manifest("0.0.38"))}, "0.0.39", no_update()},
      {"pre-release of the running one", {body(manifest("1.2.0-beta.1"))}, "1.2.0", no_update("1.2.0")},
      {"build part", {body(manifest("1.2.0+2"))}, "1.2.0",
       has_update("1.2.0+2", "Unknown release date", "No release notes available", "1.2.0")},
      {"top-level form",
       {body(R"({"version":"0.0.40","url":"https://127.0.0.1:1/p.tar.gz","signature":"c2ln"})")}, "0.0.39",
       has_update("0.0.40", "Unknown release date", "No release notes available")},
      {"top-level form without signature", {body(R"({"version":"0.0.40","url":"https://127.0.0.1:1/p.tar.gz"})")},
       "0.0.39", updater_failed("Failed to check for updates: the `signature` field was not set on the updater response")},
      {"neither form", {body(R"({"version":"0.0.40"})")}, "0.0.39",
       updater_failed("Failed to check for updates: the `url` field was not set on the updater response")},
      {"the platform without bundle", {body(manifest("0.0.40", "", "linux-x86_64"))}, "0.0.39",
       has_update("0.0.40", "Unknown release date", "No release notes available")},
      {"another platform, newer", {body(manifest("0.0.40", "", "windows-x86_64"))}, "0.0.39",
       updater_failed("Failed to check for updates: None of the fallback platforms `[\"linux-x86_64-tgz\", \"linux-x86_64\"]` "
                      "were found in the response `platforms` object")},
      {"another platform, older", {body(manifest("0.0.1", "", "windows-x86_64"))}, "0.0.39",
       updater_failed("Failed to check for updates: None of the fallback platforms `[\"linux-x86_64-tgz\", \"linux-x86_64\"]` "
                      "were found in the response `platforms` object")},
      {"unreadable, then good", {body("not json"), body(manifest("0.0.40"))}, "0.0.39",
       has_update("0.0.40", "Unknown release date", "No release notes available")},
      {"404, then unreadable", {status(404), body(R"({"version":1})")}, "0.0.39",
       updater_failed("Failed to check for updates: invalid type: integer, expected a string")},
      {"unreadable, then 404", {body("not json"), status(404)}, "0.0.39",
       updater_failed("Failed to check for updates: expected ident at line 1 column 2")},
      {"404 only", {status(404)}, "0.0.39",
       updater_failed("Failed to check for updates: Could not fetch a valid release JSON from the remote")},
      {"204 ends the search", {status(204), body(manifest("0.0.40"))}, "0.0.39", no_update()},
      {"a redirect", {{{"status", 302}, {"headers", {{"Location", "1.json"}}}}, body(manifest("0.0.40"))}, "0.0.39",
       has_update("0.0.40", "Unknown release date", "No release notes available")},
      {"a bad date", {body(manifest("0.0.40", R"("pub_date":"2025-03-01")"))}, "0.0.39",
       updater_failed("Failed to check for updates: invalid value for `pub_date`: expected \"T\" after the date")},
      {"a bad version", {body(manifest("0.0.40.1"))}, "0.0.39",
       updater_failed("Failed to check for updates: invalid value for `version`: expected major.minor.patch")},
  };
  // The case's index goes into its paths, so a request in the server's record can be traced to one
  // case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    json::Value routes = json::Value::object();
    auto settings = this->settings();
    settings.current_version = c.current;
    // Drops whatever endpoints the fixture supplies, so that only this case's are asked.
    settings.endpoints.clear();
    for (std::size_t j = 0; j < c.endpoints.size(); ++j) {
      // The redirect case relies on this naming: it is case 19, and its relative Location
      // "1.json", sent from /case19/0.json, resolves to /case19/1.json, the route made from its
      // second element.
      const std::string path = fmt::format("/case{}/{}.json", i, j);
      routes[path] = c.endpoints[j];
      settings.endpoints.push_back(server_->url(path));
    }
    server_->set_routes(routes);
    // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
    EXPECT_EQ(check(std::move(settings)), c.expected) << c.name;
  }
  // "204 ends the search": its second endpoint was never asked.
  const auto ends = std::find_if(std::begin(cases), std::end(cases),
                                 [](const Case& c) { return std::string_view(c.name) == "204 ends the search"; });
  // The distance from the start of the table equals the `i` used for the paths above; here it is
  // 18, giving /case18/1.json. The case is found by its name, so the name in the table and the one
  // in the lookup have to change together.
  const auto unasked = fmt::format("/case{}/1.json", ends - std::begin(cases));
  for (const auto& request : server_->requests()) EXPECT_NE(request["path"], unasked);
}

TEST_F(CheckForUpdates, RequestCarriesThePlaceholdersAndHeaders) {
  // The route is keyed without a query, while the path the server records keeps it, as the
  // expectations below show.
  server_->set_routes({{"/linux/x86_64/0.0.39", status(204)}});
  auto settings = this->settings();
  // The last placeholder is written percent-encoded, %7B%7B for {{ and %7D%7D for }}, and has to
  // be filled in just like the plain ones.
  settings.endpoints = {server_->url("/{{target}}/{{arch}}/{{current_version}}?bundle=%7B%7Bbundle_type%7D%7D")};
  EXPECT_EQ(check(settings), no_update());
  // Without a bundle type the placeholder is still replaced, by "unknown", and is not left in the
  // URL.
  settings.bundle_type.reset();
  EXPECT_EQ(check(settings), no_update());
  const auto requests = server_->requests();
  // Guards the subtraction below: size() is unsigned, so with fewer than two requests the index
  // would wrap around. Counting from the end picks this test's two requests whatever was recorded
  // before them.
  ASSERT_GE(requests.size(), 2u);
  const auto& tgz = requests[requests.size() - 2];
  EXPECT_EQ(tgz["path"], "/linux/x86_64/0.0.39?bundle=tgz");
  EXPECT_EQ(tgz["headers"]["accept"], "application/json");
  EXPECT_EQ(tgz["headers"]["user-agent"], "quillmesh-updater/0.0.39");
  EXPECT_EQ(requests.back()["path"], "/linux/x86_64/0.0.39?bundle=unknown");
}

TEST_F(CheckForUpdates, TheBuiltInSettings) {
  const auto built_in = built_in_updater_settings();
  EXPECT_EQ(built_in.current_version, "0.0.39");
  EXPECT_EQ(built_in.bundle_type, "tgz");
  // Endpoints depend on how the build was configured. With some present the check below would
  // contact them, so it is skipped; the version and bundle type are compared first, in either
  // build.
  if (!built_in.endpoints.empty()) GTEST_SKIP() << "this build was configured with update endpoints";
  // An empty endpoint list fails before any check starts, hence "Failed to get updater" and not
  // the prefix of the other failures.
  EXPECT_EQ(check(built_in), updater_failed("Failed to get updater: Updater does not have any endpoints set."));
}

TEST_F(CheckForUpdates, EndpointFailures) {
  auto plain = settings();
  plain.endpoints = {"http://127.0.0.1:1/latest.json"};
  EXPECT_EQ(check(plain),
            updater_failed("Failed to check for updates: refusing a URL that is not https: \"http://127.0.0.1:1/latest.json\""));

  auto invalid = settings();
  // The error names the malformed endpoint although a well-formed one follows it.
  invalid.endpoints = {"latest.json", server_->url("/latest.json")};
  EXPECT_EQ(check(invalid), updater_failed("Failed to check for updates: invalid URL \"latest.json\": "
                                           "missing-scheme-non-relative-URL"));

  // The system's trust store alone does not know the test CA.
  auto untrusted = settings();
  untrusted.extra_ca_file.reset();
  // The route would answer "no update" if the connection were accepted, so an error here comes
  // from the certificate and not from a missing route.
  server_->set_routes({{"/latest.json", status(204)}});
  const auto refused = json::parse(check(untrusted)).value();
  // Only this part of the message is compared, so the wording around it may differ.
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("certificate verify failed"), std::string::npos)
      << refused;

  auto small = settings();
  // The notes alone are 100 characters, so with the rest of the manifest around them the body is
  // over the limit.
  small.max_manifest_bytes = 100;
  server_->set_routes({{"/latest.json", body(manifest("0.0.40", R"("notes":")" + std::string(100, 'x') + "\""))}});
  EXPECT_EQ(check(small), updater_failed("Failed to check for updates: the response body exceeds 100 bytes"));

  auto hasty = settings();
  // The route never completes its answer, so this timeout is what ends the check and keeps the
  // test short.
  hasty.read_timeout = 200ms;
  server_->set_routes({{"/latest.json", {{"hang", true}}}});
  EXPECT_EQ(check(hasty), updater_failed(fmt::format("Failed to check for updates: GET 127.0.0.1:{}: timed out",
                                                     server_->url("").substr(std::string("https://127.0.0.1:").size()))));
}

}  // namespace
}  // namespace qm::desktop::update
