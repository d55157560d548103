// A scanned link code, a base64url secret, a host proof and the device list as outside text: what reads must
// write back to text that reads the same.
#include "fuzz/fuzz_input.h"
#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "kit/link/link_client.h"
#include "kit/link/link_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::kit;
  const std::string_view text = kestrin_fuzz::text_of(data, size);
  try {
    const LinkQr code = link::parse(text);
    if (!(link::parse(link::uri(code)) == code)) kestrin_fuzz::broken("a code's own URI reads as another code");
  } catch (const KitError&) {
  }
  if (const auto bytes = base64::decode_url(text); bytes && base64::encode_url(*bytes) != text)
    kestrin_fuzz::broken("base64url that decodes does not encode back");
  link::verify_proof_text(std::string(text), std::string(64, 'a'), "vesk-link:pk:7");
  try {
    json::from_text<LinkedDevices>(text);
  } catch (const KitError&) {
  }
  return 0;
}
