// An "unlock_request" frame from inside the sealed channel.
#include "fuzz/fuzz_input.h"
#include "src/rescue/disk_unlock_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = kestrin::rescue::disk_unlock_request_parse(std::string(kestrin_fuzz::text_of(data, size)));
  if (request && request->hostname.size() > 253 * 4) kestrin_fuzz::broken("hostname longer than its cut");
  return 0;
}
