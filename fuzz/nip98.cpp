// NIP-98 login answers: a refused login's body, and the session token a login wins, which must
// write back to text that reads to the same token.
#include "fuzz/fuzz_input.h"
#include "kit/kit_error.h"
#include "kit/nostr/nip98.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::kit;
  const auto text = kestrin_fuzz::text_of(data, size);
  try {
    nip98::login_refusal(401, text, "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");
  } catch (const KitError&) {
  }
  try {
    const auto token = nip98::read_session_token(text);
    if (!(nip98::read_session_token(nip98::write_session_token(token)) == token)) {
      kestrin_fuzz::broken("a session token read back differs");
    }
  } catch (const KitError&) {
  }
  return 0;
}
