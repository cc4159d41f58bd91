/*
 * Checks SHA-256 and SHA-384 against fixed vectors, both Base64 alphabets in both directions, and
 * a sealed box opened with the right key, a wrong key, a changed byte and a too short input.
 */
#include "core/base64.hpp"
#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

TEST(Base64, Variants) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  // The bytes fb ff split into the sextets 62, 63 and 60, so the text holds both characters on
  // which the two alphabets differ.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
  EXPECT_FALSE(base64_decode("Zm9vYg"));    // padding required
  EXPECT_FALSE(base64_decode("Zm9v\nYg==")); // no whitespace
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
}

TEST(SecretBox, RoundTripAndTamper) {
  const std::string key(32, 'k');
  std::string sealed = secret_box_seal(key, "{\"client_id\":\"x\"}");
  EXPECT_EQ(secret_box_open(key, sealed), "{\"client_id\":\"x\"}");
  EXPECT_FALSE(secret_box_open(std::string(32, 'j'), sealed));
  // The length stays the same, so only the changed content can cause the refusal.
  sealed.back() ^= 1;
  EXPECT_FALSE(secret_box_open(key, sealed));
  EXPECT_FALSE(secret_box_open(key, "short"));
}

}  // namespace
}  // namespace qm
