/*
 * Wraps OpenSSL's digests and libsodium's secret boxes so that callers pass and get plain byte
 * strings. Sealing draws a fresh random nonce and puts it in front of the box, so opening needs
 * only the key and the sealed string. A failed digest or a sealing key of the wrong length throws,
 * while opening answers every refusal with nullopt.
 */
#include "core/crypto.hpp"

#include "core/random.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <stdexcept>

namespace qm {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  // N must equal the digest's own length, since OpenSSL writes that many bytes whatever room out
  // has.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 || size != N)
    throw std::runtime_error("digest failed");
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return digest<32>(EVP_sha256(), bytes); }
Sha384Digest sha384(std::string_view bytes) { return digest<48>(EVP_sha384(), bytes); }

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

std::string secret_box_seal(std::string_view key, std::string_view plaintext) {
  ensure_sodium();
  if (key.size() != crypto_secretbox_KEYBYTES) throw std::invalid_argument("secret box key must be 32 bytes");
  // Nonce, tag and ciphertext in that order: 5 bytes of plaintext seal to 24 + 16 + 5 = 45.
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), nonce, reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

std::optional<std::string> secret_box_open(std::string_view key, std::string_view sealed) {
  ensure_sodium();
  if (key.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  // Without this check the two subtractions below could wrap around; an empty plaintext seals to
  // exactly this minimum of 40 bytes.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const auto* box = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t box_size = sealed.size() - crypto_secretbox_NONCEBYTES;
  std::string out(box_size - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), box, box_size, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  return out;
}

}  // namespace qm
