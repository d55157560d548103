// Nostr events from relays: reading and verification of any text.
#include "fuzz/fuzz_input.h"
#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/nostr/events.h"
#include "kit/nostr/nostr.h"

// Verifies the same text by two routes, straight from the string and through a parsed event, and
// ignores what either returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kestrin_fuzz::text_of(data, size));
  // Called outside the try, so a KitError thrown for malformed text would escape here and fail the
  // run.
  vesk::kit::nostr::verify_event(text);
  try {
    const auto value = vesk::kit::json::parse(text);
    if (const auto event = vesk::kit::crypto::events::Parsed::from_value(value)) {
      if (!event->tags.is_array()) kestrin_fuzz::broken("an event read with tags that are no array");
      event->verify();
    }
  } catch (const vesk::kit::KitError&) {
  }
  return 0;
}
