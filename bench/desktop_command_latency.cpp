// desktop_command_latency [NAME] [CALLS] [DATA_DIR]
//
// One desktop command (default get_servers) called through the command table
// directly, as the shell's invoker calls it but without the page and the
// shell: from a thread outside the gateway's runtime, each call handed to the
// runtime and waited for (its answer's text written, as for the page). The
// storage is DATA_DIR's (the program's data folder, left as it is), or a
// new empty one. Prints {"p50_us":..,"p99_us":..,"calls":..} for
// bench/desktop_shell.mjs to show beside the page's round trip.
#include "desktop/app/gateway_startup.hpp"
#include "desktop/commands/command_table.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "get_servers";
  const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
  const bool own_storage = argc <= 3;
  std::filesystem::path data_dir;
  std::filesystem::path dir;
  if (own_storage) {
    char pattern[] = "/tmp/qm-bench-XXXXXX";
    dir = mkdtemp(pattern);
    data_dir = dir / "com.quillmesh.app";
  } else {
    data_dir = argv[3];
  }

  qm::desktop::GatewayStartup startup(0);
  if (!startup.start(data_dir)) return 1;
  auto one = [&] {
    auto args = qm::json::Value::object();
    return startup.host().block_on(qm::desktop::CommandTable::application().call(name, std::move(args), *startup.state()));
  };
  for (int i = 0; i < 50; ++i) one();
  std::vector<double> samples;
  for (int i = 0; i < calls; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    one();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double p) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))]; };
  std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"calls\":%d}\n", at(0.50), at(0.99), calls);
  startup.stop();
  if (own_storage) std::filesystem::remove_all(dir);
  return 0;
}
