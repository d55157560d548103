// The files a developer machine reads back from its folder: the private-key file and machine.json. A record that
// reads must write back to a text that reads to the same record.
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/principal/dev_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dm = kestrin::dev_machine;
  const auto text = kestrin_fuzz::text_of(data, size);
  kestrin::principal_ssh::openssh_private_seed(text);
  if (const auto saved = dm::read_saved(text)) {
    const auto again = dm::read_saved(dm::saved_text(*saved));
    if (!again || !(*again == *saved)) kestrin_fuzz::broken("machine.json does not read back");
  }
  return 0;
}
