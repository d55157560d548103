// A decrypted runbook's text, searched for its "Generated" instant and labelled.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/text/utf8.h"
#include "src/recover/runbook.h"

// Repairs the input to valid UTF-8 first, then checks any instant found against that same repaired
// text, since the raw bytes may differ from it. The label is also made when no instant was found.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = vesk::kit::utf8::lossy(kestrin_fuzz::text_of(data, size));
  const auto instant = kestrin::recover::runbook::generated_of(text);
  if (instant && text.find("Generated " + *instant) == std::string::npos) {
    kestrin_fuzz::broken("the instant is a part of the text");
  }
  kestrin::recover::runbook_label(instant);
  return 0;
}
