// Test helpers: temporary folders, the checkout's paths, free loopback
// ports, and a check that no child process outlived a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// Programs built into build/bin.
std::filesystem::path program(const std::string& name);
// tests/node/node_modules, installed by scripts/bootstrap.
std::filesystem::path node_modules();
// The entry script of @modelcontextprotocol/server-everything.
std::filesystem::path server_everything_script();
// The shell command that starts server-everything over stdio.
std::string server_everything_stdio_command();

// A TCP port on 127.0.0.1 on which nothing listens (bound, then released):
// for connections that must be refused. Servers of the tests bind port 0.
unsigned short free_port();
// True when a connection to 127.0.0.1:`port` is taken (it is closed at once).
bool port_accepts(unsigned short port);

// Process ids of every living descendant of this process, or of `root`
// (zombies excluded).
std::vector<int> descendant_pids();
std::vector<int> descendant_pids(int root);
// How long a test waits for a process, a connection or a file to reach a
// state: long enough for a 2-core machine that is busy with other work. How
// fast it gets there is a benchmark's goal, not a test's.
inline constexpr double kDeadlineSeconds = 30.0;
inline constexpr std::chrono::milliseconds kDeadline{static_cast<long>(kDeadlineSeconds * 1000)};

// Polls `check` every few milliseconds until it holds, for up to `seconds`.
// Fails saying what it waited for and how long (EXPECT_TRUE / ASSERT_TRUE).
::testing::AssertionResult wait_until(const std::function<bool()>& check, std::string_view what,
                                      double seconds = kDeadlineSeconds);

// Waits up to `seconds` for every descendant to be gone; fails naming those
// left and how long it waited.
::testing::AssertionResult wait_no_descendants(double seconds = kDeadlineSeconds);

}  // namespace qm::test
