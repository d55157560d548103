// Terminal text with escape sequences, as an agent's snapshot carries it.
#include "fuzz/fuzz_input.h"
#include "src/terminal/ansi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrin::ansi::parse(kestrin_fuzz::text_of(data, size), {});
  return 0;
}
