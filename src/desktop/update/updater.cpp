/*
 * Asks the endpoints for a release manifest, picks the package for this platform, streams it into
 * a private temporary file, and installs it once its signature and signed version match. Network
 * steps are awaited in the coroutines, while file work, verification and installing run as jobs on
 * a blocking pool. A process-wide flag admits one install at a time. The jobs share ownership of
 * the package file and of the hold on that flag, so both last until the final user is done.
 */
#include "desktop/update/updater.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "desktop/update/files.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/manifest.hpp"
#include "desktop/update/minisign.hpp"
#include "desktop/update/restart.hpp"
#include "mcp/http_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qm::desktop::update {

namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted text, so a value that contains the placeholder itself is
// not expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The whole value must be one decimal number that fits 64 bits: "12 ", "-1" and "12, 12" count as
// absent. The download then relies on the count of received bytes alone for its limit.
std::optional<std::uint64_t> content_length(const mcp::HttpHeaders& headers) {
  const std::string* value = headers.find("Content-Length");
  if (value == nullptr || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::string status_text(int status) {
  const auto reason = mcp::standard_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// One install at a time in this process.
std::atomic<bool> g_installing{false};

// Holds the process-wide install flag for as long as it lives. It can be moved but not copied, so
// one owner at a time is responsible for clearing the flag.
class InstallTicket {
 public:
  static std::optional<InstallTicket> take() {
    // Sets the flag and reads its old value in one atomic step, so two threads cannot both find it
    // free.
    if (g_installing.exchange(true)) return std::nullopt;
    return InstallTicket();
  }
  // The source gives up its hold; otherwise its destructor would clear the flag while the new
  // owner is still installing.
  InstallTicket(InstallTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InstallTicket& operator=(InstallTicket&&) = delete;
  ~InstallTicket() {
    if (held_) g_installing.store(false);
  }

 private:
  InstallTicket() = default;
  bool held_ = true;
};

// The downloaded package: a file in a new 0700 folder of its own, both
// removed when the last holder lets go.
class PackageFile {
 public:
  static Expected<std::shared_ptr<PackageFile>, std::string> create(const fs::path& parent) {
    auto folder = PrivateFolder::create(parent, "quillmesh-update-");
    if (!folder) return unexpected(std::move(folder.error()));
    // The object owns the folder before the file is opened, so a failed open still cleans the
    // folder up. The private constructor rules out make_shared.
    auto file = std::shared_ptr<PackageFile>(new PackageFile(std::move(*folder)));
    // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link, so the bytes go
    // into a file made here, open to its owner only.
    file->fd_ = ::open(file->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file->fd_ < 0) return unexpected(os_error("create", file->path_));
    return file;
  }

  // The descriptor is closed first; the members, the folder among them, are destroyed after this
  // body.
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  const fs::path& path() const { return path_; }
  Expected<void, std::string> write(std::string_view bytes) { return write_all(fd_, bytes, path_); }

  // Syncs and closes the file.
  Expected<void, std::string> finish() {
    // Close runs even when the sync failed. Setting fd_ to -1 keeps the destructor from closing
    // the same number again, which might by then belong to another file.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    if (!synced || !closed) return unexpected(os_error("write", path_));
    return {};
  }

 private:
  explicit PackageFile(PrivateFolder folder) : folder_(std::move(folder)), path_(folder_.path() / "package.tar.gz") {}
  // Must stay declared before path_, which is built from it: members are initialised in the order
  // of their declaration.
  PrivateFolder folder_;
  fs::path path_;
  int fd_ = -1;
};

// Runs as one job, from the cheap decoding to the unpacking, and stops at the first failure, so
// nothing is unpacked before every check has passed. The comments must be equal to the byte: a
// package signed as "quillmesh 0.0.39" is refused when the manifest offered it as 0.0.40.
Expected<void, std::string> verify_and_install(const fs::path& package, const std::string& pubkey,
                                               const std::string& signature, const std::string& comment,
                                               const fs::path& install_dir, const ArchiveLimits& limits) {
  auto key = decode_public_key(pubkey);
  if (!key) return unexpected(std::move(key.error()));
  auto decoded = decode_signature(signature);
  if (!decoded) return unexpected(std::move(decoded.error()));
  auto verified = verify_file(*key, *decoded, package);
  if (!verified) return verified;
  // Only now is the comment known to come from the key's holder.
  if (decoded->trusted_comment != comment) return unexpected(std::string(kSignedVersionMismatch));
  return install_package(package, install_dir, limits);
}

}  // namespace

std::string release_comment(const Version& version) {
  return std::string(kDesktopProgram) + " " + version.to_string();
}

struct Updater::Blocking {
  async::BlockingPool pool{1};
};

// Settles all that can fail without the network first, then builds the HTTP client. Connection
// options belong to the client; the read time-out and the redirect limit are set on each request
// instead.
Expected<std::unique_ptr<Updater>, std::string> Updater::create(async::Executor executor, UpdaterSettings settings) {
  if (settings.endpoints.empty()) return unexpected(std::string(kNoEndpoints));
  fs::path executable;
  if (settings.executable) {
    executable = *settings.executable;
  } else {
    auto own = own_executable();
    if (!own) return unexpected(std::move(own.error()));
    executable = std::move(*own);
  }
  fs::path install_dir = executable.parent_path();
  // A bare file name such as "quillmesh" has no parent path and ends here; "/opt/app/quillmesh"
  // gives "/opt/app".
  if (install_dir.empty()) return unexpected(std::string(kNoExtractPath));
  auto current = parse_version(settings.current_version);
  if (!current) {
    return unexpected(fmt::format("the running version {} is no semantic version: {}",
                                  debug_quote(settings.current_version), current.error()));
  }
  // Last chance to fill this in, as the settings are constant once the Updater holds them.
  if (settings.arch.empty()) settings.arch = std::string(build_arch());

  mcp::HttpClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.extra_ca_file = settings.extra_ca_file;
  options.user_agent = "quillmesh-updater/" + settings.current_version;
  options.https_only = true;
  auto client = mcp::make_http_client(std::move(executor), std::move(options));
  return std::unique_ptr<Updater>(
      new Updater(std::move(settings), std::move(*current), std::move(install_dir), std::move(client)));
}

Updater::Updater(UpdaterSettings settings, Version current, fs::path install_dir,
                 std::shared_ptr<mcp::HttpClient> client)
    : settings_(std::move(settings)),
      current_(std::move(current)),
      install_dir_(std::move(install_dir)),
      client_(std::move(client)) {}

// Defined here because unique_ptr needs the complete Blocking type to delete it, and the header
// only declares it.
Updater::~Updater() = default;

// Replaces each placeholder in two spellings, first with its braces percent-encoded, then plain.
// With the default target on an x86_64 build, "{{target}}-{{arch}}" becomes "linux-x86_64". A
// missing bundle type is written as "unknown".
std::string Updater::endpoint_url(std::string endpoint) const {
  const std::string bundle = settings_.bundle_type.value_or("unknown");
  const std::pair<std::string_view, std::string_view> placeholders[] = {
      {"current_version", settings_.current_version},
      {"target", settings_.target},
      {"arch", settings_.arch},
      {"bundle_type", bundle},
  };
  // The table holds views into the settings and the local `bundle`, which must outlive both loops.
  for (const auto& [name, value] : placeholders) replace_all(endpoint, fmt::format("%7B%7B{}%7D%7D", name), value);
  for (const auto& [name, value] : placeholders) replace_all(endpoint, fmt::format("{{{{{}}}}}", name), value);
  return endpoint;
}

// The first manifest that parses wins, even if a later endpoint has a newer one. Failures to
// connect, read or parse move on to the next endpoint, but an invalid address ends the whole
// check.
async::Task<Expected<std::optional<AvailableUpdate>, std::string>> Updater::check() {
  std::optional<std::string> latest_failure;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    std::string url = endpoint_url(endpoint);
    auto valid = check_absolute_url(url);
    if (!valid) co_return unexpected(fmt::format("invalid URL {}: {}", debug_quote(url), valid.error()));

    mcp::HttpRequest request;
    request.url = std::move(url);
    request.headers.set("Accept", "application/json");
    request.read_timeout = settings_.read_timeout;
    request.max_redirects = settings_.max_redirects;
    auto response = co_await client_->send(std::move(request));
    if (!response) {
      latest_failure = response.error().to_string();
      continue;
    }
    if (response->status == 204) co_return std::optional<AvailableUpdate>();
    // Leaves latest_failure as it was. If one endpoint times out and the next answers 404, the
    // time-out is reported; if all answer 500, the text is kNoValidRelease.
    if (response->status < 200 || response->status > 299) continue;
    auto body = co_await mcp::read_body(std::move(response->body), settings_.max_manifest_bytes);
    if (!body) {
      latest_failure = body.error().to_string();
      continue;
    }
    auto parsed = parse_manifest(*body);
    if (!parsed) {
      latest_failure = std::move(parsed.error());
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  if (!manifest) co_return unexpected(latest_failure.value_or(std::string(kNoValidRelease)));

  // The platform decides before the version does.
  auto package = find_platform(*manifest, platform_keys(settings_.target, settings_.arch, settings_.bundle_type));
  if (!package) co_return unexpected(std::move(package.error()));
  if (!is_newer(manifest->version, current_)) co_return std::optional<AvailableUpdate>();
  co_return std::optional<AvailableUpdate>(AvailableUpdate{std::move(manifest->version),
                                                           std::move(manifest->release_date),
                                                           std::move(manifest->notes), std::move(package->url),
                                                           std::move(package->signature)});
}

async::Task<Expected<void, std::string>> Updater::download_and_install(AvailableUpdate update,
                                                                       DownloadProgress progress) {
  // Taken before the first suspension, so a second call fails before it sends a request. Until the
  // ticket is handed to the install job, any early return frees it.
  auto ticket = InstallTicket::take();
  if (!ticket) co_return unexpected(std::string(kUpdateInProgress));
  if (!blocking_) blocking_ = std::make_unique<Blocking>();
  auto& pool = blocking_->pool;

  mcp::HttpRequest request;
  request.url = update.url;
  request.headers.set("Accept", "application/octet-stream");
  request.read_timeout = settings_.read_timeout;
  request.max_redirects = settings_.max_redirects;
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return unexpected(response.error().to_string());
  if (response->status < 200 || response->status > 299) {
    co_return unexpected("Download request failed with status: " + status_text(response->status));
  }
  const auto total = content_length(response->headers);
  const std::uint64_t limit = settings_.max_package_bytes;
  const std::string too_large = fmt::format("the package is larger than the limit of {} bytes", limit);
  // Refuses early, before a folder is made or a byte of the body is read. The loop below counts as
  // well, because the length may be absent or wrong.
  if (total && *total > limit) co_return unexpected(too_large);

  std::error_code temp_error;
  const fs::path temp_root = settings_.temp_dir ? *settings_.temp_dir : fs::temp_directory_path(temp_error);
  // Set only by the system lookup; with a configured temp_dir the error stays clear.
  if (temp_error) co_return unexpected("could not find the temporary folder: " + temp_error.message());
  auto create = [temp_root] { return PackageFile::create(temp_root); };
  auto created = co_await pool.run(std::move(create));
  if (!created) co_return unexpected(std::move(created.error()));
  std::shared_ptr<PackageFile> file = std::move(*created);

  std::uint64_t received = 0;
  // Each piece is written before the next one is read, which keeps the bytes in order and the
  // memory use to about one piece. An empty optional marks the end of the body.
  for (;;) {
    auto piece = co_await response->body->read_some();
    if (!piece) co_return unexpected(piece.error().to_string());
    if (!*piece) break;
    if (progress.on_chunk) progress.on_chunk((*piece)->size(), total);
    received += (*piece)->size();
    // Checked before the write, so the file does not grow past the limit. With a limit of 100,
    // pieces of 60 and 50 bytes write the first and fail at 110; the second has already been
    // reported to on_chunk.
    if (received > limit) co_return unexpected(too_large);
    // The job owns the bytes and a share of the file, so neither depends on this coroutine still
    // being there.
    auto write = [file, bytes = std::move(**piece)] { return file->write(bytes); };
    auto written = co_await pool.run(std::move(write));
    if (!written) co_return unexpected(std::move(written.error()));
  }
  response->body.reset();
  if (progress.on_finished) progress.on_finished();

  // Must come before the verification: some write errors show only at the sync or the close, and
  // the package is then read again by its path.
  auto finish = [file] { return file->finish(); };
  auto finished = co_await pool.run(std::move(finish));
  if (!finished) co_return unexpected(std::move(finished.error()));
  // The job holds the ticket: an install that outlives a cancelled call still keeps the next one out.
  auto held = std::make_shared<InstallTicket>(std::move(*ticket));
  // Captures values and not `this`, so the job does not read the Updater's members. The shared
  // pointer keeps the lambda copyable although a ticket can only be moved, and the flag is cleared
  // when the last copy is gone.
  auto install = [held, file, pubkey = settings_.pubkey, signature = std::move(update.signature),
                  comment = release_comment(update.version), install_dir = install_dir_, limits = settings_.archive] {
    return verify_and_install(file->path(), pubkey, signature, comment, install_dir, limits);
  };
  auto installed = co_await pool.run(std::move(install));
  if (!installed) co_return unexpected(std::move(installed.error()));
  co_return Expected<void, std::string>();
}

}  // namespace qm::desktop::update
