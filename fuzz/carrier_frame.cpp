// A carrier frame as the device socket delivers it: every refusal is bad_frame, and what reads writes back to
// text that reads equal and writes identically.
#include "fuzz/carrier_frame_check.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* rule = kestrin_fuzz::carrier_frame_broken(kestrin_fuzz::text_of(data, size)))
    kestrin_fuzz::broken(rule);
  return 0;
}
