// What the updater's tests share: a certificate authority and a minisign key
// made at test time, the HTTPS release server (release_server.mjs), update
// packages built with libarchive, and an install folder with old programs.
#pragma once

#include "core/json/value.hpp"
#include "desktop/commands/update_commands.hpp"
#include "desktop/update/settings.hpp"
#include "mcp/mcp_support.hpp"
#include "mcp/transport/child_process.hpp"
#include "support/support.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::update::test {

namespace fs = std::filesystem;
using qm::test::TempDir;

// Runs a command through /bin/sh; throws with its output when it fails.
void run_shell(const std::string& command);
void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644));
std::string read_file(const fs::path& path);
std::string quoted(const fs::path& path);  // for the shell

// The answer of an update command whose updater failed with `message`.
std::string updater_failed(std::string_view message);

// A certificate authority and a server certificate for 127.0.0.1 it signed.
class TestCa {
 public:
  TestCa();
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  fs::path key_file() const { return dir_ / "server.key"; }
  fs::path cert_file() const { return dir_ / "server.pem"; }

 private:
  TempDir dir_;
};

// A minisign key pair made by the minisign tool, without a password.
class SigningKey {
 public:
  SigningKey();
  // Standard base64 of the public-key file, as the settings carry it.
  std::string pubkey() const;
  // Standard base64 of the signature file of `file` ("ED", or the legacy
  // "Ed"), its trusted comment `comment` (the updater wants "quillmesh " and
  // the version the manifest announces).
  std::string sign(const fs::path& file, bool legacy = false, std::string_view comment = "quillmesh 0.0.40") const;
  // The secret-key file (no password), as a release is signed with.
  fs::path secret_key() const { return dir_ / "key.sec"; }

 private:
  TempDir dir_;
};

// The release server on 127.0.0.1, on a port the system chose.
class ReleaseServer {
 public:
  explicit ReleaseServer(const TestCa& ca);
  std::string url(std::string_view path) const;
  // Writes routes.json (see release_server.mjs).
  void set_routes(const json::Value& routes) const;
  // A file the routes can name.
  void put(const std::string& name, std::string_view content) const;
  std::vector<json::Value> requests() const;
  const fs::path& root() const { return root_.path(); }
  int pid() const { return child_->pid(); }

 private:
  TempDir root_;
  std::optional<mcp::ChildProcess> child_;
  unsigned short port_ = 0;
};

struct Entry {
  enum class Kind { File, Folder, Symlink, Hardlink };
  std::string name;
  std::string content;
  Kind kind = Kind::File;
  std::string link;  // the target of a link
};
// A tar archive of the entries, gzip-compressed unless `gzip` is false.
std::string make_package(const std::vector<Entry>& entries, bool gzip = true);

// A folder with the installed programs: "quillmesh" holding "old desktop",
// "qm_connector" holding "old bridge".
class InstallFolder {
 public:
  InstallFolder();
  fs::path desktop() const { return dir_ / std::string(kDesktopProgram); }
  fs::path bridge() const { return dir_ / std::string(kBridgeProgram); }
  const fs::path& path() const { return dir_.path(); }
  // The names in the folder, sorted.
  std::vector<std::string> names() const;
  // True while both programs hold their old content and nothing else is there.
  bool untouched() const;

 private:
  TempDir dir_;
};

// Settings for `server` and `key`: one endpoint (/latest.json), the test CA,
// version 0.0.39, the install folder and a temporary folder of the test's.
UpdaterSettings test_settings(const ReleaseServer& server, const TestCa& ca, const SigningKey& key,
                              const InstallFolder& install, const fs::path& temp_dir);

// A restart host that counts the restarts asked of it.
class RecordingHost : public RestartHost {
 public:
  void request_restart() override { ++calls; }
  std::atomic<int> calls{0};
};

// Tests against one release server, test CA and signing key per suite.
class ReleaseTest : public qm::test::AsyncTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // No process but the suite's server outlived the test.
  void TearDown() override;
  UpdaterSettings settings() const { return test_settings(*server_, *ca_, *key_, install_, temp_.path()); }

  static TestCa* ca_;
  static SigningKey* key_;
  static ReleaseServer* server_;
  InstallFolder install_;
  TempDir temp_;  // the updater's temporary folder
};

}  // namespace qm::desktop::update::test
