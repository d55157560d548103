// Chat markdown from anyone in a conversation: blocks and runs, and the runs written as the export writes them.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/ffi/buffer.h"
#include "kit/ffi/codec.h"
#include "kit/text/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kestrin_fuzz::text_of(data, size));
  vesk::kit::markdown::parse_blocks(text);
  vesk::kit::markdown::parse_runs(text);
  vesk::kit::ffi::free_buffer(vesk::kit::ffi::encode(vesk::kit::markdown::RunList(text)));
  return 0;
}
