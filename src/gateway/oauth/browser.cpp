#include "gateway/oauth/browser.hpp"

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "mcp/auth/metadata.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::oauth"

namespace {

// The program's path from PATH, as a shell would find it.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

class XdgOpenBrowser final : public BrowserOpener {
 public:
  Expected<void, std::string> open(const std::string& url) override {
    const auto program = find_program("xdg-open");
    if (!program) return unexpected(std::string("xdg-open was not found (install xdg-utils)"));
    std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};

    // The grandchild runs the program; a pipe that closes on exec tells
    // whether the exec succeeded. The child exits at once and is reaped here.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    const pid_t child = ::fork();
    if (child < 0) {
      const int error = errno;
      ::close(report[0]);
      ::close(report[1]);
      return unexpected(std::string(std::strerror(error)));
    }
    if (child == 0) {
      ::close(report[0]);
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // The browser gets none of this process's sockets or files, nor its
      // signal handling: the programs block the signals they wait for and
      // ignore SIGPIPE, and a browser that xdg-open starts would keep both.
      ::close_range(STDERR_FILENO + 1, ~0U, 0);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program->c_str(), argv.data(), environ);
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) return unexpected(std::string(std::strerror(error)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return unexpected(std::string("could not start xdg-open"));
    return {};
  }
};

}  // namespace

std::shared_ptr<BrowserOpener> make_system_browser() { return std::make_shared<XdgOpenBrowser>(); }

Result<void> open_system_browser(BrowserOpener& browser, const std::string& url) {
  QM_INFO(log_target::kOAuth, "Opening the system browser for OAuth authorization");
  auto fail = [](std::string_view reason) {
    return unexpected(
        GatewayError::auth(fmt::format("Could not open the system browser for OAuth authorization: {}", reason)));
  };
  // The page must not be fetched in the clear from another computer.
  if (!mcp::auth::is_secure_endpoint(url)) return fail("the authorization page does not use https");
  auto opened = browser.open(url);
  if (!opened) return fail(opened.error());
  return {};
}

}  // namespace qm::gateway
