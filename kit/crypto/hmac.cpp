/*
 * Computes HMAC-SHA256, HKDF-SHA256 expansion and a timing-independent comparison on OpenSSL's EVP
 * interface. The algorithm handles are fetched on first use and then shared, while each call of
 * hmac or hkdf_expand builds its own context, so calls share no running state. Both take an
 * OpensslTurn first and hold it until they return. An OpenSSL failure leaves as ffi::Fault, never
 * as a partial result.
 */
#include "kit/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include "kit/ffi/fault.h"
#include "kit/process/lasting.h"
#include "kit/process/openssl_gate.h"

namespace vesk::kit::crypto {
namespace {

// Fetched once: both algorithm handles are immutable and safe to share between threads. They are freed when the
// library unloads, so a shell that closes it keeps nothing of OpenSSL's behind.
template <class T, void (*Free)(T*)>
struct AlgorithmFree {
  void operator()(T* handle) const { Free(handle); }
};

EVP_MAC* hmac_algorithm() {
  static const auto& mac = *make_lasting<std::unique_ptr<EVP_MAC, AlgorithmFree<EVP_MAC, EVP_MAC_free>>>(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A failed fetch stays in the static as null, so later calls throw here too without fetching
  // again.
  if (!mac) throw ffi::Fault("openssl: no HMAC");
  return mac.get();
}

}  // namespace

EVP_KDF* hkdf_algorithm() {
  static const auto& kdf = *make_lasting<std::unique_ptr<EVP_KDF, AlgorithmFree<EVP_KDF, EVP_KDF_free>>>(
      EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw ffi::Fault("openssl: no HKDF");
  return kdf.get();
}

namespace {

// Not const, because OSSL_PARAM_construct_utf8_string takes a plain char*.
char sha256_name[] = "SHA256";

}  // namespace

Bytes32 hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  const OpensslTurn openssl_turn;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac_algorithm()), &EVP_MAC_CTX_free);
  // Size 0 lets OpenSSL measure the name with strlen, giving 6.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256_name, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    throw ffi::Fault("openssl: HMAC init");
  }
  // Nothing separates the parts: "ab","c" and "a","bc" give the same MAC, so callers need
  // unambiguous framing.
  for (const auto& part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) throw ffi::Fault("openssl: HMAC update");
  }
  Bytes32 out{};
  size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    throw ffi::Fault("openssl: HMAC final");
  }
  return out;
}

void hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  const OpensslTurn openssl_turn;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf_algorithm()), &EVP_KDF_CTX_free);
  // Expand only: no extract step runs, so `prk` must already be a pseudorandom key.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256_name, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(prk.data()), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // The limit is 255 * 32 = 8160 bytes; a longer `out` fails here.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw ffi::Fault("openssl: HKDF expand");
  }
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes must match first, since CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::kit::crypto
