/*
 * Signs, derives public keys and verifies by calling libsodium. Signing and key derivation expand
 * the 32-byte seed into a short-lived key object that wipes its secret half when it goes;
 * verification needs no secret and checks sizes first.
 */
#include "kit/age/ed25519.h"

#include <sodium.h>

#include <stdexcept>

namespace vesk::kit::age {
namespace {

// The static runs sodium_init once, on the first call; a failure is remembered, so later calls
// throw again without a retry. A result of 1 means already started and counts as success.
void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("age: internal error: libsodium did not start");
}

// libsodium keeps the expanded secret key as seed || public key.
struct SecretKey {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> bytes{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  explicit SecretKey(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(public_key.data(), bytes.data(), seed.data());
  }
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
};

}  // namespace

std::array<std::uint8_t, 64> ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message) {
  const SecretKey key(seed);
  std::array<std::uint8_t, 64> signature{};
  // The length output is null because a detached signature is 64 bytes whatever the message.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.bytes.data());
  return signature;
}

std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  return SecretKey(seed).public_key;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // libsodium gets bare pointers here, so the sizes must hold before it reads 32 and 64 bytes.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  // libsodium refuses small-order keys and R, non-canonical s, and compares R in its encoded form.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace vesk::kit::age
