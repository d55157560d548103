// NIP-04 message content from relays, decrypted with a fixed key pair.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kit/crypto/hex.h"
#include "kit/kit_error.h"
#include "kit/nostr/nip04.h"

// Decrypts the input and drops the plaintext; a KitError counts as a refusal, so only a crash or
// another kind of exception fails the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::kit;
  // Static, so the hex is decoded once per process, not for every input.
  static const auto secret = crypto::from_hex("b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a");
  static const auto peer = crypto::from_hex("dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");
  try {
    crypto::nip04::decrypt(kestrin_fuzz::text_of(data, size), secret, peer);
  } catch (const KitError&) {
  }
  return 0;
}
