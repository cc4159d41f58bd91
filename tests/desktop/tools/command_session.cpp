#include "desktop/tools/command_session.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "support/support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace qm::desktop::test {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

CommandSession::CommandSession(SessionOptions options) {
  const std::string program =
      options.program.empty() ? qm::test::program("qm_command").string() : options.program.string();
  std::vector<std::string> argv_text = {program, "--data-dir", options.data_dir.string(), "--lines"};
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // Built before the fork: the child only calls what is safe after it.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const uid_t uid = client_config::test::unprivileged_uid();
  const gid_t gid = client_config::test::unprivileged_gid();

  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (options.unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);  // kept across exec
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

CommandSession::~CommandSession() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qm_command ended with status " << status;
  }
}

void CommandSession::send(const std::string& name, const json::Value& args) {
  json::Value line = json::Value::object({{"name", name}, {"args", args}});
  write_all(to_child_, json::to_compact(line) + "\n");
}

void CommandSession::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

json::Value CommandSession::call(const std::string& name, const json::Value& args) {
  send(name, args);
  for (;;) {
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      const std::string reply = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      auto parsed = json::parse(reply);
      if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "not an answer: " << reply;
        return json::Value();
      }
      if (parsed->contains("err")) return json::Value::object({{"rejected", (*parsed)["err"]}});
      return (*parsed)["ok"];
    }
    char chunk[4096];
    const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ADD_FAILURE() << "qm_command gave no answer to " << name;
      return json::Value();
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

json::Value CommandSession::data(const std::string& name, const json::Value& args) {
  json::Value envelope = call(name, args);
  EXPECT_EQ(envelope.value("success", false), true) << name << ": " << json::to_compact(envelope);
  return envelope.is_object() && envelope.contains("data") ? envelope["data"] : json::Value();
}

}  // namespace qm::desktop::test
