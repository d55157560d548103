/*
 * Wraps OpenSSL for the key derivation, authentication, decryption and key agreement that opening
 * an age file needs. Failures take separate routes: a library call that should not fail ends in a
 * std::runtime_error through internal(), while bad input gives a KitError from age_err or a false
 * return. The one-shot chacha_poly_open builds a ChaChaPolyOpener for a single message; a caller
 * with many messages under one key keeps an opener and passes a new nonce each time.
 */
#include "kit/age/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "kit/crypto/hmac.h"
#include "kit/process/openssl_gate.h"

#include <stdexcept>
#include <string>

namespace vesk::kit::age {
namespace {

constexpr std::size_t kTagSize = 16;
// 2^30 bytes stays below the largest int, 2^31 - 1, so the length cast in ChaChaPolyOpener::open
// cannot overflow for input that passed this limit.
constexpr std::size_t kMaxOneShot = 1u << 30;

// One deleter serves every OpenSSL handle here; the pointer type picks the overload.
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A failing library call here is a broken installation, not bad input.
[[noreturn]] void internal(const char* what) { throw std::runtime_error(std::string("age: internal error: ") + what); }

}  // namespace

KitError age_err(std::string_view detail) { return KitError{KitError::Age{std::string(detail)}}; }

void hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info,
          std::span<std::uint8_t> out) {
  const OpensslTurn openssl_turn;
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(crypto::hkdf_algorithm()));
  if (!ctx) internal("HKDF context");
  // An empty span may hold a null pointer, so an empty salt is passed as the address of this byte
  // with length 0, and the byte itself is never used.
  static const std::uint8_t kNothing = 0;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.empty() ? &kNothing : salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) internal("HKDF");
}

SecretBytes hkdf32(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info) {
  SecretBytes out(32);
  hkdf(key, salt, info, out.span());
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  const OpensslTurn openssl_turn;
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  // A null return and a length other than 32 both count as failure, so a partly filled mac is
  // never returned.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
           &length) == nullptr ||
      length != mac.size())
    internal("HMAC");
  return mac;
}

struct ChaChaPolyOpener::Context {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Context() { EVP_CIPHER_CTX_free(ctx); }  // frees and cleanses the expanded key
};

// Sets the cipher and key but no nonce; open() supplies that for each message. The size is checked
// first because OpenSSL takes the key as a bare pointer and would read 32 bytes whatever the span
// holds.
ChaChaPolyOpener::ChaChaPolyOpener(std::span<const std::uint8_t> key) : ctx_(std::make_unique<Context>()) {
  const OpensslTurn openssl_turn;
  if (key.size() != 32) internal("ChaCha20-Poly1305 key size");
  if (ctx_->ctx == nullptr || EVP_DecryptInit_ex(ctx_->ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    internal("ChaCha20-Poly1305 init");
}

// Defined here because unique_ptr needs the complete Context type to destroy it.
ChaChaPolyOpener::~ChaChaPolyOpener() = default;

// Plaintext reaches out before the tag is checked, so after a false return the caller must discard
// what was written there. An empty body is valid: 16 bytes of input are the tag alone, and only
// that is verified.
bool ChaChaPolyOpener::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> ciphertext,
                            std::uint8_t* out) {
  const OpensslTurn openssl_turn;
  if (ciphertext.size() < kTagSize) internal("short chunk");
  EVP_CIPHER_CTX* c = ctx_->ctx;
  const std::size_t body = ciphertext.size() - kTagSize;
  // Null cipher and key arguments keep those set by the constructor and change only the nonce,
  // which also restarts the context for the next message.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) internal("ChaCha20-Poly1305 nonce");
  int written = 0;
  // OpenSSL takes int lengths; a chunk is at most 64 KiB, a key-wrap body 16 bytes.
  if (body > 0 && EVP_DecryptUpdate(c, out, &written, ciphertext.data(), static_cast<int>(body)) != 1) return false;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(ciphertext.data() + body)) != 1)
    internal("ChaCha20-Poly1305 tag");
  int tail = 0;
  return EVP_DecryptFinal_ex(c, out + written, &tail) == 1;
}

SecretBytes chacha_poly_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> ciphertext) {
  // Checked before the subtraction below, which would wrap around for fewer than 16 bytes. A
  // 32-byte input gives 16 bytes of plaintext.
  if (ciphertext.size() < kTagSize) throw age_err("short ciphertext");
  if (nonce.size() != 12) internal("ChaCha20-Poly1305 nonce size");
  if (ciphertext.size() > kMaxOneShot) internal("ChaCha20-Poly1305 input size");
  SecretBytes plaintext(ciphertext.size() - kTagSize);
  ChaChaPolyOpener opener(key);
  if (!opener.open(nonce.first<12>(), ciphertext, plaintext.data())) throw age_err("age authentication failed");
  return plaintext;
}

Key32 x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> u) {
  const OpensslTurn openssl_turn;
  Key32 out{};
  std::unique_ptr<EVP_PKEY, KdfDeleter> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!own) internal("X25519 key");
  std::unique_ptr<EVP_PKEY, KdfDeleter> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!peer) internal("X25519 peer");
  std::unique_ptr<EVP_PKEY_CTX, KdfDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
    internal("X25519 derive");
  std::size_t length = out.size();
  // OpenSSL refuses to hand out an all-zero shared secret; that refusal is the zero result itself.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    // Any failed derivation or wrong length ends here too, so a caller that must refuse low-order
    // points has to test the result for all zeros. Clearing the error queue keeps this expected
    // refusal from being taken for the failure of a later OpenSSL call.
    out.fill(0);
    ERR_clear_error();
  }
  return out;
}

}  // namespace vesk::kit::age
