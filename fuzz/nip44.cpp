// NIP-44 payloads from relays, decrypted with a fixed conversation key: what decrypts must
// encrypt back, under the same nonce, to the same payload.
#include <algorithm>
#include <array>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/crypto/base64.h"
#include "kit/kit_error.h"
#include "kit/nostr/nip44.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::kit;
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  const auto payload = kestrin_fuzz::text_of(data, size);
  std::string plaintext;
  try {
    plaintext = crypto::nip44::decrypt(payload, key);
  } catch (const KitError&) {
    return 0;
  }
  const auto bytes = base64::decode(payload);
  crypto::nip44::Nonce nonce{};
  std::copy_n(bytes->begin() + 1, nonce.size(), nonce.begin());
  if (crypto::nip44::encrypt(plaintext, key, nonce) != payload) kestrin_fuzz::broken("payload does not encrypt back");
  return 0;
}
