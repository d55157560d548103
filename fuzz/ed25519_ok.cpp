// A signed feed's check: the first 44 bytes are the verify key text, the next 88 the signature file,
// the rest the message.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/recover/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = kestrin_fuzz::bytes_of(data, size);
  const std::size_t key_end = std::min<std::size_t>(44, size);
  const std::size_t sig_end = std::min<std::size_t>(key_end + 88, size);
  const std::string key(kestrin_fuzz::text_of(data, key_end));
  kestrin::recover::ed25519_ok(input.subspan(sig_end), input.subspan(key_end, sig_end - key_end), key);
  return 0;
}
