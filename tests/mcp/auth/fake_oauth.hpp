// The fake authorization server with its protected MCP endpoint
// (tests/node/oauth/fake_oauth_server.mjs) and a browser stand-in that asks
// for the authorization page and returns where it redirects.
#pragma once

#include "core/async/runtime.hpp"
#include "mcp/http_client.hpp"
#include "mcp/mcp_support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

class FakeOAuthServer {
 public:
  // `knobs`: OAUTH_KNOBS; `env`: further variables (OAUTH_EXPIRES_IN, ...).
  explicit FakeOAuthServer(std::string knobs = "", Env env = {})
      : record_(dir_ / "oauth.jsonl"), process_(start(std::move(knobs), std::move(env), record_)) {}

  std::string base() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
  std::string mcp_url() const { return base() + "/mcp"; }
  std::string challenge() const {
    return "Bearer error=\"invalid_token\", resource_metadata=\"" + base() + "/.well-known/oauth-protected-resource/mcp\"";
  }

  // The OAuth requests so far, one JSON object each ({"route": ...}).
  std::vector<json::Value> requests() const { return read_record(record_); }
  std::vector<json::Value> requests(const std::string& route) const {
    std::vector<json::Value> out;
    for (auto& entry : requests()) {
      if (entry["route"] == route) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  static HttpServerProcess start(std::string knobs, Env env, const std::filesystem::path& record) {
    env.emplace_back("OAUTH_KNOBS", std::move(knobs));
    env.emplace_back("OAUTH_RECORD", record.string());
    return HttpServerProcess({(source_dir() / "tests" / "node" / "oauth" / "fake_oauth_server.mjs").string()},
                             std::move(env));
  }

  TempDir dir_;
  std::filesystem::path record_;
  HttpServerProcess process_;
};

// What a browser does with an authorization URL when the user consents: the
// server redirects, and the Location is where the browser goes next.
inline async::Task<Expected<std::string, std::string>> follow_authorization(std::shared_ptr<mcp::HttpClient> http,
                                                                            std::string url) {
  mcp::HttpRequest request;
  request.url = std::move(url);
  request.timeout = kDeadline;
  auto answer = co_await http->fetch(std::move(request), 1 << 16);
  if (!answer) co_return unexpected(answer.error().to_string());
  const std::string* location = answer->headers.find("Location");
  if (answer->status != 302 || !location) co_return unexpected("the authorization page answered " + std::to_string(answer->status));
  co_return *location;
}

}  // namespace qm::test
