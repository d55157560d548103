// The relay's box status, read into the card's view with its phase sentence.
#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/rescue/box_recovery.h"

// Parses the input as JSON, builds a status and its view from it, and takes a KitError at any step
// as an ordinary refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const kestrin::box_recovery::BoxStatus status(vesk::kit::json::parse(kestrin_fuzz::text_of(data, size)));
    const kestrin::BoxStatusView view = kestrin::box_recovery::view_of(status);
    // An empty phase in the view passes only if the status itself holds "": an absent phase is
    // nullopt, which compares unequal to it.
    if (view.phase.empty() && status.phase() != std::optional<std::string>("")) {
      kestrin_fuzz::broken("a missing phase reads as unknown");
    }
    (void)kestrin::box_recovery::phase_words(status.phase());
  } catch (const vesk::kit::KitError&) {
  }
  return 0;
}
