#include "connector/args.hpp"

#include "bridge_process.hpp"
#include "test_gateway.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qm::connector {
namespace {

struct Parsed {
  Expected<Args, int> result;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/quillmesh/qm_connector");
  std::ostringstream out, err;
  auto result = parse_connector_args(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(ConnectorArgs, TakesValuesInEitherOrderAndForm) {
  struct Case {
    std::vector<std::string> args;
    std::string client_id;
    std::string ws_url;
  };
  const std::vector<Case> cases = {
      {{}, "default_client_id", "ws://127.0.0.1:11111/ws"},
      {{"--client-id", "abc"}, "abc", "ws://127.0.0.1:11111/ws"},
      {{"--client-id", "abc", "--ws-url", "ws://h:1/x"}, "abc", "ws://h:1/x"},
      {{"--ws-url", "ws://h:1/x", "--client-id", "abc"}, "abc", "ws://h:1/x"},
      {{"--client-id=abc", "--ws-url=ws://h:1/x?a=1"}, "abc", "ws://h:1/x?a=1"},
      // Not checked here: a bad URL shows when connecting.
      {{"--ws-url", "not a url"}, "default_client_id", "not a url"},
      {{"--client-id", ""}, "", "ws://127.0.0.1:11111/ws"},
      // Ports a connection can be made to, and none (port 80).
      {{"--ws-url", "ws://h:65535/x"}, "default_client_id", "ws://h:65535/x"},
      {{"--ws-url", "ws://h/x"}, "default_client_id", "ws://h/x"},
      {{"--ws-url", "ws://[::1]/x?a=1"}, "default_client_id", "ws://[::1]/x?a=1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.result) << testing::PrintToString(c.args) << parsed.err;
    EXPECT_EQ(parsed.result->client_id, c.client_id);
    EXPECT_EQ(parsed.result->ws_url, c.ws_url);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(ConnectorArgs, UsageErrorsGiveStatusTwoAndAReportOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--client-id"},
      {"--client-id", "a", "--client-id", "b"},
      {"extra"},
      {"--unknown"},
      {"-c", "abc"},
      {"--client-id", "caf\xc3"},
      // A port that would connect elsewhere (76647 is 11111 to the resolver,
      // 1e3 is 1 and abc 80 to the URL parser), or nowhere.
      {"--ws-url", "ws://127.0.0.1:76647/ws"},
      {"--ws-url=ws://127.0.0.1:65536/ws"},
      {"--ws-url", "ws://localhost:0/ws"},
      {"--ws-url", "ws://127.0.0.1:abc/ws"},
      {"--ws-url", "ws://127.0.0.1:+11111/ws"},
      {"--ws-url", "ws://127.0.0.1:1e3/ws"},
      {"--ws-url", "ws://127.0.0.1:-54425/ws"},
      {"--ws-url", "ws://127.0.0.1:11111junk/ws"},
      {"--ws-url", "ws://[::1]:11111x/ws"},
      // Digits of another script, a space beside the port, a ":" with no
      // port: each is a port that is none, and so a URL that is none.
      {"--ws-url", "ws://127.0.0.1:\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1/ws"},
      {"--ws-url", "ws://127.0.0.1:\xef\xbc\x91\xef\xbc\x91/ws"},
      {"--ws-url", "ws://127.0.0.1: 11111/ws"},
      {"--ws-url", "ws://127.0.0.1:11111 /ws"},
      {"--ws-url", "ws://127.0.0.1:/ws"},
      {"--ws-url", "ws://[::1]:/ws"},
      // A fragment would take the client id added after it out of the request.
      {"--ws-url", "ws://127.0.0.1:11111#f"},
      {"--ws-url", "ws://127.0.0.1:11111/ws?x=1#"},
  };
  for (const auto& args : cases) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed.result) << testing::PrintToString(args);
    EXPECT_EQ(parsed.result.error(), 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_NE(parsed.err.find("Usage: qm_connector [OPTIONS]"), std::string::npos) << parsed.err;
    EXPECT_NE(parsed.err.find("--help"), std::string::npos) << parsed.err;
  }
}

TEST(ConnectorArgs, AWsUrlThatCannotBeReachedSaysWhy) {
  struct Case {
    std::string url;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:76647/ws", "the port \"76647\" is not a port number from 1 to 65535"},
      {"ws://127.0.0.1: 11111/ws", "the port \" 11111\" is not a port number from 1 to 65535"},
      {"ws://127.0.0.1:/ws", "the port \"\" is not a port number from 1 to 65535"},
      {"ws://127.0.0.1:11111/ws#f", "a WebSocket URL has no fragment (the part from \"#\" on)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse({"--ws-url", c.url});
    ASSERT_FALSE(parsed.result) << c.url;
    EXPECT_EQ(parsed.err.rfind("error: invalid value for --ws-url: " + c.what + "\n", 0), 0u) << parsed.err;
  }
}

TEST(ConnectorArgs, HelpListsTheOptionsInOrderWithTheirDefaults) {
  for (const char* flag : {"-h", "--help"}) {
    auto parsed = parse({flag});
    ASSERT_FALSE(parsed.result);
    EXPECT_EQ(parsed.result.error(), 0);
    EXPECT_EQ(parsed.err, "");
    const std::string& help = parsed.out;
    EXPECT_EQ(help.rfind("Command-line arguments for the connector\n", 0), 0u) << help;
    const auto usage = help.find("Usage: qm_connector [OPTIONS]");
    const auto client_id = help.find("--client-id CLIENT_ID");
    const auto ws_url = help.find("--ws-url WS_URL");
    const auto help_flag = help.find("-h,--help");
    const auto version_flag = help.find("-V,--version");
    ASSERT_NE(version_flag, std::string::npos) << help;
    EXPECT_LT(usage, client_id);
    EXPECT_LT(client_id, ws_url);
    EXPECT_LT(ws_url, help_flag);
    EXPECT_LT(help_flag, version_flag);
    EXPECT_NE(help.find("default_client_id"), std::string::npos);
    EXPECT_NE(help.find("ws://127.0.0.1:11111/ws"), std::string::npos);
    EXPECT_NE(help.find("Client ID for the connector"), std::string::npos);
    EXPECT_NE(help.find("WebSocket server URL"), std::string::npos);
  }
}

TEST(ConnectorArgs, VersionIsOneLine) {
  for (const char* flag : {"-V", "--version"}) {
    auto parsed = parse({flag});
    ASSERT_FALSE(parsed.result);
    EXPECT_EQ(parsed.result.error(), 0);
    EXPECT_EQ(parsed.out, "qm_connector 0.1.0\n");
  }
}

// The program itself: the statuses reach the process, and nothing connects.
TEST(ConnectorProgram, CommandLineExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact when not empty
    bool err_empty;
  };
  const std::vector<Case> cases = {
      {{"-V"}, 0, "qm_connector 0.1.0\n", true},
      {{"--help"}, 0, "", true},
      {{"--client-id"}, 2, "", false},
      {{"positional"}, 2, "", false},
  };
  for (const auto& c : cases) {
    auto run = test::run_bridge(c.args);
    EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args) << run.err;
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, c.out);
    }
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
    }
    if (c.args[0] == "--help") {
      EXPECT_NE(run.out.find("--ws-url"), std::string::npos);
    }
    EXPECT_EQ(run.err.empty(), c.err_empty) << run.err;
  }
}

// The resolver takes a port modulo 65536 and the URL parser ends a port at
// its first non-digit: the bridge must reach neither the listener that the
// port over 65535 wraps to nor the one its leading digits name.
TEST(ConnectorProgram, APortThatIsNoPortConnectsNowhere) {
  test::TestGateway gateway;
  const std::string port = std::to_string(gateway.port());
  // The gateway's port in Arabic-Indic digits, which a URL parser may read as ASCII ones.
  std::string arabic_indic;
  for (char digit : port) arabic_indic += std::string("\xd9") + static_cast<char>('\xa0' + (digit - '0'));
  const std::string ports[] = {std::to_string(gateway.port() + 65536), port + "junk", port + "e3", "+" + port,
                               "-" + port, "abc", arabic_indic, " " + port, port + " "};
  for (const auto& written : ports) {
    auto run = test::run_bridge({"--ws-url", "ws://127.0.0.1:" + written + "/ws"});
    EXPECT_EQ(run.status, 2) << written << ": " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("error: invalid value for --ws-url: the port \"" + written +
                           "\" is not a port number from 1 to 65535\n"),
              std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(gateway.handshake(std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace qm::connector
