// release_info: what this build's release is called, and what the updater
// of the programs it holds will ask of it, one "key=value" line each:
//   version=0.0.39                               the manifest's "version"
//   platform=linux-x86_64-tgz                    the manifest's platform key
//   archive=quillmesh-0.0.39-linux-x86_64.tar.gz the archive's name
//   comment=quillmesh 0.0.39                     the signature's trusted comment
// The values come from the updater's own settings and rules, so that a
// package made from this build (scripts/package) is one they install.
#include "desktop/update/manifest.hpp"
#include "desktop/update/settings.hpp"
#include "desktop/update/updater.hpp"
#include "desktop/update/version.hpp"

#include <cstdio>
#include <string>

int main() {
  using namespace qm::desktop::update;
  const UpdaterSettings settings = built_in_updater_settings();
  const auto version = parse_version(settings.current_version);
  if (!version) {
    std::fprintf(stderr, "release_info: the version %s is no semantic version: %s\n",
                 settings.current_version.c_str(), version.error().c_str());
    return 1;
  }
  const std::string text = version->to_string();
  const std::string platform = platform_keys(settings.target, settings.arch, settings.bundle_type).front();
  const std::string archive =
      std::string(kDesktopProgram) + "-" + text + "-" + settings.target + "-" + settings.arch + ".tar.gz";
  std::printf("version=%s\nplatform=%s\narchive=%s\ncomment=%s\n", text.c_str(), platform.c_str(), archive.c_str(),
              release_comment(*version).c_str());
  return 0;
}
