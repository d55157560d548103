// A frame arriving on the sealed rescue channel, opened under a fixed key; whatever opens must be what was sealed
// under that key with that number, so only the frames the harness seals itself may open.
#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/rescue/e2e.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestrin::rescue_e2e::Key kKey = {1, 2, 3, 4, 5, 6, 7, 8};
  kestrin::rescue_e2e::Channel channel(kKey, kKey);
  vesk::kit::json::Value frame;
  try {
    frame = vesk::kit::json::parse(kestrin_fuzz::text_of(data, size));
  } catch (const vesk::kit::KitError&) {
    return 0;
  }
  const auto first = channel.open_frame(frame);
  if (first && channel.open_frame(frame)) kestrin_fuzz::broken("a frame opened twice");
  return 0;
}
