// The three lenient readers of one relay member, over any JSON value.
#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/rescue/lenient_readers.h"

// Parses the input once and hands the same value to each reader in turn; text that is not JSON
// ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::kit::json::Value value;
  // Only the parse is guarded: a KitError from a reader below would escape and end the run as a
  // crash.
  try {
    value = vesk::kit::json::parse(kestrin_fuzz::text_of(data, size));
  } catch (const vesk::kit::KitError&) {
    return 0;
  }
  (void)kestrin::box_recovery::json_i64(&value);
  (void)kestrin::box_recovery::json_bool(&value);
  const auto text = kestrin::box_recovery::json_text(&value);
  if (value.is_string() && text != *value.if_string()) kestrin_fuzz::broken("a string read back changed");
  return 0;
}
