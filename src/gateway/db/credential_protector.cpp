/*
 * Seals credentials with a symmetric key kept in a file and stores them as base64 text, and
 * reverses this on reading. protect() reads the key, creates it only when the file is missing, and
 * then reads it again. unprotect() does not create a key, since a fresh one could not open what is
 * already stored.
 */
#include "gateway/db/credential_protector.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/random.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qm::gateway::db {

namespace {

// Nonce and authentication tag of a secret box.
constexpr std::size_t kBoxOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

// Wipes the key when it goes.
struct Key {
  std::string bytes;
  ~Key() {
    // An ordinary memset on a buffer about to be freed may be optimised away; sodium_memzero is
    // not.
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

std::string error_text(int error) { return std::strerror(error); }

// Missing is kept apart from Bad because only an absent file may lead to a new key. Replacing a
// file that is merely unreadable would lose everything sealed with it.
enum class ReadKey { Ok, Missing, Bad };

// Reads the key file; `reason` explains a Missing or Bad outcome.
ReadKey read_key(const std::filesystem::path& path, Key& key, std::string& reason) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    reason = fmt::format("cannot open the credential key file {}: {}", path.string(), error_text(error));
    return error == ENOENT ? ReadKey::Missing : ReadKey::Bad;
  }
  struct stat info {};
  // The check is made on the open descriptor, so it applies to the very file that is read below.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) != kSecretBoxKeySize) {
    reason = fmt::format("the credential key file {} does not hold a {}-byte key", path.string(), kSecretBoxKeySize);
    return ReadKey::Bad;
  }
  key.bytes.assign(kSecretBoxKeySize, '\0');
  std::size_t got = 0;
  while (got < key.bytes.size()) {
    const auto n = ::read(file.get(), key.bytes.data() + got, key.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here means the file became shorter after the size check.
    if (n <= 0) {
      reason = fmt::format("cannot read the credential key file {}", path.string());
      return ReadKey::Bad;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadKey::Ok;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates the key file with a fresh key, never replacing one: the key is
// written to a private temporary file that is then linked in under the final
// name, which fails when the name exists. A key that another caller created
// first wins and is read instead.
Expected<void, std::string> create_key(const std::filesystem::path& path) {
  // The temporary file sits beside the final one because a hard link cannot cross file systems.
  const auto temporary = path.string() + ".new-" + std::to_string(random_u64());
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) {
    return unexpected(fmt::format("cannot create the credential key file {}: {}", path.string(), error_text(errno)));
  }
  Key key{random_string_bytes(kSecretBoxKeySize)};
  // The content is flushed before the name is linked, so that a crash does not leave the final
  // name on an incomplete key.
  const bool written = write_all(file.get(), key.bytes) && ::fsync(file.get()) == 0;
  const int write_error = errno;
  file.reset();
  if (!written) {
    ::unlink(temporary.c_str());
    return unexpected(
        fmt::format("cannot write the credential key file {}: {}", path.string(), error_text(write_error)));
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && link_error != EEXIST) {
    return unexpected(fmt::format("cannot create the credential key file {}: {}", path.string(), error_text(link_error)));
  }
  if (linked == 0) {
    // Flushes the new directory entry as well; a failure here is not reported. A bare file name
    // has an empty parent path, hence ".".
    UniqueFd folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
  }
  return {};
}

}  // namespace

Expected<std::string, std::string> CredentialProtector::protect(std::string_view plaintext) const {
  Key key;
  std::string reason;
  auto outcome = read_key(key_file_, key, reason);
  if (outcome == ReadKey::Missing) {
    if (auto created = create_key(key_file_); !created) return unexpected(std::move(created.error()));
    // A file that is still missing now is returned as an error and not tried again.
    outcome = read_key(key_file_, key, reason);
  }
  if (outcome != ReadKey::Ok) return unexpected(std::move(reason));
  return base64_encode(secret_box_seal(key.bytes, plaintext));
}

CredentialProtector::Unprotected CredentialProtector::unprotect(std::string_view stored) const {
  using Status = Unprotected::Status;
  // A brace is not in the base64 alphabet, so no protected value can be mistaken for plain JSON.
  if (stored.starts_with("{")) return {Status::Ok, std::string(stored)};
  auto sealed = base64_decode(stored);
  // The nonce takes 24 bytes and the tag 16, so anything under 40 cannot be a sealed box.
  if (!sealed || sealed->size() < kBoxOverhead) {
    return {Status::Invalid, "the stored value is neither JSON nor protected credentials"};
  }
  Key key;
  std::string reason;
  // Any trouble with the key file counts as OtherKey and not Invalid, because it says nothing
  // against the stored value.
  if (read_key(key_file_, key, reason) != ReadKey::Ok) return {Status::OtherKey, std::move(reason)};
  auto opened = secret_box_open(key.bytes, *sealed);
  if (!opened) return {Status::OtherKey, "the stored value was protected with another key"};
  return {Status::Ok, std::move(*opened)};
}

}  // namespace qm::gateway::db
