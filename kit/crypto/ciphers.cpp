/*
 * Runs ChaCha20, AES-256-CBC, AES-256-GCM and ChaCha20-Poly1305 through OpenSSL's EVP interface,
 * with a new context for each call. Every public function takes an OpensslTurn first and holds it
 * until it returns, then goes through init, update and, except for plain ChaCha20, final. A failed
 * OpenSSL step throws ffi::Fault through check; only the final step of a decryption, where wrong
 * padding or a wrong tag shows up, gives an empty optional instead, as does input of an impossible
 * length.
 */
#include "kit/crypto/ciphers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "kit/ffi/fault.h"
#include "kit/process/openssl_gate.h"

namespace vesk::kit::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The owning pointer frees the context on every way out, including a throw from check, and freeing
// it also clears the key state inside.
CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw ffi::Fault("openssl: cipher context");
  return ctx;
}

// EVP calls report success as exactly 1; zero and negative results both count as failure.
void check(int ok, const char* step) {
  if (ok != 1) throw ffi::Fault(std::string("openssl: ") + step);
}

// OpenSSL counts lengths in int; callers here never come near it, but outside input is checked all the same.
int int_len(std::size_t n) {
  // The margin of 32 keeps the length plus one extra 16-byte block or tag within int.
  if (n > static_cast<std::size_t>(INT_MAX - 32)) throw ffi::Fault("cipher input too long");
  return static_cast<int>(n);
}

}  // namespace

void chacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
              std::span<std::uint8_t> data) {
  const OpensslTurn openssl_turn;
  // OpenSSL's IV is the 32-bit little-endian block counter followed by the 96-bit nonce.
  std::array<std::uint8_t, 16> iv{};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  auto ctx = new_ctx();
  check(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()), "chacha20 init");
  int written = 0;
  if (!data.empty()) {
    // Input and output are the same buffer, which a stream cipher allows when they overlap
    // exactly. No final step follows because no partial block is held back.
    check(EVP_EncryptUpdate(ctx.get(), data.data(), &written, data.data(), int_len(data.size())), "chacha20");
  }
}

std::vector<std::uint8_t> aes256_cbc_encrypt(std::span<const std::uint8_t, 32> key,
                                             std::span<const std::uint8_t, 16> iv,
                                             std::span<const std::uint8_t> plaintext) {
  const OpensslTurn openssl_turn;
  auto ctx = new_ctx();
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), "aes-cbc init");
  // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes get a 36-byte buffer,
  // update writes 16, final writes 16, and the result shrinks to 32.
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  int written = 0;
  int last = 0;
  check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), int_len(plaintext.size())), "aes-cbc");
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last), "aes-cbc final");
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256_cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                                            std::span<const std::uint8_t, 16> iv,
                                                            std::span<const std::uint8_t> ciphertext) {
  const OpensslTurn openssl_turn;
  // Even an empty plaintext encrypts to one full padding block, so empty input cannot be a valid
  // ciphertext.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  auto ctx = new_ctx();
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), "aes-cbc init");
  std::vector<std::uint8_t> out(ciphertext.size() + 16);
  int written = 0;
  int last = 0;
  // Update holds back the last block until final has checked its padding: for 32 bytes that hide
  // 20, update writes 16 and final 4.
  check(EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(), int_len(ciphertext.size())), "aes-cbc");
  // Wrong padding is an answer about the input, not a library fault, so it does not go through
  // check. CBC carries no tag: a wrong key is usually caught here, but not always.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// The caller must never use a nonce twice under the same key; GCM loses both secrecy and
// authenticity if that happens.
std::vector<std::uint8_t> aes256_gcm_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 12> nonce,
                                          std::span<const std::uint8_t> plaintext) {
  const OpensslTurn openssl_turn;
  auto ctx = new_ctx();
  // No IV length is set because OpenSSL's default for GCM is 12 bytes, the size of the nonce span.
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), "aes-gcm init");
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  int written = 0;
  int last = 0;
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), int_len(plaintext.size())), "aes-gcm");
  }
  // Writes no bytes in GCM, but completes the tag, so it has to run before the tag is fetched.
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last), "aes-gcm final");
  // The ciphertext is as long as the plaintext, so the tag starts right behind it: 5 bytes seal to
  // 21.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()),
        "aes-gcm tag");
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         std::span<const std::uint8_t> sealed) {
  const OpensslTurn openssl_turn;
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes are allowed: a lone tag,
  // which opens to an empty vector if it matches.
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  const auto body = sealed.first(sealed.size() - kGcmTagSize);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
  auto ctx = new_ctx();
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), "aes-gcm init");
  std::vector<std::uint8_t> out(body.size());
  int written = 0;
  int last = 0;
  if (!body.empty()) {
    check(EVP_DecryptUpdate(ctx.get(), out.data(), &written, body.data(), int_len(body.size())), "aes-gcm");
  }
  // The expected tag must be in place before final, which does the comparison.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()), "aes-gcm tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) return std::nullopt;
  return out;
}

// Follows the same steps as aes256_gcm_seal, and likewise needs a fresh nonce for each message
// under a key.
std::vector<std::uint8_t> chacha20_poly1305_seal(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t, 12> nonce,
                                                 std::span<const std::uint8_t> plaintext) {
  const OpensslTurn openssl_turn;
  auto ctx = new_ctx();
  check(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), "chacha-poly init");
  std::vector<std::uint8_t> out(plaintext.size() + kPolyTagSize);
  int written = 0;
  int last = 0;
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), int_len(plaintext.size())),
          "chacha-poly");
  }
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last), "chacha-poly final");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kPolyTagSize, out.data() + plaintext.size()),
        "chacha-poly tag");
  return out;
}

std::optional<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<const std::uint8_t, 32> key,
                                                                std::span<const std::uint8_t, 12> nonce,
                                                                std::span<const std::uint8_t> sealed) {
  const OpensslTurn openssl_turn;
  if (sealed.size() < kPolyTagSize) return std::nullopt;
  const auto body = sealed.first(sealed.size() - kPolyTagSize);
  std::array<std::uint8_t, kPolyTagSize> tag{};
  // Copied because the ctrl call takes a non-const pointer, while the sealed input is read-only.
  std::copy(sealed.end() - kPolyTagSize, sealed.end(), tag.begin());
  auto ctx = new_ctx();
  check(EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), "chacha-poly init");
  std::vector<std::uint8_t> out(body.size());
  int written = 0;
  int last = 0;
  if (!body.empty()) {
    check(EVP_DecryptUpdate(ctx.get(), out.data(), &written, body.data(), int_len(body.size())), "chacha-poly");
  }
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kPolyTagSize, tag.data()), "chacha-poly tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    // Update has already written plaintext that the tag did not confirm; it is wiped before the
    // buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace vesk::kit::crypto
