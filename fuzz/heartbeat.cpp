// The web-socket heartbeat scan over any text a server sends.
#include "fuzz/fuzz_input.h"
#include "kit/net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::kit::net::is_heartbeat(kestrin_fuzz::text_of(data, size));
  return 0;
}
