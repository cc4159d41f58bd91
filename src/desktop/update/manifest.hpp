// The release manifest that an update endpoint serves, and the lookup of the
// package for this platform.
//
//   {"version": "0.0.40", "notes": "...", "pub_date": "2025-06-01T12:00:00Z",
//    "platforms": {"linux-x86_64-tgz": {"url": "https://...", "signature": "<base64 .minisig>"}}}
//
// or, for every platform at once, "url" and "signature" at the top level in
// place of "platforms".
#pragma once

#include "core/result.hpp"
#include "desktop/update/version.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::update {

struct PlatformPackage {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct ReleaseManifest {
  Version version;  // leading "v" characters of the text are gone
  std::optional<std::string> notes;
  std::optional<std::string> release_date;  // in UTC, see release_date_utc
  // With "platforms": the entries that have both a "url" and a "signature" text.
  std::optional<std::map<std::string, PlatformPackage>> platforms;
  // Without "platforms": the top-level pair.
  std::optional<PlatformPackage> every_platform;
};

// The error is the reader's description: a JSON syntax error, "missing field
// `version`", "invalid value for `pub_date`: ...", "the `url` field was not
// set on the updater response", ...
Expected<ReleaseManifest, std::string> parse_manifest(std::string_view body);

// The keys tried for this platform, in order: "{target}-{arch}-{bundle}"
// when the bundle is known, then "{target}-{arch}".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       const std::optional<std::string>& bundle_type);

// The first entry found under `keys`; the error is "None of the fallback
// platforms `["a", "b"]` were found in the response `platforms` object".
Expected<PlatformPackage, std::string> find_platform(const ReleaseManifest& manifest,
                                                     const std::vector<std::string>& keys);

}  // namespace qm::desktop::update
