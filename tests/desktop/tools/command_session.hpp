// build/bin/qm_command --lines as a long-lived child process: one call per
// line, one answer back, with the environment a test gives it (a temporary
// HOME), optionally as an unprivileged user or under a file-size limit.
#pragma once

#include "core/json/value.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qm::desktop::test {

struct SessionOptions {
  std::filesystem::path data_dir;
  // Variables set over this process's environment.
  std::map<std::string, std::string> env;
  // Run as the unprivileged user of client_config::test (when root).
  bool unprivileged = false;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so that a write past it
  // fails with EFBIG instead of killing the program.
  std::optional<rlim_t> file_size_limit;
  // Another path of the program (a link of it in some folder); empty: build/bin/qm_command.
  std::filesystem::path program;
};

class CommandSession {
 public:
  explicit CommandSession(SessionOptions options);
  ~CommandSession();  // closes the input and waits for the program
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  // The envelope of a call, parsed; a rejection comes back as
  // {"rejected": text}. Fails the test when the program does not answer.
  json::Value call(const std::string& name, const json::Value& args = json::Value::object());
  // call() for a command that must succeed: its `data`.
  json::Value data(const std::string& name, const json::Value& args = json::Value::object());
  // Sends a call and does not wait for its answer.
  void send(const std::string& name, const json::Value& args = json::Value::object());
  // Ends the program with SIGKILL, wherever it is, and waits for it.
  void kill();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

}  // namespace qm::desktop::test
