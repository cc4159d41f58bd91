// An update end to end: a stand-in desktop program (update_host) installed in
// a folder of the test's updates itself from the release server and restarts
// into the program the package brought (update_standin), which reports the
// arguments and descriptors it was started with.
#include "desktop/update/update_fixture.hpp"

#include "core/async/runtime.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qm::desktop::update {
namespace {

using namespace std::chrono_literals;
using test::Entry;

class RestartTest : public test::ReleaseTest {
 protected:
  // The install folder already holds "old desktop" under this name, so the copy has to overwrite
  // it with a program that can run.
  void SetUp() override {
    std::filesystem::copy_file(qm::test::binary_dir() / "tests" / "update_host", install_.desktop(),
                               std::filesystem::copy_options::overwrite_existing);
    host_bytes_ = test::read_file(install_.desktop());
    // The desktop entry must be a real executable because the host restarts into it. The bridge is
    // only compared byte for byte, so plain text is enough.
    const std::string package = test::make_package(
        {Entry{"quillmesh", test::read_file(qm::test::binary_dir() / "tests" / "update_standin")},
         Entry{"qm_connector", "new bridge"}});
    // The package has to be in the server's root before the manifest is built, since signing reads
    // it from there.
    server_->put("package.tar.gz", package);
    // This manifest has the url and signature at its top level, with no platforms table. The
    // version must be 0.0.40, because sign's default trusted comment is "quillmesh 0.0.40".
    const json::Value manifest = {{"version", "0.0.40"},
                                  {"url", server_->url("/package.tar.gz")},
                                  {"signature", key_->sign(server_->root() / "package.tar.gz")}};
    server_->set_routes({{"/latest.json", {{"body", json::to_compact(manifest)}}},
                         {"/package.tar.gz", {{"file", "package.tar.gz"}}}});
  }

  // Runs the installed stand-in with `extra` options; its exit status.
  mcp::ExitStatus run_host(std::vector<std::string> extra = {}) {
    mcp::ProcessSpec spec;
    spec.program = install_.desktop().string();
    spec.args = {"--endpoint", server_->url("/latest.json"), "--pubkey", key_->pubkey(), "--ca",
                 ca_->ca_file().string(), "--temp", temp_.path().string(), "--log", (dir_ / "log").string()};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    // The report path travels in the environment, not among the arguments, which the test compares
    // as a whole.
    spec.env = {{"QM_STANDIN_REPORT", (dir_ / "report").string()}};
    spec.stdin_mode = mcp::StdioMode::Null;
    spec.stdout_mode = mcp::StdioMode::Null;
    // Kept so a test can compare them with the arguments the restarted program reports.
    args_ = spec.args;
    auto child = mcp::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error(child.error().to_string());
    // Running out of time is recorded as a failure but does not return early: terminate below
    // still runs, so a hung program is not left behind. For one that has ended, terminate gives
    // the exit status the tests check.
    auto exited = run(async::with_timeout(child->wait_exit(), 60s));
    if (!exited) ADD_FAILURE() << "the stand-in did not end";
    return run(child->terminate(1000ms));
  }

  qm::test::TempDir dir_;
  std::string host_bytes_;
  std::vector<std::string> args_;
};

TEST_F(RestartTest, InstallsThenStartsTheNewProgramWithTheSameArguments) {
  const auto status = run_host();
  EXPECT_EQ(status.code, 0) << status.to_string() << "\n" << test::read_file(dir_ / "log");

  // The report starts with the program's own path, then repeats every option in the order run_host
  // passed it.
  std::string expected = "arg " + install_.desktop().string() + "\n";
  for (const auto& arg : args_) expected += "arg " + arg + "\n";
  // Standard input, output and error only: the stand-in's listener and file stayed behind.
  expected += "fd 0\nfd 1\nfd 2\n";
  EXPECT_EQ(test::read_file(dir_ / "report"), expected);

  EXPECT_EQ(test::read_file(install_.desktop()), test::read_file(qm::test::binary_dir() / "tests" / "update_standin"));
  EXPECT_EQ(test::read_file(install_.bridge()), "new bridge");
  EXPECT_EQ(install_.names(), (std::vector<std::string>{"qm_connector", "quillmesh"}));
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
  EXPECT_NE(test::read_file(dir_ / "log").find("Update installed; restarting"), std::string::npos);
}

TEST_F(RestartTest, AFailedRestartExitsWithStatusOne) {
  // The option comes after the usual ones and names a path that does not exist, so the download
  // and install run as before and only the start of the new program fails.
  const auto status = run_host({"--restart-into", (dir_ / "missing").string()});
  EXPECT_EQ(status.code, 1) << status.to_string();
  EXPECT_NE(test::read_file(dir_ / "log").find("failed to restart app: No such file or directory"), std::string::npos)
      << test::read_file(dir_ / "log");
  // No report means that no new program was started.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "report"));
}

}  // namespace
}  // namespace qm::desktop::update
