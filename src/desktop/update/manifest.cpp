/*
 * Reads a release manifest's JSON into a ReleaseManifest and picks the package for one platform
 * from it. parse_manifest fills either `platforms` or `every_platform`, never both, and
 * find_platform relies on that split. The keys it looks up come from platform_keys, the most
 * specific first. Errors are plain texts passed up as they are.
 */
#include "desktop/update/manifest.hpp"

#include "core/json/read_errors.hpp"
#include "core/json/reader.hpp"
#include "desktop/update/release_date.hpp"

#include <fmt/format.h>

namespace qm::desktop::update {

namespace {

// A member that is a text, or absent (null counts as absent).
Expected<std::optional<std::string>, std::string> optional_text(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  // Absent and null succeed with an empty optional, so each caller decides whether the field is
  // required. A value of another type is an error even for optional fields.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(json::invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Expected<ReleaseManifest, std::string> parse_manifest(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return unexpected(parsed.error().to_string());
  const json::Value& root = *parsed;
  if (!root.is_object()) return unexpected(json::invalid_type(root, "a release manifest object"));

  ReleaseManifest manifest;
  auto version_text = optional_text(root, "version");
  if (!version_text) return unexpected(std::move(version_text.error()));
  if (!*version_text) return unexpected(json::missing_field("version"));
  // A view into `version_text`, which has to stay alive and unchanged until the version is parsed.
  // The loop strips each leading "v", so "v0.0.40" is parsed as "0.0.40".
  std::string_view version = **version_text;
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  auto parsed_version = parse_version(version);
  if (!parsed_version) return unexpected("invalid value for `version`: " + parsed_version.error());
  manifest.version = std::move(*parsed_version);

  auto notes = optional_text(root, "notes");
  if (!notes) return unexpected(std::move(notes.error()));
  manifest.notes = std::move(*notes);

  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return unexpected(std::move(pub_date.error()));
  // The date may be missing, but one that is present and unreadable fails the whole manifest.
  if (*pub_date) {
    auto date = release_date_utc(**pub_date);
    if (!date) return unexpected("invalid value for `pub_date`: " + date.error());
    manifest.release_date = std::move(*date);
  }

  const auto platforms = root.find("platforms");
  // An object here decides the form, even an empty one: top-level "url" and "signature" are then
  // not looked at. A null is treated as absent and falls through to them.
  if (platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return unexpected(json::invalid_type(*platforms, "a map of platforms"));
    std::map<std::string, PlatformPackage> entries;
    for (const auto& [key, entry] : platforms->items()) {
      // An incomplete or malformed entry is dropped instead of failing the manifest, so a mistake
      // for one platform does not block the others. If the dropped entry was the one wanted,
      // find_platform reports its key as not found.
      if (!entry.is_object()) continue;
      const auto url = entry.find("url");
      const auto signature = entry.find("signature");
      if (url == entry.end() || signature == entry.end() || !url->is_string() || !signature->is_string()) continue;
      entries.emplace(key, PlatformPackage{url->get<std::string>(), signature->get<std::string>()});
    }
    manifest.platforms = std::move(entries);
    return manifest;
  }

  // Without a platform map both fields are required, since there is no other place to find a
  // package.
  auto url = optional_text(root, "url");
  if (!url) return unexpected(std::move(url.error()));
  if (!*url) return unexpected(std::string("the `url` field was not set on the updater response"));
  auto signature = optional_text(root, "signature");
  if (!signature) return unexpected(std::move(signature.error()));
  if (!*signature) return unexpected(std::string("the `signature` field was not set on the updater response"));
  manifest.every_platform = PlatformPackage{std::move(**url), std::move(**signature)};
  return manifest;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       const std::optional<std::string>& bundle_type) {
  std::vector<std::string> keys;
  // For target "linux", arch "x86_64" and bundle "tgz" the keys are "linux-x86_64-tgz" and then
  // "linux-x86_64". Their order is the order of preference in find_platform.
  if (bundle_type) keys.push_back(fmt::format("{}-{}-{}", target, arch, *bundle_type));
  keys.push_back(fmt::format("{}-{}", target, arch));
  return keys;
}

Expected<PlatformPackage, std::string> find_platform(const ReleaseManifest& manifest,
                                                     const std::vector<std::string>& keys) {
  // A package for every platform wins without looking at the keys.
  if (manifest.every_platform) return *manifest.every_platform;
  if (manifest.platforms) {
    // The outer loop runs over the keys, not the map, so the map's sorting has no influence on
    // which entry is chosen.
    for (const auto& key : keys) {
      const auto it = manifest.platforms->find(key);
      if (it != manifest.platforms->end()) return it->second;
    }
  }
  // Lists the tried keys quoted and comma-separated, for example "linux-x86_64-tgz",
  // "linux-x86_64", so that the error shows what the manifest would have needed.
  std::string tried;
  for (const auto& key : keys) {
    if (!tried.empty()) tried += ", ";
    tried += '"' + key + '"';
  }
  return unexpected(
      fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried));
}

}  // namespace qm::desktop::update
