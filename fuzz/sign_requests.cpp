// What the server and a signer send about sign requests: the first byte picks the request record, one of the
// three answer records, or a signer's answer for check_signed. Refusals are KestrinError; nothing else escapes.
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/json_text.h"
#include "src/signing/sign_requests.h"

namespace {

template <class T>
void read(std::string_view text) {
  try {
    kestrin::from_json<T>(text);
  } catch (const kestrin::KestrinError&) {
  }
}

void check_signed(std::string_view text) {
  kestrin::SignRequest r;
  r.id = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  r.statement = "Pay";
  r.statement_sha256 = "a4ac6c1b40bd7c3ab63b9bb1b0c8fb20e3b8b1d33a3e85d7f2c4b2f9b6bd3c0e";
  try {
    kestrin::sign_requests::check_signed(text, r, "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  } catch (const kestrin::KestrinError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: read<kestrin::SignRequest>(text); break;
    case 1: read<kestrin::SignersResponse>(text); break;
    case 2: read<kestrin::SignRequestResponse>(text); break;
    case 3: read<kestrin::CiphertextResponse>(text); break;
    default: check_signed(text); break;
  }
  return 0;
}
