// A stand-in for the desktop program in the restart test. Installed as
// "quillmesh", it runs update_app against the test's release server and, when
// asked to restart, does what the program does: it ends its runtime, then
// replaces itself with the (new) program through restart_process.
//
//   update_host --endpoint URL --pubkey BASE64 --ca FILE --temp DIR
//               [--log FILE] [--restart-into PATH]
//
// Before the update it opens a listening socket and a file without
// close-on-exec, as a stand-in for the gateway's descriptors: the restarted
// program must not inherit them. The answer of a call that ends without a
// restart is printed on standard output (exit status 0).
#include "core/async/task_set.hpp"
#include "core/log_stderr.hpp"
#include "desktop/update/restart.hpp"
#include "desktop/commands/update_commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace qm::desktop::update;

class Host final : public RestartHost {
 public:
  void request_restart() override {
    std::lock_guard lock(mutex_);
    restart_ = true;
    changed_.notify_all();
  }
  void answer(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
    changed_.notify_all();
  }
  // Blocks until the call has answered (its answer) or asked for a restart (nullopt).
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return restart_ || answer_; });
    return restart_ ? std::nullopt : answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool restart_ = false;
  std::optional<std::string> answer_;
};

qm::async::Task<void> call(UpdaterSettings settings, std::shared_ptr<Host> host) {
  auto answer = co_await update_app(std::move(settings), host);
  if (answer) host->answer(std::move(*answer));
}

}  // namespace

int main(int argc, char** argv) {
  auto launch = current_launch_command();
  if (!launch) {
    std::fprintf(stderr, "update_host: %s\n", launch.error().c_str());
    return 3;
  }
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (options.count("--log")) {
    const int log = ::open(options["--log"].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0 || ::dup2(log, 2) < 0) return 3;
    ::close(log);
  }
  qm::log::log_to_stderr(qm::log::LevelFilter::Info);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::open("/dev/null", O_RDONLY) < 0) {
    return 3;
  }

  UpdaterSettings settings;
  settings.endpoints = {options["--endpoint"]};
  settings.pubkey = options["--pubkey"];
  settings.extra_ca_file = options["--ca"];
  settings.temp_dir = options["--temp"];
  settings.current_version = "0.0.39";
  if (options.count("--restart-into")) launch->executable = options["--restart-into"];

  auto host = std::make_shared<Host>();
  std::optional<std::string> answer;
  {
    qm::async::Runtime runtime(2);
    auto task = qm::async::spawn(runtime.executor(), call(std::move(settings), host));
    answer = host->wait();
  }  // the runtime ends here, as the program's event loop and gateway host would
  if (answer) {
    std::printf("%s\n", answer->c_str());
    return 0;
  }
  restart_process(*launch);
}
