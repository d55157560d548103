// The signer's answer to a rescue event: the input is split at its first newline into the signed and the unsigned
// text; the check either refuses with a KestrinError or gives an object that verifies.
#include "fuzz/fuzz_input.h"
#include "src/error.h"
#include "src/rescue/signed_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrin_fuzz::text_of(data, size);
  const auto cut = text.find('\n');
  const std::string_view signed_json = text.substr(0, cut);
  const std::string_view unsigned_json = cut == std::string_view::npos ? std::string_view("{}") : text.substr(cut + 1);
  try {
    const auto event = kestrin::rescue::check_signed_event(signed_json, unsigned_json, 27302, "grant", " Not sent.");
    if (!kestrin::rescue::verifies_as(event, 27302)) kestrin_fuzz::broken("a checked event that does not verify");
  } catch (const kestrin::KestrinError&) {
  }
  return 0;
}
