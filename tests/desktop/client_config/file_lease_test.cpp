// What the leases that keep other programs out of a client file do when the
// kernel takes one back while the file is written in place, and on the file
// systems whose leases keep out only some of those programs (FUSE): real
// files, a real bindfs mount where the machine can make one, and another
// process as the client application.
#include "desktop/client_config/config_file.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "support/support.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace qm::desktop::client_config {
namespace {

using test::give_to_the_user;
using test::names_in;
using test::outcome;
using test::parsed;
using test::read_file;
using test::stat_of;
using test::strict_edit;
using test::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kTryAgain =
    "Failed to write config file: the file changed while it was being edited; try again";

class FileLeaseTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "app"; }
  fs::path path() const { return folder() / "settings.json"; }
  fs::path second_name() const { return dir_.path() / "second-name.json"; }

  qm::test::TempDir dir_;
};

// A hard-linked file is rewritten in place under a write lease. The edit is
// held up at its write, or before its truncation, while the application
// asks for the file, for longer than the kernel's lease-break time: the
// kernel takes the lease back and lets the application through, which
// saves. The edit, resumed, writes nothing more (neither its text nor the
// old bytes) and answers to try again; the save is whole, with no byte of
// ours after it and no NUL where our truncation would have grown it, every
// name sees it, and nothing of ours stays beside it. As root and as an
// unprivileged user.
TEST_F(FileLeaseTest, ALeaseTakenBackDuringTheWriteLeavesTheApplicationsSaveWhole) {
  // The save is shorter than the old bytes and than the new text, so that a
  // truncation of ours would leave NULs after it, and a write of ours would
  // show past its end.
  const std::string before = R"({"a": 1, "env": {"API_KEY": "sk-secret"}})";
  const std::string saved = R"({"saved": 1})";
  for (const bool unprivileged : {false, true}) {
    for (const EditStep at : {EditStep::kWriting, EditStep::kTruncating}) {
      SCOPED_TRACE(fmt::format("{}, {}", unprivileged ? "as a user" : "as root",
                               at == EditStep::kWriting ? "held at the write" : "held before the truncation"));
      fs::remove_all(folder());
      fs::remove(second_name());
      write_file(path(), before);
      fs::create_hard_link(path(), second_name());
      if (unprivileged) give_to_the_user(folder(), path());
      const ino_t inode = stat_of(path()).st_ino;
      const auto run = [&]() -> std::string {
        std::optional<test::HoldingApplication> application;
        bool taken_back = false;
        EditOptions options;
        options.on_step = [&](EditStep step) {
          if (step != at || application) return;
          application.emplace(path(), saved, false);
          if (!qm::test::wait_until([&] { return test::lease_breaking(path()); }, "the open waiting")) return;
          // The break time runs out: the kernel takes the lease back.
          taken_back = test::take_leases_back(path());
          if (application->wait_opened()) application->save() && application->close();
        };
        const auto result = edit_config_file(path().string(), strict_edit(), options);
        return fmt::format("{}; try again {}; taken back {}; {}; same inode {}; names agree {}; {}", outcome(result),
                           !result && result.error().try_again, taken_back, read_file(path()).value_or("(none)"),
                           stat_of(path()).st_ino == inode, read_file(second_name()) == read_file(path()),
                           fmt::join(names_in(folder()), " "));
      };
      const std::optional<std::string> got = unprivileged ? test::in_child(run, true) : run();
      if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
      EXPECT_EQ(*got, fmt::format("{}; try again true; taken back true; {}; same inode true; names agree true; "
                                  "settings.json",
                                  kTryAgain, saved));
      // The next edit goes on top of the save.
      EXPECT_EQ(outcome(edit_config_file(path().string(), strict_edit())), "ok");
      EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"saved": 1, "ours": true})"));
    }
  }
}

// A FUSE view of a folder (bindfs), mounted for as long as it lives;
// unavailable() says why there is none.
class FuseView {
 public:
  FuseView(const fs::path& behind, const fs::path& view) : view_(view) {
    fs::create_directories(behind);
    fs::create_directories(view);
    if (::geteuid() != 0) {
      unavailable_ = "only root may mount here";
    } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      unavailable_ = "no /dev/fuse";
    } else if (!test::run_tool({"bindfs", behind.string(), view.string()})) {
      unavailable_ = "bindfs is missing or cannot mount (scripts/bootstrap installs it)";
    } else {
      mounted_ = true;
    }
  }
  ~FuseView() {
    if (mounted_) ::umount2(view_.c_str(), MNT_DETACH);
  }
  FuseView(const FuseView&) = delete;
  FuseView& operator=(const FuseView&) = delete;

  const std::string& unavailable() const { return unavailable_; }

 private:
  fs::path view_;
  bool mounted_ = false;
  std::string unavailable_;
};

// The same edits on a local folder and through a FUSE view of one (bindfs,
// as sshfs, rclone, gocryptfs or the desktop's document portal would show
// it), while the application works through the folder behind the view,
// where a lease taken through the view keeps nobody out. Through FUSE no
// lease is trusted: a hard-linked file is not written in place, a save made
// behind the view before the file is replaced is found and edited on top,
// and a program that holds the file open for writing through the view is
// found as on NFS, through /proc, and named. As root and as an unprivileged
// user.
TEST_F(FileLeaseTest, FuseIsTrustedWithNoLease) {
  const fs::path behind = dir_.path() / "behind";
  const fs::path view = dir_.path() / "view";
  const FuseView fuse(behind, view);
  const std::string before = R"({"a": 1, "env": {"API_KEY": "sk-secret"}})";
  const std::string saved = R"({"a": 1, "env": {"API_KEY": "sk-secret"}, "saved": true})";
  const std::string edited = json::to_pretty(parsed(R"({"a": 1, "env": {"API_KEY": "sk-secret"}, "ours": true})"));
  const std::string edited_save =
      json::to_pretty(parsed(R"({"a": 1, "env": {"API_KEY": "sk-secret"}, "saved": true, "ours": true})"));
  enum class Meanwhile {
    kNothing,
    kSavedBehind,  // the application saves in place through the folder behind, just before the file is replaced
                   // (or written in place)
    kHeldOpen,     // the application holds the file open for writing through the path edited, past the wait
  };
  struct Case {
    const char* name;
    bool through_fuse;
    bool hard_linked;
    Meanwhile meanwhile;
    std::string outcome;  // "held": the held-open answer naming the application
    std::string after;
  };
  const std::string not_in_place = "Failed to write config file: " + (view / "settings.json").string() +
                                   " has other names (hard links) and is rewritten in place, but this file system "
                                   "cannot keep other programs out of it meanwhile";
  const Case cases[] = {
      {"local, one name", false, false, Meanwhile::kNothing, "ok", edited},
      {"local, hard-linked", false, true, Meanwhile::kNothing, "ok", edited},
      {"local, held open", false, false, Meanwhile::kHeldOpen, "held", saved},
      {"FUSE, one name", true, false, Meanwhile::kNothing, "ok", edited},
      {"FUSE, hard-linked", true, true, Meanwhile::kSavedBehind, not_in_place, before},
      {"FUSE, saved behind the view just before the swap", true, false, Meanwhile::kSavedBehind, "ok", edited_save},
      {"FUSE, held open through the view", true, false, Meanwhile::kHeldOpen, "held", saved},
  };
  for (const bool unprivileged : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, unprivileged ? "as a user" : "as root"));
      if (c.through_fuse && !fuse.unavailable().empty()) {
        std::cout << "  skipped: " << c.name << ": " << fuse.unavailable() << "\n";
        continue;
      }
      // Through FUSE the edit goes through the view and the application
      // behind it; on the local folder both go to the folder itself.
      const fs::path edited_folder = c.through_fuse ? view : behind;
      const fs::path file = edited_folder / "settings.json";
      const fs::path behind_file = behind / "settings.json";
      for (const auto& name : names_in(behind)) fs::remove(behind / name);
      fs::remove(second_name());
      write_file(behind_file, before);
      if (c.hard_linked) fs::create_hard_link(behind_file, second_name());
      if (unprivileged) give_to_the_user(behind, behind_file);
      const auto run = [&]() -> std::string {
        std::optional<test::HoldingApplication> application;
        if (c.meanwhile == Meanwhile::kHeldOpen) {
          application.emplace(file, saved);
          if (!application->opened() || !application->save()) return "the application could not save";
        }
        EditOptions options;
        options.writers_bound = std::chrono::milliseconds(300);
        bool saved_behind = false;
        options.on_step = [&](EditStep step) {
          // Just before the swap, or the in-place write where there is one.
          if (c.meanwhile != Meanwhile::kSavedBehind || saved_behind ||
              (step != EditStep::kNamed && step != EditStep::kWriting)) {
            return;
          }
          saved_behind = true;
          const int fd = ::open(behind_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          if (fd < 0) return;
          (void)!::write(fd, saved.data(), saved.size());
          ::close(fd);
        };
        std::string got = outcome(edit_config_file(file.string(), strict_edit(), options));
        if (application) {
          const std::string held = fmt::format("Failed to write config file: another program (\"{}\", PID {}) has {} "
                                               "open for writing; close it and try again",
                                               test::program_name(application->pid()), application->pid(),
                                               file.string());
          if (got == held) got = "held";
        }
        application.reset();
        // FUSE keeps a file replaced while still open under a hidden name
        // of its own until the last descriptor of it is closed, a moment
        // after the edit closed its own.
        qm::test::wait_until(
            [&] {
              const auto names = names_in(behind);
              return std::none_of(names.begin(), names.end(),
                                  [](const std::string& name) { return name.starts_with(".fuse_hidden"); });
            },
            "FUSE's hidden names going");
        return fmt::format("{}; {}; {}", got, read_file(behind_file).value_or("(none)"),
                           fmt::join(names_in(behind), " "));
      };
      const std::optional<std::string> got = unprivileged ? test::in_child(run, true) : run();
      if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
      EXPECT_EQ(*got, fmt::format("{}; {}; settings.json", c.outcome, c.after));
      if (c.hard_linked) {
        EXPECT_EQ(read_file(second_name()), read_file(behind_file));
      }
    }
  }
}

}  // namespace
}  // namespace qm::desktop::client_config
