// A disposability document as the media base serves it, signed in the harness so the reader gets past
// its signature check to the document itself.
#include <array>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/age/ed25519.h"
#include "kit/crypto/base64.h"
#include "src/recover/disposability.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint8_t, 32> kSeed = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                         7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  static const std::string key = vesk::kit::base64::encode(vesk::kit::age::ed25519_public_key(kSeed));
  const auto body = kestrin_fuzz::bytes_of(data, size);
  const std::string sig = vesk::kit::base64::encode(vesk::kit::age::ed25519_sign(kSeed, body));
  try {
    const auto snapshot = kestrin::recover::disposability::parse(
        body, {reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()}, key);
    kestrin::recover::disposability_level(snapshot, 0);
  } catch (const kestrin::recover::RecoverError&) {
  }
  return 0;
}
