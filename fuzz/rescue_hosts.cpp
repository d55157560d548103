// The relay's list of connected servers, read strictly into its records and turned into rows.
#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/rescue/rescue.api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto hosts = vesk::kit::json::from_text<kestrin::RescueHostsResponse>(kestrin_fuzz::text_of(data, size));
    for (const auto& host : hosts.hosts) {
      if (host.connected_at) (void)vesk::kit::json::dump(*host.connected_at);
    }
  } catch (const vesk::kit::KitError&) {
  }
  return 0;
}
