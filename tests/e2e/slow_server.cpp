// A stdio MCP server that is slow to start, for the tests: a small process of
// its own, so that a test can start many. Its arguments are a name and how
// long it takes to answer `initialize`, in milliseconds, or "never":
//   slow_server NAME DELAY_MS|never
// Once up it appends "NAME\n" to the file named by SLOW_SERVER_STARTED, when
// that is set; after `initialize` it answers "ping" and the four list methods
// (empty), never a "tools/call" (a call to it hangs until its session ends;
// it appends "NAME\n" to the file named by SLOW_SERVER_CALLED, when that is
// set, as each comes), and any other request with "Method not found". It
// ends when its input ends (or with SIGTERM, as a process does by default).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

void send(const json& message) { std::cout << message.dump() << '\n' << std::flush; }

json result_for(const std::string& method) {
  if (method == "ping") return json::object();
  if (method == "tools/list") return {{"tools", json::array()}};
  if (method == "prompts/list") return {{"prompts", json::array()}};
  if (method == "resources/list") return {{"resources", json::array()}};
  if (method == "resources/templates/list") return {{"resourceTemplates", json::array()}};
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: slow_server NAME DELAY_MS|never\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  const std::string delay = argv[2];
  if (const char* started = std::getenv("SLOW_SERVER_STARTED")) std::ofstream(started, std::ios::app) << name << '\n';

  std::string line;
  while (std::getline(std::cin, line)) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) continue;
    const std::string method = message.value("method", "");
    if (method == "initialize") {
      if (delay == "never") continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
      const json params = message.value("params", json::object());
      send({{"jsonrpc", "2.0"},
            {"id", message["id"]},
            {"result",
             {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", name}, {"version", "1.0.0"}}}}}});
      continue;
    }
    if (method == "tools/call") {
      if (const char* called = std::getenv("SLOW_SERVER_CALLED")) std::ofstream(called, std::ios::app) << name << '\n';
      continue;
    }
    json result = result_for(method);
    if (result.is_null()) {
      send({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    } else {
      send({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", std::move(result)}});
    }
  }
  return 0;
}
