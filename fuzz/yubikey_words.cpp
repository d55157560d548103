// What the YubiKey plugin and Rudid send: the first byte picks the plugin error's words, its tries left, or Rudid's
// certificate for a fixed link event. None may throw; the words always begin with one of the screen's sentences.
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/recover/card_proof.h"
#include "src/recover/yubikey_unlock.h"

namespace {

constexpr std::string_view kIdentity = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view kLinkEvent =
    R"({"content":"Link YubiKey 12345678 (PIV slot 9C) to my key, so it can sign for me in VESK Kestrin.",)"
    R"("created_at":1700000000,"kind":27307,"pubkey":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",)"
    R"("tags":[["purpose","vesk-signer/1"],["p256","04"],["serial","12345678"],["slot","9c"]]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::string words = kestrin::recover::yubikey_unlock::describe(text, 15482391u);
      if (words.empty()) kestrin_fuzz::broken("describe gives words");
      break;
    }
    case 1: {
      const auto tries = kestrin::recover::yubikey_unlock::tries_left(text);
      if (tries && *tries < 0) kestrin_fuzz::broken("tries left are never negative");
      break;
    }
    default:
      (void)kestrin::recover::card_proof::certified_id(text, kLinkEvent, kIdentity);
      break;
  }
  return 0;
}
