// Protection at rest of stored OAuth credentials: a secret box under a
// 32-byte key of the user's own, kept in a file that only the user can read.
// The key file is created, exclusively, on the first save and never replaced.
// The protected form is base64 text, which never begins with "{".
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::gateway::db {

class CredentialProtector {
 public:
  explicit CredentialProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // The stored form of `plaintext`. Fails (never falling back to clear text)
  // when no key can be read or created; the reason names no secret.
  Expected<std::string, std::string> protect(std::string_view plaintext) const;

  struct Unprotected {
    enum class Status {
      Ok,       // `text` is the plaintext
      OtherKey,  // protected text that this key cannot open (the key file was lost or replaced)
      Invalid,  // neither JSON nor protected text; `text` says why
    };
    Status status;
    std::string text;
  };
  // A value that begins with "{" is plain JSON from before protection and
  // comes back unchanged.
  Unprotected unprotect(std::string_view stored) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

}  // namespace qm::gateway::db
