// Strict base64: what decodes must encode back to the same text.
#include "fuzz/fuzz_input.h"
#include "kit/crypto/base64.h"

// Runs one text through three decoders and aborts through broken() when a result disagrees with
// the encoder or with another decoder; a refused text skips its check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::kit;
  const auto text = kestrin_fuzz::text_of(data, size);
  if (const auto bytes = base64::decode(text); bytes && base64::encode(*bytes) != text) {
    kestrin_fuzz::broken("padded base64 does not encode back");
  }
  // Either spelling may be the input here: the byte of "TQ" encodes to "TQ==", so only the
  // unpadded form can match it.
  if (const auto bytes = base64::decode_padding_optional(text)) {
    const auto again = base64::encode(*bytes);
    if (again != text && base64::encode_unpadded(*bytes) != text) kestrin_fuzz::broken("base64 does not encode back");
  }
  if (const auto as_string = base64::decode_to_string(text)) {
    const auto bytes = base64::decode(text);
    if (!bytes || std::string(bytes->begin(), bytes->end()) != *as_string) kestrin_fuzz::broken("decoders differ");
  }
  return 0;
}
