// Helpers for the tests of the client configuration component: real files in
// a temporary folder, a platform that tests set up, and running a piece of a
// test in a child process (under an unprivileged user, or with a file-size
// limit).
#pragma once

#include "core/json/value.hpp"
#include "desktop/client_config/config_file.hpp"
#include "desktop/client_config/platform.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::desktop::client_config::test {

namespace fs = std::filesystem;

class FakePlatform final : public Platform {
 public:
  std::optional<std::string> home;
  Expected<std::string, std::string> executable = unexpected(std::string("No such file or directory (os error 2)"));
  std::string os = "linux";

  std::optional<std::string> home_folder() const override { return home; }
  Expected<std::string, std::string> executable_path() const override { return executable; }
  std::string_view os_name() const override { return os; }
};

// The JSON value of a text; a failure of the test (and null) when it is none.
json::Value parsed(std::string_view text);

// "ok", or the failure's message.
std::string outcome(const ConfigResult<void>& result);
// An edit that takes valid JSON only ("Failed to parse config: not JSON"
// otherwise), setting the root member "ours"; counts its calls in `edits`.
ConfigEdit strict_edit(int* edits = nullptr);
// The folder and the file given to the unprivileged user the tests run as.
void give_to_the_user(const fs::path& folder, const fs::path& file);

void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644);
// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);
// The names in a folder (no temporary file may be left beside a config).
std::set<std::string> names_in(const fs::path& folder);
struct stat stat_of(const fs::path& path);  // follows links; fails the test when missing

// Runs `body` in a forked child and returns the text it returned. With
// `unprivileged`, the child first becomes the user "nobody" when it runs as
// root, so that permission bits are honoured, with its /proc entries its own
// as a process started by that user has them; nullopt when that fails. The
// child must not touch anything the parent's test state owns beyond files.
std::optional<std::string> in_child(const std::function<std::string()>& body, bool unprivileged = false);

// What in_child(..., true) does first in the child; false when it cannot.
bool become_unprivileged();

// A user a child process becomes: its ids and its supplementary groups.
struct Credentials {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
// Runs `body` in a forked child that first becomes `who` (only root can),
// as in_child does; nullopt when that fails.
std::optional<std::string> in_child_as(const Credentials& who, const std::function<std::string()>& body);

// The uid and gid `in_child(..., true)` runs as.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// Everything a descriptor gives until its end; closes it.
std::string read_to_end(int fd);
// Waits for the child; whether it exited with status 0.
bool exited_with_zero(pid_t child);

// Runs a program found on PATH (setfattr, getfacl, ...) with `args`, no
// shell: its standard output when it exits with 0, otherwise nullopt.
std::optional<std::string> run_tool(const std::vector<std::string>& args);

// The client application in a process of its own, which opens the file for
// writing when it starts: told to, it saves `save` through that descriptor
// (truncate, then write) and closes it. It ends when it goes. With
// `wait_for_open` false the constructor returns at once, while the open
// may still wait (for a lease); wait_opened() then waits for it.
// `program`, when given, is the command name it runs under (at most 15
// bytes, as the kernel keeps it).
class HoldingApplication {
 public:
  HoldingApplication(const fs::path& file, std::string save, bool wait_for_open = true, std::string program = {});
  ~HoldingApplication();
  HoldingApplication(const HoldingApplication&) = delete;
  HoldingApplication& operator=(const HoldingApplication&) = delete;

  pid_t pid() const { return pid_; }
  bool opened() const { return opened_; }
  bool wait_opened();
  // Each returns once the application has done it.
  bool save() { return tell('w'); }
  bool close() { return tell('c'); }

 private:
  char answer() const;
  bool tell(char order);

  pid_t pid_ = -1;
  int orders_ = -1;
  int done_ = -1;
  bool answered_ = false;
  bool opened_ = false;
};

// The command name of a process (/proc/{pid}/comm), as the edits name a program.
std::string program_name(pid_t pid);

// Whether the kernel shows a lease on the file that a process asked it to
// break (/proc/locks): that process waits in its open.
bool lease_breaking(const fs::path& file);

// What the kernel does once a lease's break time has run out, done now to
// the leases that this process holds on the file: they are taken back, and
// whoever waits on them goes on. Whether there was one.
bool take_leases_back(const fs::path& file);

}  // namespace qm::desktop::client_config::test
