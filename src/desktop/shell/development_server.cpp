/*
 * Derives the development policy from the production one, so a change to the production directives
 * carries over, and returns it with the server's address and origin.
 */
#include "desktop/shell/development_server.hpp"

#include "desktop/shell/content_security_policy.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qm::desktop::shell {

namespace {

constexpr std::string_view kOrigin = "http://localhost:1420";
// The server's hot-reload socket.
constexpr std::string_view kSocket = "ws://localhost:1420";

}  // namespace

DevelopmentServer development_server() {
  const auto production = production_policy();
  std::vector<std::string> sources;
  sources.reserve(production.size());
  for (const auto& [directive, list] : production) {
    sources.emplace_back(list);
    if (directive == "connect-src") sources.back().append(" ").append(kSocket);
  }
  std::vector<std::pair<std::string_view, std::string_view>> policy;
  // The pairs view the strings in `sources`, so they are made once those have stopped changing;
  // the policy text is built as its own string before both vectors go.
  for (std::size_t i = 0; i < production.size(); ++i) policy.emplace_back(production[i].first, sources[i]);
  return DevelopmentServer{std::string(kOrigin) + "/", std::string(kOrigin), content_security_policy(policy, {})};
}

}  // namespace qm::desktop::shell
