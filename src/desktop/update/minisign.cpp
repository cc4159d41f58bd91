
/*
 * Checks that a file was signed with a given minisign key. The two decoders turn base64-wrapped
 * key and signature files into fixed-size fields, refusing any text whose line count, prefixes or
 * decoded lengths are off. verify_file then makes two Ed25519 checks with the same public key: one
 * over the file, or its hash, and one that ties the trusted comment to that first signature. Both
 * must pass.
 */
#include "desktop/update/minisign.hpp"

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "desktop/update/files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace qm::desktop::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a file, without their line feeds (and carriage returns).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : split(text, '\n')) {
    // Files with CRLF line ends are read like those with plain line feeds.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Trailing empty lines are gone by now, so the decoders can demand an exact count: "a\nb\n"
  // gives two lines. Empty lines in the middle are kept and make the count wrong.
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// One base64 line of an exact decoded size.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(trim_ascii_whitespace(line));
  // The exact size is what lets the callers cut fixed ranges out of the result without further
  // checks.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Copies N bytes unchecked: `bytes` must hold at least that many. The callers ensure it through
  // the size given to decode_line.
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Expected<MinisignKey, std::string> decode_public_key(std::string_view base64_file) {
  auto text = base64_decode(trim_ascii_whitespace(base64_file));
  if (!text) return unexpected(std::string("failed to decode the public key as base64"));
  const auto lines = lines_of(*text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrustedPrefix)) return unexpected(std::string(kInvalidEncoding));
  // 42 bytes: two for the algorithm, eight for the key id, 32 for the Ed25519 public key.
  auto bytes = decode_line(lines[1], 2 + 8 + 32);
  if (!bytes) return unexpected(std::string(kInvalidEncoding));
  if (bytes->substr(0, 2) != "Ed") return unexpected(std::string(kUnexpectedAlgorithm));
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.public_key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file) {
  auto text = base64_decode(trim_ascii_whitespace(base64_file));
  if (!text) return unexpected(std::string("failed to decode the signature as base64"));
  const auto lines = lines_of(*text);
  // The four lines are the untrusted comment, the file's signature, the trusted comment and the
  // global signature.
  if (lines.size() != 4 || !starts_with(lines[0], kUntrustedPrefix) || !starts_with(lines[2], kTrustedPrefix)) {
    return unexpected(std::string(kInvalidEncoding));
  }
  // 74 bytes, laid out like the key line but ending in a 64-byte signature.
  auto bytes = decode_line(lines[1], 2 + 8 + 64);
  auto global = decode_line(lines[3], 64);
  if (!bytes || !global) return unexpected(std::string(kInvalidEncoding));
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  // The case matters: "ED" signs a hash of the file, "Ed" the file's own bytes. verify_file picks
  // its branch by this flag.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return unexpected(std::string(kUnsupportedAlgorithm));
  }
  copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
  // Only the text after the prefix is kept, because that is what the global signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

Expected<void, std::string> verify_file(const MinisignKey& key, const MinisignSignature& signature,
                                        const std::filesystem::path& file) {
  // libsodium has to be initialized before its functions are used.
  ensure_sodium();
  // Compared first, so that a signature made with another key gets its own error, before the file
  // is opened.
  if (key.key_id != signature.key_id) return unexpected(std::string(kOtherKey));

  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return unexpected(os_error("open", file));
  bool valid = false;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // An unkeyed BLAKE2b hash with 64 bytes of output. Signer and verifier must agree on this
    // length, since the digest is the signed message.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
      // The file is hashed in pieces of 64 KiB, so memory use does not grow with the package.
      const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return unexpected(os_error("read", file));
      if (got == 0) break;
      crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    valid = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                        key.public_key.data()) == 0;
  } else {
    // The legacy form signs the bytes themselves: they are mapped, not copied.
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return unexpected(os_error("read", file));
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is verified as an empty message through this
    // pointer.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>("");
    void* mapped = MAP_FAILED;
    if (size > 0) {
      mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.get(), 0);
      if (mapped == MAP_FAILED) return unexpected(os_error("read", file));
      bytes = static_cast<const unsigned char*>(mapped);
    }
    valid = crypto_sign_verify_detached(signature.signature.data(), bytes, size, key.public_key.data()) == 0;
    // `mapped` still equals MAP_FAILED when the file was empty, and then there is nothing to
    // unmap.
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
  }
  if (!valid) return unexpected(std::string(kVerificationFailed));

  // The global signature covers the file's signature and the trusted comment.
  std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // The 64 raw signature bytes come first, then the comment with nothing between them. Any other
  // order or a separator would make genuine signatures fail.
  covered += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.public_key.data()) != 0) {
    return unexpected(std::string(kVerificationFailed));
  }
  return {};
}

}  // namespace qm::desktop::update
