/*
 * Makes secp256k1 keys and signs and verifies BIP-340 signatures through the shared library
 * context. Signing and public-key derivation both load the secret into a Keypair, whose destructor
 * wipes it on every way out, a throw included. Bad input to those two throws KitError, whereas the
 * validity check and verification answer false.
 */
#include "kit/crypto/schnorr.h"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "kit/kit_error.h"
#include "kit/crypto/random.h"
#include "kit/crypto/secp256k1_context.h"

namespace vesk::kit::crypto {
namespace {

// Holds a key pair and wipes it when done.
struct Keypair {
  secp256k1_keypair value;
  // OPENSSL_cleanse, since a plain memset of a dying object may be optimised away.
  ~Keypair() { OPENSSL_cleanse(&value, sizeof value); }
};

void load_keypair(std::span<const std::uint8_t> secret, Keypair& kp) {
  // The size comes first: the library takes a bare pointer and reads 32 bytes from it.
  if (secret.size() != 32 || !secp256k1_keypair_create(secp256k1_context_get(), &kp.value, secret.data())) {
    throw KitError{KitError::Crypto{"bad secret key"}};
  }
}

}  // namespace

bool is_valid_secret(std::span<const std::uint8_t> secret) {
  return secret.size() == 32 && secp256k1_ec_seckey_verify(secp256k1_context_get(), secret.data()) == 1;
}

SecretKey random_secret() {
  SecretKey key;
  do {
    random_fill(key);
  } while (!is_valid_secret(key));
  return key;
}

XOnlyKey x_only_public_key(std::span<const std::uint8_t> secret) {
  Keypair kp;
  load_keypair(secret, kp);
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_keypair_xonly_pub(secp256k1_context_get(), &xonly, nullptr, &kp.value)) {
    throw KitError{KitError::Crypto{"bad secret key"}};
  }
  XOnlyKey out;
  secp256k1_xonly_pubkey_serialize(secp256k1_context_get(), out.data(), &xonly);
  return out;
}

Signature schnorr_sign(std::span<const std::uint8_t> message, std::span<const std::uint8_t> secret,
                       const std::optional<std::array<std::uint8_t, 32>>& aux) {
  Keypair kp;
  load_keypair(secret, kp);
  std::array<std::uint8_t, 32> aux_rand;
  if (aux) {
    aux_rand = *aux;
  } else {
    random_fill(aux_rand);
  }
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  // Only the pointer is stored, so aux_rand must live until the signing call returns.
  params.ndata = aux_rand.data();
  Signature sig;
  if (!secp256k1_schnorrsig_sign_custom(secp256k1_context_get(), sig.data(), message.data(), message.size(),
                                        &kp.value, &params)) {
    throw KitError{KitError::Crypto{"signing failed"}};
  }
  return sig;
}

bool schnorr_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> pubkey,
                    std::span<const std::uint8_t> signature) {
  // Neither library call is told these lengths, so a shorter span would be read past its end.
  if (pubkey.size() != 32 || signature.size() != 64) return false;
  secp256k1_xonly_pubkey key;
  // Fails when the 32 bytes are not the x coordinate of a curve point.
  if (!secp256k1_xonly_pubkey_parse(secp256k1_context_get(), &key, pubkey.data())) return false;
  return secp256k1_schnorrsig_verify(secp256k1_context_get(), signature.data(), message.data(),
                                     message.size(), &key) == 1;
}

}  // namespace vesk::kit::crypto
