// The age header and stanza parser over any file.
#include "fuzz/fuzz_input.h"
#include "kit/age/header.h"
#include "kit/kit_error.h"

// Feeds the same bytes to two parsers in separate try blocks, so a KitError from the first does
// not hide the second. Accepted headers must satisfy mac_end <= payload_start <= size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = kestrin_fuzz::bytes_of(data, size);
  try {
    const auto header = vesk::kit::age::header(file);
    if (header.payload_start > size || header.mac_end > header.payload_start) {
      kestrin_fuzz::broken("header ends outside the file");
    }
  } catch (const vesk::kit::KitError&) {
  }
  try {
    vesk::kit::age::stanzas(file);
  } catch (const vesk::kit::KitError&) {
  }
  return 0;
}
