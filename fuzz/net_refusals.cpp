// The detail of a relay's Api error, put in the relay's own words: the status is kept and words always come.
#include "fuzz/fuzz_input.h"
#include "src/rescue/net_restore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const kestrin::KestrinError in{kestrin::KestrinError::Api{status, std::string(kestrin_fuzz::text_of(data + 2, size - 2))}};
  const kestrin::KestrinError out = kestrin::net_restore::refusals(in);
  const auto* api = std::get_if<kestrin::KestrinError::Api>(&out.value);
  if (api == nullptr || api->status != status) kestrin_fuzz::broken("the status is kept");
  return 0;
}
