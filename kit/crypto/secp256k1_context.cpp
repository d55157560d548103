/*
 * Builds the shared secp256k1 context on first use and blinds it with a random seed.
 */
#include "kit/crypto/secp256k1_context.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "kit/crypto/random.h"

namespace vesk::kit::crypto {
namespace {

secp256k1_context* make_context() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::uint8_t, 32> seed;
  random_fill(seed);
  if (!secp256k1_context_randomize(ctx, seed.data())) throw std::runtime_error("secp256k1 context");
  OPENSSL_cleanse(seed.data(), seed.size());
  return ctx;
}

}  // namespace

const secp256k1_context* secp256k1_context_get() {
  // Concurrent first callers wait for one initialisation; if make_context throws, the next call
  // tries again.
  static const secp256k1_context* ctx = make_context();
  return ctx;
}

}  // namespace vesk::kit::crypto
