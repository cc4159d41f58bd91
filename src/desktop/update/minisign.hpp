// Minisign signatures (Ed25519): the public-key and signature files, and the
// check of a file against them. Both algorithms are read: "ED", which signs
// the BLAKE2b-512 hash of the file (minisign's default), and the legacy "Ed",
// which signs the file itself. The trusted comment is covered by the
// signature file's second, global signature, which is checked too.
#pragma once

#include "core/result.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::desktop::update {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Failure texts.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// `base64_file`: standard base64 of the whole file, as the settings and the
// release manifest carry it.
Expected<MinisignKey, std::string> decode_public_key(std::string_view base64_file);
Expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file);

// Checks the file's bytes, then the trusted comment. A file that cannot be
// read fails with the operating system's text.
Expected<void, std::string> verify_file(const MinisignKey& key, const MinisignSignature& signature,
                                        const std::filesystem::path& file);

}  // namespace qm::desktop::update
