// The release that scripts/package (make package) makes from this build
// folder: the archive holds the two programs and nothing else, the signature
// names the version, the manifest is ready to serve, and the updater of the
// running programs installs it from a release host.
#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/version.hpp"
#include "desktop/commands/update_commands.hpp"
#include "desktop/update/minisign.hpp"
#include "desktop/update/update_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace qm::desktop::update {
namespace {

namespace fs = std::filesystem;

class PackageTest : public test::ReleaseTest {
 protected:
  // Runs scripts/package on `build` with the environment assignments `env`;
  // throws with its output when it fails.
  void package(const std::string& env, const fs::path& build, const fs::path& out) const {
    test::run_shell(env + " " + test::quoted(qm::test::source_dir() / "scripts" / "package") + " " +
                    test::quoted(build) + " " + test::quoted(out));
  }
  std::string signing_env(const std::string& release_url) const {
    return "MINISIGN_KEY=" + test::quoted(key_->secret_key()) + " RELEASE_URL=" + test::quoted(release_url);
  }
  // The failure text of a package run that must fail.
  std::string package_failure(const std::string& env, const fs::path& build, const fs::path& out) const {
    try {
      package(env, build, out);
    } catch (const std::exception& error) {
      return error.what();
    }
    ADD_FAILURE() << "scripts/package succeeded";
    return {};
  }

  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  const fs::path build_ = qm::test::binary_dir();
  const std::string archive_ =
      fmt::format("quillmesh-{}-linux-{}.tar.gz", kDesktopVersion, build_arch());
};

struct ArchiveEntry {
  unsigned mode = 0;
  bool regular = false;
  std::string content;
};

std::map<std::string, ArchiveEntry> read_archive(const fs::path& path) {
  std::map<std::string, ArchiveEntry> out;
  struct archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  EXPECT_EQ(archive_read_open_filename(reader, path.c_str(), 1 << 16), ARCHIVE_OK);
  EXPECT_EQ(archive_filter_code(reader, 0), ARCHIVE_FILTER_GZIP);
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    ArchiveEntry& item = out[archive_entry_pathname(entry)];
    item.mode = archive_entry_perm(entry);
    item.regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
    char buffer[1 << 16];
    for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;) item.content.append(buffer, got);
  }
  archive_read_free(reader);
  return out;
}

TEST_F(PackageTest, TheSignedReleaseOfThisBuildInstallsThroughTheUpdater) {
  const fs::path out = server_->root() / "release";
  package(signing_env(server_->url("/release/")), build_, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"latest.json", archive_, archive_ + ".minisig"}));

  // The two programs of this build at the top level, regular files of mode 0755.
  const auto entries = read_archive(out / archive_);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& name : {"quillmesh", "qm_connector"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(entries.contains(name));
    EXPECT_TRUE(entries.at(name).regular);
    EXPECT_EQ(entries.at(name).mode, 0755u);
    EXPECT_EQ(entries.at(name).content, test::read_file(build_ / "bin" / name));
  }

  // The manifest names the version, this platform's key, the archive under
  // RELEASE_URL and its signature, whose trusted comment is the version's.
  const auto manifest = json::parse(test::read_file(out / "latest.json")).value();
  EXPECT_EQ(manifest["version"], std::string(kDesktopVersion));
  const auto& entry = manifest["platforms"][fmt::format("linux-{}-tgz", build_arch())];
  EXPECT_EQ(entry["url"], server_->url("/release/" + archive_));
  EXPECT_EQ(entry["signature"], base64_encode(test::read_file(out / (archive_ + ".minisig"))));
  EXPECT_EQ(decode_signature(entry["signature"].get<std::string>())->trusted_comment,
            "quillmesh " + std::string(kDesktopVersion));
  EXPECT_TRUE(manifest.contains("pub_date"));

  // Served as it was written, it updates an older installed copy.
  server_->set_routes({{"/latest.json", {{"file", "release/latest.json"}}},
                       {"/release/" + archive_, {{"file", "release/" + archive_}}}});
  auto settings = this->settings();
  settings.current_version = "0.0.1";
  auto host = std::make_shared<test::RecordingHost>();
  EXPECT_EQ(run(update_app(settings, host)), std::nullopt);
  EXPECT_EQ(host->calls, 1);
  EXPECT_EQ(test::read_file(install_.desktop()), test::read_file(build_ / "bin" / "quillmesh"));
  EXPECT_EQ(test::read_file(install_.bridge()), test::read_file(build_ / "bin" / "qm_connector"));
  // The running version itself finds nothing to install.
  settings.current_version = std::string(kDesktopVersion);
  EXPECT_EQ(run(update_app(settings, host)), std::optional<std::string>(R"({"success":true,"data":null})"));
}

TEST_F(PackageTest, WithoutAKeyTheArchiveAloneAndBadSettingsAreRefused) {
  const fs::path out = dir_ / "dist";
  package("MINISIGN_KEY= RELEASE_URL=", build_, out);
  EXPECT_EQ(names(out), std::vector<std::string>{archive_});

  // Signing again, then not: no signature or manifest of the older archive stays.
  package(signing_env("https://downloads.example.org/quillmesh"), build_, out);
  EXPECT_EQ(names(out).size(), 3u);
  package("MINISIGN_KEY=", build_, out);
  EXPECT_EQ(names(out), std::vector<std::string>{archive_});

  const fs::path refused = dir_ / "refused";
  EXPECT_NE(package_failure(signing_env("http://downloads.example.org/"), build_, refused)
                .find("RELEASE_URL must be the https address"),
            std::string::npos);
  EXPECT_NE(package_failure("MINISIGN_KEY=" + test::quoted(dir_ / "missing.key"), build_, refused)
                .find("MINISIGN_KEY: cannot read the secret key"),
            std::string::npos);
  EXPECT_NE(package_failure("", dir_ / "no-build", refused).find("is not built"), std::string::npos);

  // A development build is never packaged, and that is the reason given for
  // the folder make dev leaves (its two programs only).
  const fs::path development = dir_ / "development";
  for (const auto& file : {"bin/quillmesh", "bin/qm_connector"}) {
    fs::create_directories((development / file).parent_path());
    fs::copy_file(build_ / file, development / file);
  }
  test::write_file(development / "CMakeCache.txt", "QM_DEVELOPMENT_RUN:BOOL=ON\n");
  EXPECT_NE(package_failure("", development, refused).find("holds a development build"), std::string::npos);
  EXPECT_FALSE(fs::exists(refused / archive_));
}

}  // namespace
}  // namespace qm::desktop::update
