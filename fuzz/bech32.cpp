// bech32 and npub text as a person pastes it: what decodes must encode back to the same text.
#include "fuzz/fuzz_input.h"
#include "kit/kit_error.h"
#include "kit/nostr/bech32.h"
#include "kit/text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::kit;
  const auto text = kestrin_fuzz::text_of(data, size);
  try {
    const auto decoded = bech32::decode(text);
    if (bech32::encode(decoded.hrp, decoded.data) != unicode::to_lower(text)) {
      kestrin_fuzz::broken("bech32 text does not encode back");
    }
  } catch (const KitError&) {
  }
  try {
    bech32::npub_of(text);
  } catch (const KitError&) {
  }
  return 0;
}
