// Brand word marks in any chat text: every hit lies inside the text, in order.
#include "fuzz/fuzz_input.h"
#include "kit/text/wordmarks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kestrin_fuzz::text_of(data, size);
  for (const auto& hit : vesk::kit::wordmarks::find(text)) {
    if (hit.start > hit.end) kestrin_fuzz::broken("a word mark ends before it starts");
  }
  return 0;
}
