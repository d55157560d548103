#include "kit/crypto/shared_x.h"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <algorithm>
#include <cstring>

#include "kit/kit_error.h"
#include "kit/crypto/secp256k1_context.h"

namespace vesk::kit::crypto {
namespace {

[[noreturn]] void fail(const char* detail) { throw KitError{KitError::Crypto{detail}}; }

// Hands back the x coordinate as it is, instead of the library's default hash of the point.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char* /*y32*/, void* /*data*/) {
  std::memcpy(output, x32, 32);
  return 1;
}

}  // namespace

std::array<std::uint8_t, 32> shared_x(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer) {
  if (peer.size() != 32) fail("peer key must be 32 bytes");
  const secp256k1_context* ctx = secp256k1_context_get();
  std::array<unsigned char, 33> compressed{};
  compressed[0] = 0x02;  // the point with this x and even y
  std::copy(peer.begin(), peer.end(), compressed.begin() + 1);
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(ctx, &point, compressed.data(), compressed.size()) != 1) {
    fail("peer key not on curve");
  }
  if (secret.size() != 32) fail("bad secret key");
  std::array<unsigned char, 32> scalar{};
  std::copy(secret.begin(), secret.end(), scalar.begin());
  std::array<std::uint8_t, 32> x{};
  const bool ok = secp256k1_ec_seckey_verify(ctx, scalar.data()) == 1 &&
                  secp256k1_ecdh(ctx, x.data(), &point, scalar.data(), copy_x, nullptr) == 1;
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!ok) fail("bad secret key");
  return x;
}

}  // namespace vesk::kit::crypto
