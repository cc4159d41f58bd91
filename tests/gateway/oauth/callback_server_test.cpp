// The loopback callback: the route's reading of the query, the server on its
// reserved port, the wait for the outcome, and the browser hand-off.
#include "gateway/oauth/authorizer.hpp"
#include "gateway/oauth/browser.hpp"
#include "gateway/oauth/callback_server.hpp"

#include "core/log_capture.hpp"
#include "mcp/http_client.hpp"
#include "mcp/mcp_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;

// Checks the OAuth loopback callback from the redirect's query to the end of the flow. A query
// reader turns the parameters into a callback URL or an error text, a server on an already
// reserved port stores the first such outcome in a shared CallbackState, and a waiter takes it
// from there or gives up after its time limit. The server tests follow the order the code needs:
// reserve the port, build the state, start the server, stop it. The last two tests hand an
// authorization page to a browser, first to a recording double and then to a stub xdg-open placed
// on PATH.
constexpr std::string_view kRedirect = "http://127.0.0.1:4321/oauth/callback";

// A single `error` beats any code, and its description replaces the error's name even when it is
// empty. Otherwise the URL is rebuilt from code, state and iss alone, in that order whatever the
// input order, and encoded anew: `iss=...a%20b&state=s1&code=c1` becomes
// `code=c1&state=s1&iss=...a+b`. Names match whole, so session_state is not taken for state.
TEST(CallbackAnswer, QueryRules) {
  struct Case {
    std::string_view query;
    bool success;
    std::string_view outcome;  // the callback URL, or the error text
  } cases[] = {
      {"error=access_denied&error_description=User%20cancelled", false, "Authorization was rejected: User cancelled"},
      {"error=access_denied", false, "Authorization was rejected: access_denied"},
      {"error=access_denied&error_description=", false, "Authorization was rejected: "},
      {"code=abc&error=x&state=s", false, "Authorization was rejected: x"},
      {"iss=https%3A%2F%2Fauth.example%2Fa%20b&state=s1&code=c1", true,
       "http://127.0.0.1:4321/oauth/callback?code=c1&state=s1&iss=https%3A%2F%2Fauth.example%2Fa+b"},
      {"state=s+1&code=a%26b", true, "http://127.0.0.1:4321/oauth/callback?code=a%26b&state=s+1"},
      {"", true, "http://127.0.0.1:4321/oauth/callback?"},
      {"session_state=x&code=c", true, "http://127.0.0.1:4321/oauth/callback?code=c"},
      {"error=a&error=b&code=c", true, "http://127.0.0.1:4321/oauth/callback?code=c"},  // repeated: absent
      {"code=a&code=b&state=s", true, "http://127.0.0.1:4321/oauth/callback?state=s"},
      {"code=&state", true, "http://127.0.0.1:4321/oauth/callback?code=&state="},  // present, empty
  };
  for (const auto& c : cases) {
    const auto answer = callback_answer(c.query, std::string(kRedirect));
    EXPECT_EQ(answer.success, c.success) << c.query;
    // The outcome holds a URL or an error text, both strings, so one expected column serves both
    // kinds of row.
    EXPECT_EQ(answer.outcome ? *answer.outcome : answer.outcome.error(), c.outcome) << c.query;
  }
  // A valid query cannot make up for a redirect address that does not parse: the parser's
  // complaint comes back in the outcome.
  const auto broken = callback_answer("code=c", "not a url");
  ASSERT_FALSE(broken.outcome);
  EXPECT_EQ(broken.outcome.error(), "Invalid OAuth callback URL: missing-scheme-non-relative-URL");
}

// Probes by binding a plain socket to the loopback port and closing it again, so the probe itself
// keeps nothing. SO_REUSEADDR is not set, so a socket that already holds the port makes the bind
// fail. A socket that could not be created also gives false, as bind then gets -1.
bool can_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class CallbackServerTest : public qm::test::AsyncTest {
 protected:
  // A failed fetch marks the test as failed but still returns an empty result, so the caller's
  // later checks run and report as well.
  mcp::HttpResult get(std::uint16_t port, const std::string& target) {
    mcp::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.timeout = 5s;
    auto result = run(http_->fetch(std::move(request), 1 << 16));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? std::move(*result) : mcp::HttpResult{};
  }

  // Looks at the stored outcome without waiting for one and without touching the notifier, so a
  // later wait_for_callback still finds its wake-up.
  std::optional<CallbackOutcome> stored(const std::shared_ptr<CallbackState>& state) {
    // The state is passed as a parameter, not captured: parameters are copied into the coroutine's
    // frame, while captures stay in the lambda object, which a suspended coroutine could outlive.
    return run([](std::shared_ptr<CallbackState> state) -> async::Task<std::optional<CallbackOutcome>> {
      auto guard = co_await state->result_mutex.lock();
      co_return state->result;
    }(state));
  }

  std::shared_ptr<mcp::HttpClient> http_ = mcp::make_http_client(runtime_.executor());
};

// The order of the requests is the point here: a path that is no callback, then a success, then a
// rejection. Both callbacks get their own page, but only the success may reach the waiter.
TEST_F(CallbackServerTest, ServesThePagesOnTheReservedPortAndKeepsTheFirstOutcome) {
  auto port = reserve_callback_port(runtime_.executor());
  ASSERT_TRUE(port) << gateway_error_display(port.error());
  // Read now, because the reservation is moved into the server below.
  const auto number = port->port();
  EXPECT_FALSE(can_bind(number));  // held from the reservation on: no other program can take it
  // The waiter's URL is built on this address, so it has to carry the port that was really
  // reserved.
  auto state = std::make_shared<CallbackState>(fmt::format("http://127.0.0.1:{}/oauth/callback", number));
  auto server = start_callback_server(runtime_.executor(), std::move(*port), state);
  ASSERT_TRUE(server);

  auto icon = get(number, "/favicon.ico");
  EXPECT_EQ(icon.status, 404);
  // A request for another path must not settle the flow; the state is still empty after the 404.
  EXPECT_FALSE(stored(state));

  auto first = get(number, "/oauth/callback?state=s&code=c");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kCallbackSuccessPage);
  EXPECT_EQ(*first.headers.find("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(*first.headers.find("Connection"), "close");
  // The user still sees the page that fits this request, although its outcome comes too late to be
  // stored.
  auto failure = get(number, "/oauth/callback?error=access_denied");
  EXPECT_EQ(failure.status, 200);
  EXPECT_EQ(failure.body, kCallbackFailurePage);
  EXPECT_EQ(*failure.headers.find("Content-Type"), "text/html; charset=utf-8");

  // The first outcome stays, and wakes the flow at once.
  auto url = run(wait_for_callback(state, 1s));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}/oauth/callback?code=c&state=s", number));

  // Capturing starts only here, so the check below sees just what stopping logs: nothing for
  // system:oauth.
  log::ScopedCapture logs;
  const auto began = std::chrono::steady_clock::now();
  run(stop_callback_server(std::move(*server)));
  // It does not wait out the kept connection's read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, CallbackServerLimits{}.read_timeout);
  EXPECT_TRUE(logs->for_target("system:oauth").empty());
  EXPECT_FALSE(qm::test::port_accepts(number));
}

// Connects and sends nothing. recv tells the cases apart: 0 means the server closed the connection
// in order, 1 would be a byte of an answer, and -1 an error or the socket's own time limit.
TEST_F(CallbackServerTest, ASilentConnectionIsClosedAfterItsReadTimeout) {
  auto port = reserve_callback_port(runtime_.executor());
  ASSERT_TRUE(port);
  const auto number = port->port();
  auto state = std::make_shared<CallbackState>("http://127.0.0.1/oauth/callback");
  auto server = start_callback_server(runtime_.executor(), std::move(*port), state, {.read_timeout = 200ms});
  ASSERT_TRUE(server);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(number);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Keeps a server that never closes from hanging the test: recv then gives up with -1 and the
  // check fails.
  timeval limit{static_cast<time_t>(qm::test::kDeadlineSeconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the server, without an answer
  // Bounded by the general deadline and not by the 200 ms, so a slow machine does not fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - began, qm::test::kDeadline);
  ::close(fd);
  run(stop_callback_server(std::move(*server)));
}

// The ways a wait ends without a URL. The first row passes on a stored rejection, the second is
// woken with nothing stored, and the third runs out of time; only the last has the Timeout kind.
TEST_F(CallbackServerTest, WaitOutcomes) {
  struct Case {
    std::optional<CallbackOutcome> before;  // stored before the wait
    bool signal_only;                       // woken without an outcome
    std::string_view text;
    GatewayError::Kind kind;
  } cases[] = {
      {CallbackOutcome(unexpected(std::string("Authorization was rejected: no"))), false,
       "Authorization was rejected: no", GatewayError::Kind::Auth},
      {std::nullopt, true, "OAuth callback completed without an authorization result.", GatewayError::Kind::Auth},
      {std::nullopt, false, "Timed out waiting for OAuth authorization. Please try again.",
       GatewayError::Kind::Timeout},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<CallbackState>(std::string(kRedirect));
    if (c.before) run(complete_callback(state, *c.before));
    // Sent before anyone waits, so the notifier has to keep the wake-up. If it were lost, this row
    // would end as Timeout and not as Auth.
    if (c.signal_only) state->notify.notify_one();
    auto waited = run(wait_for_callback(state, 200ms));
    ASSERT_FALSE(waited) << c.text;
    EXPECT_EQ(waited.error().kind(), c.kind);
    EXPECT_EQ(*waited.error().text(), c.text);
  }
}

// Notes the URL before it looks at `failure`, so `opened` also lists attempts that then fail.
class RecordingBrowser : public BrowserOpener {
 public:
  Expected<void, std::string> open(const std::string& url) override {
    opened.push_back(url);
    if (failure) return unexpected(*failure);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

TEST(OpenSystemBrowser, OnlySecurePagesAndNeverTheUrlInLogs) {
  log::ScopedCapture logs;
  RecordingBrowser browser;
  const std::string page = "https://auth.example/authorize?state=secret-state&code_challenge=x";
  ASSERT_TRUE(open_system_browser(browser, page));
  ASSERT_TRUE(open_system_browser(browser, "http://127.0.0.1:5/authorize"));
  auto refused = open_system_browser(browser, "http://auth.example/authorize");
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().text(),
            "Could not open the system browser for OAuth authorization: the authorization page does not use https");
  // Two of the three URLs arrived, so the refused page was stopped before the browser was asked.
  EXPECT_EQ(browser.opened.size(), 2u);
  browser.failure = "no display";
  EXPECT_EQ(*open_system_browser(browser, page).error().text(),
            "Could not open the system browser for OAuth authorization: no display");
  // Comparing the whole message leaves no room for a URL, and so none for the state value in its
  // query.
  for (const auto& record : logs->records()) {
    EXPECT_EQ(record.message, "Opening the system browser for OAuth authorization");
    EXPECT_EQ(record.target, "system:oauth");
  }
}

// Runs the real opener against a stub that writes down its arguments, its output descriptors and
// its signal state, then repeats the call with no xdg-open to be found.
TEST(SystemBrowser, StartsXdgOpenWithTheUrlAsOneArgumentAndNoShell) {
  qm::test::TempDir dir;
  const auto seen = dir / "seen.txt";
  {
    // Perl, not the shell, which clears its signal mask as it starts.
    std::ofstream script(dir / "xdg-open");
    // The signal lines are written last, so the wait below can take SigIgn as the sign that the
    // lines before it are there too.
    script << "#!/usr/bin/perl\nopen(my $out, '>>', '" << seen.string() << "') or die;\n"
           << "print $out \"$_\\n\" for @ARGV;\n"
           << "printf $out \"fd/1 -> %s\\nfd/2 -> %s\\n\", readlink('/proc/self/fd/1'), readlink('/proc/self/fd/2');\n"
           << "open(my $status, '<', '/proc/self/status') or die;\n"
           << "print $out grep { /^Sig(Blk|Ign):/ } <$status>;\n";
  }
  // A new file has no execute permission. The block above has also closed the stream by now, which
  // matters because Linux refuses to run a file that is still open for writing.
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  // As the programs run: the stop signals blocked for the thread that waits
  // for them, SIGPIPE ignored.
  sigset_t stop_signals, before;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child has
  // SIGPIPE at its default only if the opener resets it.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  // If a shell got this text inside single quotes, the URL's own quote would end the quoting and
  // the touch would run, leaving the file that is looked for below.
  const std::string url = "https://auth.example/a?x=1&y='$(touch /tmp/qm-pwned)';z";
  auto opened = make_system_browser()->open(url);
  ::setenv("PATH", old_path.c_str(), 1);
  // The process-wide settings are put back before the assertion, since a failing ASSERT leaves the
  // test at once and later tests would inherit them.
  std::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(opened) << opened.error();

  std::string text;
  EXPECT_TRUE(qm::test::wait_until(
      [&] {
        // The file is read afresh on each try; until the stub has created it, the stream fails to
        // open and the text stays empty.
        std::ifstream in(seen);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text.find("SigIgn") != std::string::npos;
      },
      "the opener's record"));
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, url);  // one argument, exactly as given
  EXPECT_EQ(text.find("fd/2 -> /dev/null") != std::string::npos, true) << text;
  EXPECT_EQ(text.find("fd/1 -> /dev/null") != std::string::npos, true) << text;
  // The browser's signals as any program's: none blocked, SIGPIPE not ignored.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  const auto ignored = text.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << text;
  // The label with its tab is 8 characters long, and the mask after it is 16 hex digits.
  const unsigned long long ignored_mask = std::stoull(text.substr(ignored + 8, 16), nullptr, 16);
  // Signal n is bit n - 1 of the mask. SIGPIPE is 13 on Linux, so a mask of 0000000000001000 would
  // mean it is still ignored.
  EXPECT_EQ(ignored_mask & (1ULL << (SIGPIPE - 1)), 0u) << text;
  EXPECT_FALSE(std::filesystem::exists("/tmp/qm-pwned"));
  EXPECT_TRUE(qm::test::wait_no_descendants());

  ::setenv("PATH", dir.path().string().c_str(), 1);
  // PATH now names only this folder, so the lookup fails even on a machine that has xdg-utils
  // installed.
  std::filesystem::remove(dir / "xdg-open");
  auto missing = make_system_browser()->open(url);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open was not found (install xdg-utils)");
}

}  // namespace
}  // namespace qm::gateway
