// Links of the app's own scheme, as another app or a web page hands them over. Beyond "no
// crash": a gate link that names a gate gives the same gate again when built back as a talk link.
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/app/shortcuts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin::app::Shortcut;
  const std::string uri(kestrin_fuzz::text_of(data, size));
  kestrin::app::dr_link_parse(uri);
  kestrin::app::sign_link_parse(uri);
  const auto gate = kestrin::app::gate_link_parse(uri);
  const auto* open = gate ? std::get_if<Shortcut::OpenGate>(&gate->value) : nullptr;
  if (open && open->id) {
    const auto again = kestrin::app::gate_link_parse(kestrin::app::gate_link_talk(*open->id));
    const auto* reopened = again ? std::get_if<Shortcut::OpenGate>(&again->value) : nullptr;
    if (!reopened || reopened->id != open->id || !reopened->talk) kestrin_fuzz::broken("a gate's talk link");
  }
  return 0;
}
