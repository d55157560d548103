// An instance manifest as a server or a shell's stored copy hands it over.
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/api/instance.h"
#include "src/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    kestrin::instance_to_json(kestrin::instance_parse(std::string(kestrin_fuzz::text_of(data, size))));
  } catch (const kestrin::KestrinError&) {
  }
  return 0;
}
