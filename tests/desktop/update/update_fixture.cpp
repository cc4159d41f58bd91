/*
 * Builds the surroundings the updater's tests run in and checks that no process is left over.
 * Certificates and signatures come from the openssl and minisign tools through run_shell, packages
 * are written in memory with libarchive, and a Node process serves them over HTTPS. Tests steer
 * that server through files in its root folder: routes and packages are written there, and the
 * requests it saw are read back from there. Keys and server are made once per suite, while the
 * install and temporary folders belong to a single test.
 */
#include "desktop/update/update_fixture.hpp"

#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::desktop::update::test {

void run_shell(const std::string& command) {
  // Standard error joins standard output, so the exception below can show what the tool complained
  // about.
  const std::string full = command + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(full.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string output;
  char buffer[4096];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, got);
  // Released first so that pclose runs once, here, where its status is needed; the deleter covers
  // only an exception while reading.
  const int status = ::pclose(pipe.release());
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closed before the check, because buffered bytes may fail to reach the disk only at this point.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, perms);
}

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Single quotes keep spaces and dollar signs literal. The text itself must hold no single quote,
// which would end the quoting.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string updater_failed(std::string_view message) {
  std::string text;
  // write_string adds the surrounding quotes and the escapes, so a message that quotes a URL still
  // gives valid JSON.
  json::write_string(message, text);
  return R"({"success":false,"error":{"code":"UPDATER-FAILED","message":)" + text + "}}";
}

// Makes a self-signed CA, then a key and request for the server, then has the CA sign that
// request. Each step reads files of the one before.
TestCa::TestCa() {
  const auto ca_key = quoted(dir_ / "ca.key");
  run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=QuillMesh Test CA'"
            " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'"
            " -keyout " + ca_key + " -out " + quoted(ca_file()));
  write_file(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  run_shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
            " -keyout " + quoted(key_file()) + " -out " + quoted(dir_ / "server.csr"));
  run_shell("openssl x509 -req -days 2 -in " + quoted(dir_ / "server.csr") + " -CA " + quoted(ca_file()) +
            " -CAkey " + ca_key + " -CAcreateserial -extfile " + quoted(dir_ / "server.ext") + " -out " +
            quoted(cert_file()));
}

SigningKey::SigningKey() {
  // With -W the secret key has no password, so signing later does not stop at a prompt.
  run_shell("minisign -G -W -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec"));
}

std::string SigningKey::pubkey() const { return base64_encode(read_file(dir_ / "key.pub")); }

std::string SigningKey::sign(const fs::path& file, bool legacy, std::string_view comment) const {
  const fs::path signature = dir_ / "last.minisig";
  // All signatures share one file name; removing the last one means an old signature cannot be
  // read back as the new one.
  fs::remove(signature);
  // Quoting the comment keeps it exact, including the trailing space that one of the tests relies
  // on.
  run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir_ / "key.sec") + " -m " +
            quoted(file) + " -x " + quoted(signature) + " -t " + quoted(fs::path(std::string(comment))));
  return base64_encode(read_file(signature));
}

// Starts the server and waits for the first line of its output, which is its port. The constructor
// returns only once the port is known and an empty route table is in place.
ReleaseServer::ReleaseServer(const TestCa& ca) {
  mcp::ProcessSpec spec;
  spec.program = "node";
  spec.args = {(qm::test::source_dir() / "tests" / "desktop" / "update" / "release_server.mjs").string()};
  spec.env = {{"TLS_KEY", ca.key_file().string()}, {"TLS_CERT", ca.cert_file().string()}, {"ROOT", root().string()}};
  spec.stdin_mode = mcp::StdioMode::Null;
  spec.stdout_mode = mcp::StdioMode::Pipe;
  auto child = mcp::ChildProcess::spawn(spec);
  if (!child) throw std::runtime_error(child.error().to_string());
  child_.emplace(std::move(*child));
  // The descriptor now belongs to this function, which closes it after the loop.
  const int out = child_->take_stdout();
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + qm::test::kDeadline;
  while (line.find('\n') == std::string::npos) {
    pollfd ready{out, POLLIN, 0};
    // Polling in slices of 100 ms lets the deadline be checked even when the server prints
    // nothing.
    if (std::chrono::steady_clock::now() > deadline || ::poll(&ready, 1, 100) < 0) break;
    // A hang-up also goes on to the read, which then returns 0 and ends the loop; a slice without
    // an event starts the next round.
    if (!(ready.revents & (POLLIN | POLLHUP))) continue;
    char buffer[64];
    const auto got = ::read(out, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out);
  // atoi stops at the newline, so "43211\n" gives 43211. Every early way out of the loop without a
  // number gives 0 and is reported below.
  port_ = static_cast<unsigned short>(std::atoi(line.c_str()));
  if (port_ == 0) throw std::runtime_error("the release server did not start");
  set_routes(json::Value::object());
}

std::string ReleaseServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ReleaseServer::set_routes(const json::Value& routes) const {
  // Written whole, then moved: the server never reads half a file.
  write_file(root() / "routes.json.new", json::to_compact(routes));
  // The new file is in the same folder, so the rename replaces the old one in a single step.
  fs::rename(root() / "routes.json.new", root() / "routes.json");
}

void ReleaseServer::put(const std::string& name, std::string_view content) const { write_file(root() / name, content); }

std::vector<json::Value> ReleaseServer::requests() const {
  std::vector<json::Value> out;
  // Before the server has logged anything the file may not exist; the loop then reads nothing and
  // the list is empty.
  std::ifstream in(root() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line).value());
  return out;
}

std::string make_package(const std::vector<Entry>& entries, bool gzip) {
  std::string out;
  struct archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (gzip) archive_write_add_filter_gzip(writer);
  // Leaves the last block unpadded, so the package is no longer than its content needs.
  archive_write_set_bytes_in_last_block(writer, 1);
  // libarchive hands each block of output to this callback, with the address of out as its data,
  // and takes a smaller return value than size as a short write.
  const auto append = [](struct archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open(writer, &out, nullptr, append, nullptr);
  for (const auto& item : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (item.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case Entry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.link.c_str());
        break;
      // A hard link is a regular-file entry that names its target and carries no data of its own.
      case Entry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.link.c_str());
        break;
    }
    archive_write_header(writer, entry);
    if (item.kind == Entry::Kind::File && !item.content.empty()) {
      archive_write_data(writer, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream into out, so out is complete
  // only after this.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

InstallFolder::InstallFolder() {
  write_file(desktop(), "old desktop", fs::perms(0755));
  write_file(bridge(), "old bridge", fs::perms(0755));
}

std::vector<std::string> InstallFolder::names() const {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(path())) out.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

bool InstallFolder::untouched() const {
  // The bridge comes first because "qm_connector" sorts before "quillmesh". Comparing the whole
  // list also catches files an update left behind.
  return names() == std::vector<std::string>{std::string(kBridgeProgram), std::string(kDesktopProgram)} &&
         read_file(desktop()) == "old desktop" && read_file(bridge()) == "old bridge";
}

UpdaterSettings test_settings(const ReleaseServer& server, const TestCa& ca, const SigningKey& key,
                              const InstallFolder& install, const fs::path& temp_dir) {
  UpdaterSettings settings;
  settings.endpoints = {server.url("/latest.json")};
  settings.pubkey = key.pubkey();
  settings.extra_ca_file = ca.ca_file().string();
  // One below the 0.0.40 that the tests offer by default, so that release counts as newer.
  settings.current_version = "0.0.39";
  settings.arch = "x86_64";
  settings.read_timeout = std::chrono::seconds(10);
  settings.executable = install.desktop();
  settings.temp_dir = temp_dir;
  return settings;
}

TestCa* ReleaseTest::ca_ = nullptr;
SigningKey* ReleaseTest::key_ = nullptr;
ReleaseServer* ReleaseTest::server_ = nullptr;

void ReleaseTest::SetUpTestSuite() {
  ca_ = new TestCa();
  key_ = new SigningKey();
  // Last, because the server is started with the CA's key and certificate files.
  server_ = new ReleaseServer(*ca_);
}

// Child processes may need a moment to end, so the check repeats every 20 ms until none are left
// or the deadline passes. Leftovers are reported as a failure, not killed.
void ReleaseTest::TearDown() {
  const auto deadline = std::chrono::steady_clock::now() + qm::test::kDeadline;
  for (;;) {
    // The release server and what it runs stay for the next test.
    auto left = qm::test::descendant_pids();
    std::erase(left, server_->pid());
    for (int pid : qm::test::descendant_pids(server_->pid())) std::erase(left, pid);
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << left.size() << " child processes outlived the test";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ReleaseTest::TearDownTestSuite() {
  // Reverse order of creation, so the server goes before the folder with its certificate files.
  delete server_;
  delete key_;
  delete ca_;
  server_ = nullptr;
  key_ = nullptr;
  ca_ = nullptr;
}

}  // namespace qm::desktop::update::test
