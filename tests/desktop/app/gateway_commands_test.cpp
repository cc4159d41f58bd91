/*
 * Sends commands to a started gateway and checks what comes back: a resolved text, a rejection
 * with its message, or the end of a call that a stop cuts off. The fixture starts the gateway in a
 * temporary folder and then builds the commands on its host and state, so the start has to come
 * first. Calls answer through a callback, which call() turns into a future and answer_of() waits
 * for.
 */
#include "desktop/app/gateway_commands.hpp"

#include "desktop/app/gateway_startup.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;

class GatewayCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startup_.start(dir_.path() / "com.quillmesh.app"));
    commands_ = std::make_unique<GatewayCommands>(startup_.host(), *startup_.state());
  }
  // The test that stops the gateway itself has already done both steps, so here stop() runs a
  // second time and the reset finds an empty pointer.
  void TearDown() override {
    startup_.stop();
    commands_.reset();
  }

  // Starts a call; the future gets its answer.
  std::future<shell::CommandAnswer> call(std::string name, std::string args) {
    // The promise is shared with the callback because it must outlive this function until the
    // answer comes, and a std::promise cannot be copied along with a callback.
    auto answer = std::make_shared<std::promise<shell::CommandAnswer>>();
    auto future = answer->get_future();
    commands_->invoke(std::move(name), std::move(args),
                      [answer](shell::CommandAnswer value) { answer->set_value(std::move(value)); });
    return future;
  }

  shell::CommandAnswer answer_of(std::string name, std::string args) {
    auto future = call(std::move(name), std::move(args));
    EXPECT_EQ(future.wait_for(test::kDeadline), std::future_status::ready);
    return future.get();
  }

  // Members are destroyed in reverse order, so the folder goes last, after the gateway that keeps
  // its data there.
  test::TempDir dir_;
  GatewayStartup startup_{0};
  std::unique_ptr<GatewayCommands> commands_;
};

struct CallCase {
  std::string name;
  std::string args;
  // True when the call resolves and text is its value; false when it is rejected and text is the
  // error.
  bool resolved;
  std::string text;
};

const std::string kUpdaterUnavailable =
    R"({"success":false,"error":{"code":"UPDATER-FAILED","message":"Failed to get updater: Updater does not have any endpoints set."}})";

TEST_F(GatewayCommandsTest, AnswersOrRejects) {
  // Names must match exactly, letter case included. An array in place of the arguments object is
  // reported like a missing key, while text that is not JSON gets an error of its own.
  const CallCase cases[] = {
      CallCase{"check_for_updates", "{}", true, kUpdaterUnavailable},
      CallCase{"update_app", R"({"ignored":1})", true, kUpdaterUnavailable},
      CallCase{"discover_resources", "{}", false,
               "invalid args `request` for command `discover_resources`: command discover_resources missing "
               "required key request"},
      CallCase{"discover_resources", "[1]", false,
               "invalid args `request` for command `discover_resources`: command discover_resources missing "
               "required key request"},
      CallCase{"check_for_update", "{}", false, "Command check_for_update not found"},
      CallCase{"Get_servers", "{}", false, "Command Get_servers not found"},
      CallCase{"discover_resources", "{", false,
               "the arguments of command discover_resources are not JSON: EOF while parsing an object at line 1 "
               "column 1"},
  };
  for (const auto& c : cases) {
    const auto answer = answer_of(c.name, c.args);
    EXPECT_EQ(answer.has_value(), c.resolved) << c.name << " " << c.args;
    EXPECT_EQ(answer ? *answer : answer.error(), c.text) << c.name << " " << c.args;
  }
}

TEST_F(GatewayCommandsTest, OverlappingCallsEachGetTheirAnswer) {
  std::vector<std::future<shell::CommandAnswer>> calls;
  // All eight calls are started before the first answer is awaited, so they can overlap.
  for (int i = 0; i < 8; ++i) calls.push_back(call(i % 2 ? "check_for_updates" : "update_app", "{}"));
  for (auto& c : calls) {
    // A fatal check, since get() on an answer that never comes would block for good.
    ASSERT_EQ(c.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(c.get(), kUpdaterUnavailable);
  }
}

TEST_F(GatewayCommandsTest, AStopEndsACallStillRunningAndItsChildProcess) {
  // A stdio server that never answers: discovery waits on it.
  auto running = call("discover_resources", R"({"request":{"form":{"name":"silent","transport":"stdio",
      "command":"sleep 60","discovered":{"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],
      "capabilities":{}}}}})");
  // Without this wait the stop could come before the call has started its child, and the checks
  // below would pass without having ended anything.
  ASSERT_TRUE(test::wait_until([] { return !test::descendant_pids().empty(); }, "the server to start"));
  // The stop waits its grace for the call, then ends it (however late a busy
  // machine lets it get there); it never waits for the call's own end.
  const auto begin = std::chrono::steady_clock::now();
  startup_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, gateway::kShutdownGrace + test::kDeadline);
  EXPECT_TRUE(test::wait_no_descendants());
  (void)running;  // answered or not: the page that asked is going away
  commands_.reset();
}

}  // namespace
}  // namespace qm::desktop
