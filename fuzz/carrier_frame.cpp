// A carrier frame as the device socket delivers it: what reads must write back to text that reads again.
#include "fuzz/fuzz_input.h"
#include "kit/device-caps/carrier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vesk::kit::device_caps::Frame;
  const auto frame = Frame::from_json(kestrin_fuzz::text_of(data, size));
  if (frame && !Frame::from_json(frame->to_json())) kestrin_fuzz::broken("a frame's own text does not read");
  return 0;
}
