// Minisign verification against signatures made by the minisign tool.
#include "desktop/update/minisign.hpp"

#include "core/base64.hpp"
#include "core/text.hpp"
#include "desktop/update/update_fixture.hpp"

#include <gtest/gtest.h>

namespace qm::desktop::update {
namespace {

using test::SigningKey;
using test::TempDir;

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new SigningKey();
    other_key_ = new SigningKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // Stops at the first failure in the order key, signature, file. A case with a bad key therefore
  // reports the key's error whatever the signature is.
  Expected<void, std::string> verify(const std::string& pubkey, const std::string& signature,
                                     const std::filesystem::path& file) {
    auto decoded_key = decode_public_key(pubkey);
    if (!decoded_key) return unexpected(decoded_key.error());
    auto decoded = decode_signature(signature);
    if (!decoded) return unexpected(decoded.error());
    return verify_file(*decoded_key, *decoded, file);
  }

  static SigningKey* key_;
  static SigningKey* other_key_;
  TempDir dir_;
};

SigningKey* MinisignTest::key_ = nullptr;
SigningKey* MinisignTest::other_key_ = nullptr;

// The file's line `index` replaced by `line`, base64 again.
std::string with_line(const std::string& base64_file, std::size_t index, const std::string& line) {
  const std::string text = *base64_decode(base64_file);
  auto lines = split(text, '\n');
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += i == index ? line : std::string(lines[i]);
    // The newline goes between the pieces and not after the last, so the other lines are joined as
    // they were split. An index past the last piece changes nothing.
    if (i + 1 < lines.size()) out += '\n';
  }
  return base64_encode(out);
}

std::string line_of(const std::string& base64_file, std::size_t index) {
  // at() throws when there is no such line, so a text of an unexpected shape fails the test at
  // once.
  return std::string(split(*base64_decode(base64_file), '\n').at(index));
}

// The key or signature line with its first two bytes (the algorithm) replaced.
std::string with_algorithm(const std::string& base64_file, std::string_view algorithm) {
  std::string bytes = *base64_decode(line_of(base64_file, 1));
  // Both tags used by the tests are two characters long, so the length stays the same and only the
  // algorithm differs.
  bytes.replace(0, 2, algorithm);
  return with_line(base64_file, 1, base64_encode(bytes));
}

TEST_F(MinisignTest, VerifiesBothFormsAndTheTrustedComment) {
  const auto file = dir_ / "package";
  // The empty string covers a package of zero bytes, which has to sign and verify like any other.
  for (const std::string& content : {std::string("release bytes"), std::string()}) {
    test::write_file(file, content);
    for (const bool legacy : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "legacy " << legacy << ", " << content.size() << " bytes");
      const std::string signature = key_->sign(file, legacy);
      EXPECT_EQ(decode_signature(signature)->prehashed, !legacy);
      const auto good = verify(key_->pubkey(), signature, file);
      EXPECT_TRUE(good) << good.error();

      const std::string comment = line_of(signature, 2);
      EXPECT_EQ(comment, "trusted comment: quillmesh 0.0.40");
      // Only the comment differs here; the file and its own signature still match, so the failure
      // comes from the global signature, which covers the trusted comment.
      EXPECT_EQ(verify(key_->pubkey(), with_line(signature, 2, comment + "!"), file).error(), kVerificationFailed);
      // The wrong key has an error of its own, distinct from that of altered data.
      EXPECT_EQ(verify(other_key_->pubkey(), signature, file).error(), kOtherKey);

      test::write_file(file, content + "x");
      EXPECT_EQ(verify(key_->pubkey(), signature, file).error(), kVerificationFailed);
      // Needed for the next round, which signs this file again. If the "x" stayed, that signature
      // would cover the longer content and the altered file would verify.
      test::write_file(file, content);
    }
  }
}

TEST_F(MinisignTest, MalformedKeysAndSignatures) {
  const auto file = dir_ / "package";
  test::write_file(file, "release bytes");
  const std::string pubkey = key_->pubkey();
  // Signed in the default, prehashed form. The last case relies on that: "Ed" is the legacy tag,
  // so decoding accepts it and only the verification fails, whereas "Zz" is already refused on
  // decoding.
  const std::string signature = key_->sign(file);
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    // The error shows which stage refused the input. The shortened key, for instance, is 40 base64
    // characters, which decode well to 30 bytes, so it is refused for its length and not its
    // characters.
    std::string_view error;
  } cases[] = {
      {"key not base64", "not base64!", signature, "failed to decode the public key as base64"},
      {"key one line", base64_encode(line_of(pubkey, 1)), signature, kInvalidEncoding},
      {"key line not base64", with_line(pubkey, 1, "RW*"), signature, kInvalidEncoding},
      {"key line too short", with_line(pubkey, 1, line_of(pubkey, 1).substr(0, 40)), signature, kInvalidEncoding},
      {"key of another algorithm", with_algorithm(pubkey, "Xy"), signature, kUnexpectedAlgorithm},
      {"signature not base64", pubkey, "%%%", "failed to decode the signature as base64"},
      {"signature without global part", pubkey, with_line(signature, 3, ""), kInvalidEncoding},
      {"signature without trusted comment", pubkey, with_line(signature, 2, "comment: x"), kInvalidEncoding},
      {"signature of another algorithm", pubkey, with_algorithm(signature, "Zz"), kUnsupportedAlgorithm},
      {"legacy tag on a prehashed signature", pubkey, with_algorithm(signature, "Ed"), kVerificationFailed},
  };
  for (const auto& c : cases) {
    const auto result = verify(c.pubkey, c.signature, file);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace qm::desktop::update
