// The update_app command against a release server: each way a download,
// signature or package can fail (the installed programs untouched every
// time), the progress records, a successful install, and one install at a time.
#include "desktop/commands/update_commands.hpp"

#include "core/async/task_set.hpp"
#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "core/log_capture.hpp"
#include "desktop/update/minisign.hpp"
#include "desktop/update/archive.hpp"
#include "desktop/update/updater.hpp"
#include "desktop/update/update_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace qm::desktop::update {
namespace {

using namespace std::chrono_literals;
using test::Entry;

// update_app answers with JSON text when nothing was installed, as here, or when it failed. After
// an install it gives nullopt, so the tests compare against an optional string.
constexpr std::string_view kNoUpdate = R"({"success":true,"data":null})";

using test::updater_failed;

std::string install_failed(std::string_view reason) {
  return updater_failed("Failed to install update: " + std::string(reason));
}

using test::RecordingHost;

// The contents are short, distinct texts, so a test can tell new programs from the "old desktop"
// and "old bridge" of InstallFolder by reading them.
const std::string kGoodPackage = test::make_package({Entry{"quillmesh", "new desktop"}, Entry{"qm_connector", "new bridge"}});

// What the release server offers: a manifest for 0.0.40 whose package is
// /pkg/package.tar.gz, signed by the suite's key as "quillmesh 0.0.40" unless
// said otherwise.
struct Release {
  std::string version = "0.0.40";
  std::string comment = "quillmesh 0.0.40";
  std::string package = kGoodPackage;
  // Extra keys such as status, headers, chunks or stall_after change how the server answers for
  // the package.
  json::Value route = json::Value::object();  // added to the package's route
  bool legacy = false;
  // Null means the suite's key; the pointer is not owned, so the key must outlive the call to
  // publish.
  const test::SigningKey* signer = nullptr;
  std::optional<std::string> served;     // served in place of the package that was signed
  std::optional<std::string> signature;  // in the manifest in place of the real one
  std::optional<std::string> url;        // in the manifest in place of the package's
};

class UpdateApp : public test::ReleaseTest {
 protected:
  // Puts the release on the server in a fixed order: the package is written and signed first, and
  // only then replaced by the served bytes. Swapping the two would sign the altered bytes, and the
  // signature would match what is downloaded.
  void publish(const Release& release) {
    server_->put("package.tar.gz", release.package);
    const std::string signature = release.signature.value_or(
        (release.signer ? *release.signer : *key_).sign(server_->root() / "package.tar.gz", release.legacy,
                                                        release.comment));
    if (release.served) server_->put("package.tar.gz", *release.served);
    json::Value route = release.route;
    // Set after the copy, so the package route always names the file written above.
    route["file"] = "package.tar.gz";
    // The platform key has to fit the arch of test_settings, which is x86_64.
    const json::Value manifest = {
        {"version", release.version},
        {"platforms",
         {{"linux-x86_64-tgz",
           {{"url", release.url.value_or(server_->url("/pkg/package.tar.gz"))}, {"signature", signature}}}}}};
    server_->set_routes({{"/latest.json", {{"body", json::to_compact(manifest)}}}, {"/pkg/package.tar.gz", route}});
  }

  // Blocks until the command has ended. nullopt means an install that asked for a restart;
  // otherwise it is the JSON answer.
  std::optional<std::string> update(UpdaterSettings settings) { return run(update_app(std::move(settings), host_)); }

  bool temp_empty() const { return std::filesystem::is_empty(temp_.path()); }
  // The path of the server's latest request; empty before the first.
  static std::string last_path() {
    const auto requests = server_->requests();
    return requests.empty() ? std::string() : requests.back()["path"].get<std::string>();
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST_F(UpdateApp, WithoutANewerReleaseNothingIsDownloaded) {
  // The offered version equals the current 0.0.39, so it is not newer. The url points to port 1,
  // not to the release server, and the last path seen must still be the manifest's.
  server_->set_routes(
      {{"/latest.json", {{"body", R"({"version":"0.0.39","url":"https://127.0.0.1:1/x","signature":"x"})"}}}});
  EXPECT_EQ(update(settings()), std::optional<std::string>(kNoUpdate));
  EXPECT_EQ(last_path(), "/latest.json");
  EXPECT_TRUE(install_.untouched());
}

TEST_F(UpdateApp, FailuresLeaveTheInstalledProgramsAlone) {
  const test::SigningKey other_key;
  std::string tampered = kGoodPackage;
  // Flipping one bit in the middle keeps the length the same, so only the content differs from
  // what was signed.
  tampered[tampered.size() / 2] ^= 1;
  auto bad_key = settings();
  // The outer base64 is valid and the text has the two lines of a key file, but the second is no
  // key. The failure therefore comes from decoding the key, not from the outer layer.
  bad_key.pubkey = base64_encode("untrusted comment: a key\nnot a key\n");
  auto small = settings();
  // Both too-large cases meet this limit: once with the length announced by the server, once
  // without it, when the size shows only as bytes arrive.
  small.max_package_bytes = 100;
  auto hasty = settings();
  // Shorter than the 10 seconds of test_settings, so the stalled download ends soon.
  hasty.read_timeout = 300ms;
  const std::string big = test::make_package({Entry{"quillmesh", std::string(5000, 'x')}, Entry{"qm_connector", "b"}});
  const std::string no_desktop = test::make_package({Entry{"qm_connector", "new bridge"}});
  // Both programs are present, so the entry that climbs out of the folder is the only reason to
  // refuse the package.
  const std::string climbing =
      test::make_package({Entry{"quillmesh", "d"}, Entry{"qm_connector", "b"}, Entry{"../quillmesh", "evil"}});
  const std::string plain_tar = test::make_package({Entry{"quillmesh", "d"}, Entry{"qm_connector", "b"}}, false);

  // Each case changes a good release or the settings in one respect and names the exact error. In
  // the signed-version cases the signature itself is good and only its trusted comment is wrong.
  // The match is exact: "quillmesh 0.0.40 " with a trailing space fails, and so does "quillmesh
  // 0.0.40" for a manifest announcing 0.0.40+2.
  struct Case {
    const char* name;
    Release release;
    UpdaterSettings settings;
    std::string expected;
  } cases[] = {
      {"404", {.url = server_->url("/pkg/missing.tar.gz")}, settings(),
       install_failed("Download request failed with status: 404 Not Found")},
      {"a status without a reason", {.route = {{"status", 460}}}, settings(),
       install_failed("Download request failed with status: 460 <unknown status code>")},
      {"a bad signature", {.served = tampered}, settings(), install_failed(kVerificationFailed)},
      {"a bad legacy signature", {.legacy = true, .served = tampered}, settings(), install_failed(kVerificationFailed)},
      {"another key", {.signer = &other_key}, settings(), install_failed(kOtherKey)},
      // A validly signed older release served as a newer one.
      {"signed as an older version", {.version = "9.9.9", .comment = "quillmesh 0.0.30"}, settings(),
       install_failed(kSignedVersionMismatch)},
      {"signed as an older version, legacy form", {.version = "9.9.9", .comment = "quillmesh 0.0.30", .legacy = true},
       settings(), install_failed(kSignedVersionMismatch)},
      {"signed without the version", {.comment = "quillmesh test release"}, settings(),
       install_failed(kSignedVersionMismatch)},
      {"signed with more than the version", {.comment = "quillmesh 0.0.40 "}, settings(),
       install_failed(kSignedVersionMismatch)},
      {"signed for another program", {.comment = "qm_connector 0.0.40"}, settings(),
       install_failed(kSignedVersionMismatch)},
      {"signed with the build part left out", {.version = "0.0.40+2"}, settings(),
       install_failed(kSignedVersionMismatch)},
      {"a malformed key", {}, bad_key, install_failed(kInvalidEncoding)},
      {"a malformed signature", {.signature = "%%%"}, settings(),
       install_failed("failed to decode the signature as base64")},
      {"not gzip", {.package = plain_tar}, settings(), install_failed(kInvalidFormat)},
      {"no desktop program inside", {.package = no_desktop}, settings(), install_failed(kProgramMissing)},
      {"a .. entry", {.package = climbing}, settings(), install_failed(kInvalidFormat)},
      {"too large by its length", {.package = big}, small,
       install_failed("the package is larger than the limit of 100 bytes")},
      {"too large without a length", {.package = big, .route = {{"no_length", true}}}, small,
       install_failed("the package is larger than the limit of 100 bytes")},
      {"a server that stalls", {.route = {{"stall_after", 10}}}, hasty,
       install_failed("reading the response body: timed out")},
      {"plain http", {.url = "http://127.0.0.1:1/package.tar.gz"}, settings(),
       install_failed("refusing a URL that is not https: \"http://127.0.0.1:1/package.tar.gz\"")},
      {"a redirect to plain http",
       {.route = {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/package.tar.gz"}}}}}, settings(),
       install_failed("refusing a URL that is not https: \"http://127.0.0.1:1/package.tar.gz\"")},
  };
  // The cases share one install folder and one host. That works because none may change them: a
  // case that installed something would also fail the untouched check of those after it.
  for (auto& c : cases) {
    publish(c.release);
    EXPECT_EQ(update(c.settings), std::optional<std::string>(c.expected)) << c.name;
    EXPECT_TRUE(install_.untouched()) << c.name;
    EXPECT_TRUE(temp_empty()) << c.name;
  }
  // Checked once at the end, since the count adds up over all cases.
  EXPECT_EQ(host_->calls, 0);
}

TEST_F(UpdateApp, ProgressRecordsComeBeforeTheSignatureCheck) {
  std::string tampered = kGoodPackage;
  tampered[tampered.size() / 2] ^= 1;
  // Three chunks sent apart give three "Downloading update" records. The altered package then
  // fails its signature check, so the list ends with the finished record and has none for an
  // install.
  publish({.route = {{"chunks", 3}, {"delay_ms", 100}}, .served = tampered});
  // Must exist before the update runs, and takes records from Info upwards.
  log::ScopedCapture capture(log::LevelFilter::Info);
  EXPECT_EQ(update(settings()), std::optional<std::string>(install_failed(kVerificationFailed)));
  EXPECT_EQ(capture->messages("app_lib::update"),
            (std::vector<std::string>{"Downloading update", "Downloading update", "Downloading update",
                                      "Update download finished"}));
  for (const auto& record : capture->for_target("app_lib::update")) {
    EXPECT_EQ(record.level, log::Level::Info);
    EXPECT_EQ(record.module_path, "app_lib::update");
  }
}

TEST_F(UpdateApp, TheSignedVersionIsTheManifestsAsTheUpdaterReadsIt) {
  // A leading "v" is not part of the version; the build part is.
  const struct {
    const char* version;
    const char* comment;
  } cases[] = {{"v0.0.41", "quillmesh 0.0.41"}, {"0.0.41+7", "quillmesh 0.0.41+7"}, {"1.0.0-rc.1", "quillmesh 1.0.0-rc.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // A fresh folder for each case: with a shared one, "new desktop" could be left from the case
    // before.
    test::InstallFolder install;
    // The local variable hides the fixture's method of the same name, hence this->.
    auto settings = this->settings();
    settings.executable = install.desktop();
    publish({.version = c.version, .comment = c.comment});
    EXPECT_EQ(update(settings), std::nullopt);
    EXPECT_EQ(test::read_file(install.desktop()), "new desktop");
  }
}

TEST_F(UpdateApp, InstallsBothFormsAndAsksForARestart) {
  // Installs the same package once under each signature form; both must end the same way.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    test::InstallFolder install;
    auto settings = this->settings();
    settings.executable = install.desktop();
    publish({.legacy = legacy});
    log::ScopedCapture capture(log::LevelFilter::Info);
    // One host serves both passes, so its count starts again from zero.
    host_->calls = 0;
    EXPECT_EQ(update(settings), std::nullopt);
    EXPECT_EQ(host_->calls, 1);
    EXPECT_EQ(test::read_file(install.desktop()), "new desktop");
    EXPECT_EQ(test::read_file(install.bridge()), "new bridge");
    EXPECT_EQ(install.names(), (std::vector<std::string>{"qm_connector", "quillmesh"}));
    EXPECT_TRUE(temp_empty());
    const auto messages = capture->messages("app_lib::update");
    // The number of download records depends on how the body arrives, so only the first and the
    // last two are fixed. ASSERT guards the index below: with three messages, size minus two is 1,
    // the middle one.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), "Downloading update");
    EXPECT_EQ(messages[messages.size() - 2], "Update download finished");
    EXPECT_EQ(messages.back(), "Update installed; restarting");
    const auto download = server_->requests().back();
    EXPECT_EQ(download["path"], "/pkg/package.tar.gz");
    EXPECT_EQ(download["headers"]["accept"], "application/octet-stream");
  }
}

TEST_F(UpdateApp, OneInstallAtATime) {
  // Four chunks, 250 ms apart, keep the first install busy for about a second, long enough for the
  // second call to meet it.
  publish({.route = {{"chunks", 4}, {"delay_ms", 250}}});
  // The outer optional is empty until the first call has ended; the inner one is the command's
  // answer, where nullopt means success.
  std::optional<std::optional<std::string>> first;
  // Everything comes in as a parameter, not a capture: a coroutine keeps its parameters in its own
  // frame, while captures would belong to the lambda object.
  auto first_call = [](UpdaterSettings settings, std::shared_ptr<RecordingHost> host,
                       std::optional<std::optional<std::string>>* out) -> async::Task<void> {
    *out = co_await update_app(std::move(settings), std::move(host));
  };
  // Spawned on the runtime so that it goes on while this thread waits and makes the second call.
  auto running = async::spawn(runtime_.executor(), first_call(settings(), host_, &first));
  // Once the first call is downloading, a second one is refused.
  EXPECT_TRUE(qm::test::wait_until([&] { return last_path() == "/pkg/package.tar.gz"; }, "the first download"));
  EXPECT_EQ(update(settings()), std::optional<std::string>(install_failed("another update is already being installed")));
  // The join comes before first is read, since the coroutine writes it from the runtime.
  run(running.join());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::nullopt);
  // One restart in all: the refused call asked for none.
  EXPECT_EQ(host_->calls, 1);
  EXPECT_EQ(test::read_file(install_.desktop()), "new desktop");
}

}  // namespace
}  // namespace qm::desktop::update
